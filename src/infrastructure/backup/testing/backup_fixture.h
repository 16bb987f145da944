#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/testing/temp_dir.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/backup/backup_validation.h"
#include "infrastructure/database/database.h"

namespace quorlen::backup::testing {

// Runs sql on a fresh migrated store at path, then closes it (no -wal left).
inline void make_store(const std::filesystem::path& path, const std::string& sql = "") {
  std::filesystem::create_directories(path.parent_path());
  auto db = database::open_database(path);
  ASSERT_TRUE(db.has_value());
  if (!sql.empty()) {
    auto guard = database::lock_database(*db);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->execute_batch(sql).has_value()) << sql;
  }
}

// The manifest of the files below folder named by paths, as a writer would make it.
inline BackupManifest manifest_for(const std::filesystem::path& folder,
                                   const std::vector<std::string>& paths) {
  BackupManifest manifest{1, "Quorlen", "1.0.0", kRestoreSchemaLimit, 1700000000000, {}, false};
  for (const std::string& path : paths) {
    auto hashed = hash_file_sha256(folder / path);
    EXPECT_TRUE(hashed.has_value()) << path;
    if (hashed) manifest.files.push_back({path, hashed->size, hashed->sha256});
  }
  return manifest;
}

inline void write_manifest(const std::filesystem::path& folder, const BackupManifest& manifest) {
  quorlen::testing::write_text(folder / std::string(kManifestFile),
                               serialize_backup_manifest(manifest));
}

// A sound backup folder: a store (with store_sql run on it) and the given
// extra files under projects/ or recovery/.
inline void make_backup(const std::filesystem::path& folder,
                        const std::map<std::string, std::string>& files = {{"projects/p1/a.txt",
                                                                            "alpha"}},
                        const std::string& store_sql = "") {
  make_store(folder / "quorlen.sqlite3", store_sql);
  std::vector<std::string> paths{"quorlen.sqlite3"};
  for (const auto& [path, content] : files) {
    quorlen::testing::write_text(folder / path, content);
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  write_manifest(folder, manifest_for(folder, paths));
}

}  // namespace quorlen::backup::testing

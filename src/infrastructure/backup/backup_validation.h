#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/app_error.h"

namespace quorlen::backup {

// The number of store migrations this program knows: the schema limit of
// restore inspection, staging and start-up.
inline constexpr std::int64_t kRestoreSchemaLimit = 6;

struct BackupValidation {
  std::string app_version;
  std::int64_t schema_version = 0;
  std::int64_t created_at = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

// Checks the whole folder: its manifest, every listed file's size and SHA-256,
// that nothing else is in it, and its database copy. Reads only.
Result<BackupValidation> validate_backup_folder(const std::filesystem::path& folder,
                                                std::int64_t schema_limit);

// Walks folder: "manifest.json" at the top and the files of manifest_paths
// are allowed, and so are the store copy's "quorlen.sqlite3-wal" and
// "quorlen.sqlite3-shm" while the log is empty (as SQLite leaves them after a
// read-only open); a link or a special file fails, and any other file fails
// with field "backup_extra_file" and safe details "path" (its path in the
// folder, as escaped_text) and "reason" ("store_log" for a log that holds
// changes, "not_listed" otherwise).
Result<void> check_backup_extra_files(const std::filesystem::path& folder,
                                      const std::set<std::string>& manifest_paths);

// "file:<path>?immutable=1" with "%", "#" and "?" escaped (in that order).
std::string backup_database_uri(const std::filesystem::path& database);

// Opens the copy read-only through its URI and requires an "ok" integrity
// check, no foreign-key violation and a schema version between 1 and
// schema_limit equal to expected_version.
Result<void> validate_backup_database(const std::filesystem::path& database,
                                      std::int64_t expected_version, std::int64_t schema_limit);

}  // namespace quorlen::backup

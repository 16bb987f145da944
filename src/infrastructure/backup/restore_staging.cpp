#include "infrastructure/backup/restore_staging.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/file_helpers.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/backup/backup_validation.h"

namespace quorlen::backup {
namespace fs = std::filesystem;
namespace {

void remove_if_present(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Steps after the staged folder exists; the caller removes it on failure.
Result<void> fill_staged_folder(const fs::path& temp, const fs::path& backup_folder,
                                const fs::path& staged, const FileCopier& copy) {
  auto manifest = read_backup_manifest(backup_folder);
  if (!manifest) return fail(std::move(manifest.error()));
  for (const BackupFile& entry : manifest->files) {
    auto source = join_backup_path(backup_folder, entry.path);
    if (!source) return fail(std::move(source.error()));
    auto target = join_backup_path(staged, entry.path);
    if (!target) return fail(std::move(target.error()));
    auto copied = copy(*source, *target);
    if (!copied) return fail(std::move(copied.error()));
  }
  std::error_code ec;
  const std::string manifest_name(kManifestFile);
  fs::copy_file(backup_folder / manifest_name, staged / manifest_name, ec);
  if (ec) return fail(filesystem_error());
  if (auto valid = validate_backup_folder(staged, kRestoreSchemaLimit); !valid) {
    return fail(std::move(valid.error()));
  }
  const std::string marker = serialize_restore_marker(staged.filename().native());
  return write_file_atomic(temp / std::string(kMarkerFile), marker);
}

}  // namespace

Result<fs::path> stage_backup_copy(const fs::path& data_root, const fs::path& backup_folder) {
  return stage_backup_copy(data_root, backup_folder,
                           [](const fs::path& source, const fs::path& target) {
                             return copy_file_hashed(source, target);
                           });
}

Result<fs::path> stage_backup_copy(const fs::path& data_root, const fs::path& backup_folder,
                                   const FileCopier& copy) {
  // The live store is read only through its connection: a descriptor of it
  // closed here would drop that connection's locks.
  if (same_file(backup_folder / "quorlen.sqlite3", data_root / "quorlen.sqlite3")) {
    return fail(validation_error("restore_path"));
  }
  const fs::path temp = data_root / "temp";
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(std::move(uuid.error()));
  const fs::path staged = temp / (std::string(kStagedPrefix) + *uuid);
  if (::mkdir(staged.c_str(), 0777) != 0) return fail(filesystem_error());
  if (auto filled = fill_staged_folder(temp, backup_folder, staged, copy); !filled) {
    remove_if_present(staged);
    return fail(std::move(filled.error()));
  }
  return staged;
}

void discard_pending_restore(const fs::path& data_root) {
  const fs::path temp = data_root / "temp";
  const fs::path marker_file = temp / std::string(kMarkerFile);
  if (auto marker = read_restore_marker(marker_file);
      marker && is_staged_directory_name(marker->staged_directory)) {
    const fs::path staged = temp / marker->staged_directory;
    if (path_starts_with(staged, temp)) {
      std::error_code ec;
      fs::remove_all(staged, ec);
    }
  }
  std::error_code ec;
  fs::remove(marker_file, ec);
}

}  // namespace quorlen::backup

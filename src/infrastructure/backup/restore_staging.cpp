/*
 * Stages a backup for a later restore by copying it into a fresh folder below temp, checking the
 * copy there and only then writing the marker that names it. That order is what keeps a failed
 * attempt harmless: until the marker is replaced, an earlier marker still stands. The room
 * estimate works from the manifest alone, and discarding goes the other way, from the marker to
 * the folder.
 */
#include "infrastructure/backup/restore_staging.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/file_helpers.h"
#include "common/storage_space.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/backup/backup_validation.h"

namespace quorlen::backup {
namespace fs = std::filesystem;
namespace {

// Both the lookup and the removal swallow their failures, so the caller still reports the error
// that made the cleanup necessary.
void remove_if_present(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Steps after the staged folder exists; the caller removes it on failure.
Result<void> fill_staged_folder(const fs::path& temp, const fs::path& backup_folder,
                                const fs::path& staged, const FileCopier& copy) {
  // The manifest's list alone decides what is copied; other files lying in the backup folder are
  // left behind.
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
  // The manifest goes through copy_file rather than the given copier, so an injected copier sees
  // only listed files. Without options copy_file refuses an existing target, so an entry that had
  // already produced this name would fail here.
  fs::copy_file(backup_folder / manifest_name, staged / manifest_name, ec);
  if (ec) return fail(filesystem_error(ec.value()));
  // The staged copy is validated, not the source, since its bytes are the ones a restore would
  // use.
  if (auto valid = validate_backup_folder(staged, kRestoreSchemaLimit); !valid) {
    return fail(std::move(valid.error()));
  }
  // The start copies the staged files once more; a restore it could not fit
  // would lock every start out.
  if (auto room = check_restore_room(temp.parent_path(), *manifest); !room) {
    return fail(std::move(room.error()));
  }
  // The marker holds the bare folder name; discard_pending_restore joins it to temp again. It must
  // stay the last step, as its presence says the staged folder is complete.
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
  // mkdir makes one level only, so temp must already exist, and it fails on an existing name, so a
  // folder that was already there is never filled.
  if (::mkdir(staged.c_str(), 0777) != 0) return fail(filesystem_error(errno));
  if (auto filled = fill_staged_folder(temp, backup_folder, staged, copy); !filled) {
    remove_if_present(staged);
    return fail(std::move(filled.error()));
  }
  return staged;
}

std::uint64_t restore_bytes_needed(const BackupManifest& manifest) {
  std::uint64_t needed = 0;
  for (const BackupFile& entry : manifest.files) {
    // Dividing first avoids the overflow that adding 4095 to a huge size could cause: 4097 gives 1
    // plus 1 for the remainder, so 2 blocks or 8192 bytes, while an empty file takes none.
    const std::uint64_t blocks =
        entry.size / kRestoreBlockBytes + (entry.size % kRestoreBlockBytes != 0);
    std::uint64_t rounded = 0;
    if (__builtin_mul_overflow(blocks, kRestoreBlockBytes, &rounded) ||
        __builtin_add_overflow(needed, rounded, &needed)) {
      // A total too large to hold becomes the largest value instead of wrapping to a small one
      // that would seem to fit.
      return UINT64_MAX;
    }
  }
  return needed;
}

Result<void> check_restore_room(const fs::path& data_root, const BackupManifest& manifest) {
  const std::uint64_t needed = restore_bytes_needed(manifest);
  const auto free = free_storage_bytes(data_root);
  // Where the room cannot be read, the copy itself will say.
  if (!free || *free >= needed) return {};
  AppError error = storage_full_error(StoragePlace::kDataFolder);
  error.safe_details->emplace("neededBytes", std::to_string(needed));
  error.safe_details->emplace("freeBytes", std::to_string(*free));
  return fail(std::move(error));
}

void discard_pending_restore(const fs::path& data_root) {
  const fs::path temp = data_root / "temp";
  const fs::path marker_file = temp / std::string(kMarkerFile);
  // The marker is read before it is removed because it alone tells which folder to delete. Its
  // text is checked as a name first and as a joined path second, so a marker naming something else
  // deletes no folder.
  if (auto marker = read_restore_marker(marker_file);
      marker && is_staged_directory_name(marker->staged_directory)) {
    const fs::path staged = temp / marker->staged_directory;
    if (path_starts_with(staged, temp)) {
      std::error_code ec;
      fs::remove_all(staged, ec);
    }
  }
  std::error_code ec;
  // Runs even when the marker was unreadable or its name refused, so such a marker does not stay
  // behind.
  fs::remove(marker_file, ec);
}

}  // namespace quorlen::backup

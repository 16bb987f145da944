#pragma once

#include <cstdint>
#include <filesystem>

#include "common/app_error.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/backup_formats.h"

namespace quorlen::backup {

// Copies every file the backup folder's manifest lists, and the manifest, into
// a new temp/restore-stage-<uuid> of data_root, validates the copy in full and
// then writes temp/pending-restore.json naming it, replacing an earlier
// marker. Answers the staged folder. A staged copy that the data folder's
// file system has no room to copy once more (check_restore_room) is refused
// as well. A backup folder whose store is the live
// store itself is refused (field "restore_path") before anything is read. On
// failure the staged folder is removed (failures of that ignored) and no
// marker is written.
Result<std::filesystem::path> stage_backup_copy(const std::filesystem::path& data_root,
                                                const std::filesystem::path& backup_folder);
// The same with another copier of the listed files (tests end it part-way).
Result<std::filesystem::path> stage_backup_copy(const std::filesystem::path& data_root,
                                                const std::filesystem::path& backup_folder,
                                                const FileCopier& copy);

// Each restored file is counted in whole blocks of this size.
inline constexpr std::uint64_t kRestoreBlockBytes = 4096;

// The room a restore of manifest's files takes in the data folder: each
// file's size rounded up to whole blocks.
std::uint64_t restore_bytes_needed(const BackupManifest& manifest);

// Success when the file system of data_root has room for the restore of
// manifest's files (or its room cannot be read); otherwise storage_full of
// the data folder with the details "neededBytes" and "freeBytes".
Result<void> check_restore_room(const std::filesystem::path& data_root,
                                const BackupManifest& manifest);

// Removes a staged restore: the folder its marker names, when that is a
// staged-folder name inside temp, and the marker. Every failure is ignored.
void discard_pending_restore(const std::filesystem::path& data_root);

}  // namespace quorlen::backup

#pragma once

#include <filesystem>

#include "common/app_error.h"
#include "infrastructure/backup/backup_files.h"

namespace quorlen::backup {

// Copies every file the backup folder's manifest lists, and the manifest, into
// a new temp/restore-stage-<uuid> of data_root, validates the copy in full and
// then writes temp/pending-restore.json naming it, replacing an earlier
// marker. Answers the staged folder. A backup folder whose store is the live
// store itself is refused (field "restore_path") before anything is read. On
// failure the staged folder is removed (failures of that ignored) and no
// marker is written.
Result<std::filesystem::path> stage_backup_copy(const std::filesystem::path& data_root,
                                                const std::filesystem::path& backup_folder);
// The same with another copier of the listed files (tests end it part-way).
Result<std::filesystem::path> stage_backup_copy(const std::filesystem::path& data_root,
                                                const std::filesystem::path& backup_folder,
                                                const FileCopier& copy);

// Removes a staged restore: the folder its marker names, when that is a
// staged-folder name inside temp, and the marker. Every failure is ignored.
void discard_pending_restore(const std::filesystem::path& data_root);

}  // namespace quorlen::backup

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application/app_state.h"
#include "common/app_error.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/backup_formats.h"
#include "platform/keychain/vault.h"
#include "platform/shell/shell.h"

namespace quorlen::app {

// The setup step: runs once after the port is bound and before the address is printed.
// It first claims the data folder; while another program holds it, it writes "Quorlen is
// already running with this data folder." on standard error and ends the process with
// status 1, having changed nothing.
Result<void> setup_application(shell::Application& app);

// Everything setup does before the state is handed to the shell: the data
// folder under app_data_dir, the preview folder, a staged restore, the store
// and its start-up repairs.
Result<std::shared_ptr<application::AppState>> prepare_application_state(
    const std::filesystem::path& app_data_dir, std::shared_ptr<platform::Vault> vault);

// The data folder (0700) and its six children.
Result<void> create_data_layout(const std::filesystem::path& data_root);

// Empties temp/previews, which must be a real folder inside the data folder.
Result<void> empty_preview_folder(const std::filesystem::path& data_root);

// What a restore attempt did, for its rollback.
struct RestoreRecords {
  // (path in the rollback folder, live path), in the order of the moves.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
  // Files copied in from the staged folder, in order.
  std::vector<std::filesystem::path> copies;
  // Live items that did not exist when the moves began.
  std::vector<std::filesystem::path> absent;
};

using RestoreCopier = std::function<Result<backup::HashedFile>(const std::filesystem::path&,
                                                               const std::filesystem::path&)>;

// Moves the live store (with its -wal and -shm), projects and recovery aside
// into rollback, copies the staged files in and checks the copied store. It
// undoes nothing itself.
Result<void> apply_staged_restore(const std::filesystem::path& data_root,
                                  const std::filesystem::path& staged,
                                  const std::filesystem::path& rollback,
                                  const backup::BackupManifest& manifest, RestoreRecords& records,
                                  const RestoreCopier& copy);

// Undoes a failed apply from its records; errors are ignored.
void roll_back_restore(const std::filesystem::path& data_root, const RestoreRecords& records);

// Applies the restore that temp/pending-restore.json names, if there is one.
// Answers whether one was applied. A failed restore keeps its marker.
Result<bool> apply_pending_restore(const std::filesystem::path& data_root);
// The same with another file copier (tests make it fail part-way).
Result<bool> apply_pending_restore(const std::filesystem::path& data_root,
                                   const RestoreCopier& copy);

}  // namespace quorlen::app

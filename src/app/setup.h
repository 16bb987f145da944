#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/app_state.h"
#include "common/app_error.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/backup/unfinished_work.h"
#include "infrastructure/database/database.h"
#include "platform/keychain/vault.h"
#include "platform/shell/shell.h"

namespace quorlen::app {

// The setup step: runs once after the port is bound and before the address is printed.
// It first claims the data folder; while another program holds it, it asks that program
// for a new launch, prints its address line and ends the process with status 0, having
// changed nothing (when no answer comes, it writes "Quorlen is already running with this
// data folder." on standard error and ends with status 1). A start refused with
// "storage_full" ends with status 1, its last words on standard error those of
// describe_full_disk (or, for a staged restore, describe_restore_failure); so
// does one refused with "database_busy", with those of describe_busy_store.
Result<void> setup_application(shell::Application& app);

// The interface language of the stored settings, for the pages the shell writes itself;
// none before setup has made the state, with no settings stored, or when they do not read.
std::optional<std::string> stored_locale(shell::Application& app);

// What a start that the data folder's disk cannot take says on standard error,
// one line ending in a line break: the data folder's path, that its disk is full
// (or has no free file entries left), and what to do.
std::string describe_full_disk(const std::filesystem::path& data_root);

// What a start says on standard error, one line ending in a line break, when
// another program held the store's write lock past the store's wait: that
// another program is using the store at store, and to start again once it ends.
std::string describe_busy_store(const std::filesystem::path& store);

// Everything setup does before the state is handed to the shell: the data
// folder under app_data_dir, the preview folder, a staged restore, the store
// and its start-up repairs. On a full disk it creates nothing it can do
// without; a "storage_full" failure first writes describe_full_disk's line,
// and a store that cannot be opened for what is at its path (see
// database::inspect_store) its words, before SQLite makes any file; so does a
// store holding no data beside backups or projects, naming the newest
// finished backup; a store step of the start that fails has the whole store
// checked, and a damaged store is said.
Result<std::shared_ptr<application::AppState>> prepare_application_state(
    const std::filesystem::path& app_data_dir, std::shared_ptr<platform::Vault> vault);

// The data folder (0700) and its six children.
Result<void> create_data_layout(const std::filesystem::path& data_root);

// Empties temp/previews, which must be a real folder inside the data folder.
Result<void> empty_preview_folder(const std::filesystem::path& data_root);

// Removes what killed work left in the data folder: unfinished backup
// folders (backups/.quorlen-backup-*.tmp), staged restore folders
// (temp/restore-stage-*) that no staged-restore marker or restore journal
// names, and the temporaries recorded by exports (whose cut-short replaces it
// finishes or undoes). Failures are ignored; the next start tries again.
void sweep_data_folder(const std::filesystem::path& data_root);

// Removes from every projects/<id>/generated what backup::UnfinishedWork
// names as a job's unfinished work (a link itself, never its target); a file
// nothing names stays whatever its name. A project or generated folder that
// is a link is not entered. Each row whose path is not text, which keeps its
// project's folder whole (every folder when its project is not known either),
// is named on standard error. Runs before the worker starts, which alone
// writes there.
void sweep_generated_files(const std::filesystem::path& data_root,
                           const backup::UnfinishedWork& work);

// What a start says on standard error, one line ending in a line break, while
// the data folder's projects hold files that earlier releases left unfinished
// and nothing names (backup::EarlierLeftovers): how many, their size, the
// folder and a find command that lists exactly those. Empty when there are
// none. Nothing is removed.
std::string describe_earlier_leftovers(const std::filesystem::path& data_root);

// What a restore attempt did, for its rollback.
struct RestoreRecords {
  // Live items (names under the data folder) that did not exist when the
  // moves began; filled before the first move.
  std::vector<std::string> absent;
  // (path in the rollback folder, live path), in the order of the moves.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
};

// The live items a restore replaces (the store with its -wal and -shm,
// projects, recovery) that do not exist under data_root.
std::vector<std::string> absent_restore_items(const std::filesystem::path& data_root);

using RestoreCopier = backup::FileCopier;

// Moves every live item that records.absent does not name aside into
// rollback, copies the staged files in and checks the copied store. It undoes
// nothing itself.
Result<void> apply_staged_restore(const std::filesystem::path& data_root,
                                  const std::filesystem::path& staged,
                                  const std::filesystem::path& rollback,
                                  const backup::BackupManifest& manifest, RestoreRecords& records,
                                  const RestoreCopier& copy);

// Puts the live data back as it was before the apply: each live item that
// was moved aside or did not exist is removed with whatever was copied into
// it, and each moved item is renamed back, the last first, never over an entry
// that appeared meanwhile. An item that cannot be put back stays in the
// rollback folder; the others are still put back, and the error
// ("filesystem_operation_failed") names the folder and the items in its safe
// details ("rollback", "items").
Result<void> roll_back_restore(const std::filesystem::path& data_root,
                               const RestoreRecords& records);

// Applies the restore that temp/pending-restore.json names, if there is one,
// as one recoverable step: temp/restore-journal.json (written through
// write_file_atomic) names the rollback folder before anything moves. A start
// that finds the journal of an interrupted apply first puts the original data
// back from the rollback folder, then applies the staged restore again from
// the start; one that finds the journal of an applied restore finishes its
// clean-up. After any failure the live data is the pre-restore data and the
// marker stays. Answers whether a restore took effect.
Result<bool> apply_pending_restore(const std::filesystem::path& data_root);
// The same with another file copier (tests make it fail part-way).
Result<bool> apply_pending_restore(const std::filesystem::path& data_root,
                                   const RestoreCopier& copy);

// What a start that cannot apply the staged restore says on standard error,
// one line ending in a line break: the cause (for a full disk, the room the
// restore needs in the data folder and the room there is) and how to discard
// the staged restore (removing temp/pending-restore.json).
std::string describe_restore_failure(const std::filesystem::path& data_root, const AppError& error);

}  // namespace quorlen::app

/*
 * Answers the backup, restore, retention and diagnostics commands with JSON text or an error. A
 * restore takes two calls: inspect_restore_backup validates a chosen folder and parks its path in
 * state.restore_candidates under a new token, and stage_restore_backup takes that entry out,
 * validates the folder again and stages a copy. Provider secrets are deleted and providers
 * disconnected only once the copy is staged. The running database is not swapped here; the answer
 * asks for a restart.
 */
#include "ipc/backup_commands.h"

#include "common/json_writer.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_creation.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/backup/backup_validation.h"
#include "infrastructure/backup/restore_staging.h"
#include "infrastructure/backup/retention.h"
#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/database/settings_store.h"
#include "infrastructure/diagnostics/diagnostics.h"
#include "infrastructure/provider/credentials.h"
#include "platform/dialog/dialog.h"

namespace quorlen::ipc {
namespace fs = std::filesystem;
namespace {

AppError restore_dialog_failed() {
  return make_error("restore_dialog_failed", "error.generic", true);
}
AppError restore_path_missing() {
  return make_error("restore_path_missing", "error.restorePathMissing", false);
}
AppError restore_not_backup() {
  return make_error("restore_not_backup", "error.restoreNotBackup", false);
}
AppError restore_active_work() {
  return make_error("restore_active_work", "error.activeWork", true);
}

// A keychain that cannot be reached, for a state built without one.
class UnreachableVault : public platform::Vault {
 public:
  std::unique_ptr<platform::VaultItem> open_item(std::string_view, std::string_view) override {
    return nullptr;
  }
};

std::string path_json(const fs::path& path) { return json::quote(backup::path_text_lossy(path)); }

// Deletes the secret of every enabled profile that holds a reference. A
// failed deletion discards the staged restore and is answered.
Result<void> delete_provider_secrets(application::AppState& state) {
  auto profiles = database::list_engine_profiles(state.database_handle);
  if (!profiles) return fail(std::move(profiles.error()));
  UnreachableVault unreachable;
  // The substitute is a local declared before this reference, so it outlives the loop that uses
  // it.
  platform::Vault& vault = state.vault ? *state.vault : unreachable;
  for (const database::EngineProfile& profile : *profiles) {
    auto reference = database::get_credential_reference(state.database_handle, profile.id);
    if (!reference) return fail(std::move(reference.error()));
    // The outer result is the database read, the inner optional the reference. A profile without
    // one has no secret to delete, so a state without a vault matters only once a reference turns
    // up.
    if (!*reference) continue;
    if (auto deleted = provider::delete_provider_credential(vault, profile.id, **reference);
        !deleted) {
      // Only a failed deletion drops the staged copy; the failed reads above return with it still
      // in place.
      backup::discard_pending_restore(state.data_root);
      return fail(std::move(deleted.error()));
    }
  }
  return {};
}

}  // namespace

Result<std::string> create_backup(application::AppState& state) {
  // Hands over the clock itself, where retention and diagnostics get a single reading of it.
  auto folder = backup::create_backup(state.database_handle, state.data_root, state.database_path,
                                      state.clock);
  if (!folder) return fail(std::move(folder.error()));
  return path_json(*folder);
}

Result<std::string> inspect_restore_backup(application::AppState& state,
                                           const std::shared_ptr<application::AppHandle>& app) {
  auto choice = app->dialog().pick_folder({});
  if (!choice) return fail(dialog::dialog_failure(choice.error(), restore_dialog_failed()));
  // Closing the dialog is a success with the JSON value null, and no token is made.
  if (!*choice) return std::string("null");
  const fs::path& chosen = **choice;
  // A relative path names no folder the user can have meant.
  if (chosen.empty() || !chosen.is_absolute()) return fail(restore_path_missing());
  std::error_code ec;
  // Resolves links now, so the parked path stays on this folder even if a link the user picked is
  // later pointed elsewhere.
  const fs::path folder = fs::canonical(chosen, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return fail(restore_path_missing());
  }
  if (ec) return fail(filesystem_error());
  // The live store itself is never read as a backup's file.
  if (backup::same_file(folder / "quorlen.sqlite3", state.database_path)) {
    return fail(restore_not_backup());
  }
  // Without its manifest a folder is not a backup at all, rather than a damaged one.
  std::error_code manifest_ec;
  // A manifest that is simply absent sets no error and answers restore_not_backup; one that cannot
  // be looked up, say for lack of permission, sets manifest_ec and answers a file system error.
  if (!fs::is_directory(folder, ec) || !fs::exists(folder / backup::kManifestFile, manifest_ec)) {
    if (ec || manifest_ec) return fail(filesystem_error());
    return fail(restore_not_backup());
  }
  auto valid = backup::validate_backup_folder(folder, backup::kRestoreSchemaLimit);
  if (!valid) return fail(std::move(valid.error()));

  // Made after validation, so a refused folder leaves nothing parked.
  auto token = new_uuid_v4();
  if (!token) return fail(std::move(token.error()));
  {
    // The block holds the lock for this one insertion. An entry made at clock 1000000 expires at
    // 1600000.
    auto candidates = state.restore_candidates.lock();
    if (!candidates) return fail(std::move(candidates.error()));
    (**candidates)[*token] = {folder, state.clock() + kRestoreTokenLifetime};
  }
  json::Writer out;
  out.begin_object();
  out.member("token", *token);
  out.member("appVersion", valid->app_version);
  out.key("schemaVersion").value_i64(valid->schema_version);
  out.key("createdAt").value_i64(valid->created_at);
  out.key("fileCount").value_u64(valid->file_count);
  out.key("totalBytes").value_u64(valid->total_bytes);
  // Always true, as staging cannot succeed without disconnecting the providers.
  out.member("providerConnectionsWillDisconnect", true);
  out.end_object();
  return out.take();
}

Result<std::string> stage_restore_backup(application::AppState& state,
                                         const StageRestoreRequest& request) {
  // Comes before the token is touched, so a user told to wait can use the same token again.
  auto active = database::has_active_work(state.database_handle);
  if (!active) return fail(std::move(active.error()));
  if (*active) return fail(restore_active_work());

  application::PendingRestoreToken entry;
  {
    // The lock covers the lookup and removal only, not the slow validation and copy. Removing the
    // entry under it means that two calls with one token cannot both go on.
    auto candidates = state.restore_candidates.lock();
    if (!candidates) return fail(std::move(candidates.error()));
    auto found = (*candidates)->find(request.token);
    if (found == (*candidates)->end()) return fail(validation_error("restore_token"));
    // Moved out first, because erasing destroys the entry.
    entry = std::move(found->second);
    (*candidates)->erase(found);
  }
  // The token is spent from here on, whatever happens.
  if (entry.expires_at < state.clock()) return fail(validation_error("restore_token"));
  // The folder may have changed since it was inspected, so the earlier result is not relied on.
  if (auto valid = backup::validate_backup_folder(entry.backup_folder, backup::kRestoreSchemaLimit);
      !valid) {
    return fail(std::move(valid.error()));
  }
  // Copies before any secret is touched, so a failed copy leaves the providers connected.
  if (auto staged = backup::stage_backup_copy(state.data_root, entry.backup_folder); !staged) {
    return fail(std::move(staged.error()));
  }
  // Failures from here on keep the staging: the next start applies it and
  // disconnects every provider again.
  if (auto deleted = delete_provider_secrets(state); !deleted) {
    return fail(std::move(deleted.error()));
  }
  // Follows the deletions, which look up their references in this same database.
  if (auto disconnected = database::disconnect_all_providers(state.database_handle);
      !disconnected) {
    return fail(std::move(disconnected.error()));
  }
  // Both values can be fixed, since every step that could make them false has returned by now.
  return std::string(R"({"restartRequired":true,"providerConnectionsDisconnected":true})");
}

Result<std::string> preview_retention(application::AppState& state) {
  auto preview = backup::preview_retention(state.data_root, state.database_handle, state.clock());
  if (!preview) return fail(std::move(preview.error()));
  return backup::serialize_retention_preview(*preview);
}

Result<std::string> apply_retention(application::AppState& state) {
  // Takes no list from the preview but works from its own clock reading, so it can differ from a
  // preview shown earlier.
  auto applied = backup::apply_retention(state.data_root, state.database_handle, state.clock());
  if (!applied) return fail(std::move(applied.error()));
  return backup::serialize_retention_preview(*applied);
}

Result<std::string> preview_diagnostics() { return diagnostics::diagnostics_preview_json(); }

Result<std::string> export_diagnostics(application::AppState& state) {
  auto path = diagnostics::export_diagnostics(state.data_root, state.clock());
  if (!path) return fail(std::move(path.error()));
  return path_json(*path);
}

}  // namespace quorlen::ipc

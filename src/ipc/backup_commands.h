#pragma once

#include <memory>
#include <string>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"

namespace quorlen::ipc {

// How long an inspected backup may be staged, in ms.
inline constexpr std::int64_t kRestoreTokenLifetime = 600000;

// The new backup folder's path as a JSON string.
Result<std::string> create_backup(application::AppState& state);

// Asks for a folder (the dialog blocks: run on the blocking pool), validates
// it as a backup and answers its facts with a new one-time token, or null
// when no folder was chosen. A relative or missing path answers
// "restore_path_missing", a folder without a manifest (or the live data
// folder) "restore_not_backup", and no dialog at all the dialog layer's
// "dialog_unavailable".
Result<std::string> inspect_restore_backup(application::AppState& state,
                                           const std::shared_ptr<application::AppHandle>& app);

// Spends the token, stages a verified copy of its backup for the next start,
// deletes every provider secret from the keychain and disconnects every
// provider. A failed deletion discards the staging.
Result<std::string> stage_restore_backup(application::AppState& state,
                                         const StageRestoreRequest& request);

// The retention summary of what would go, and of what went.
Result<std::string> preview_retention(application::AppState& state);
Result<std::string> apply_retention(application::AppState& state);

// The diagnostics preview, and the written file's path as a JSON string.
Result<std::string> preview_diagnostics();
Result<std::string> export_diagnostics(application::AppState& state);

}  // namespace quorlen::ipc

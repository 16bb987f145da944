#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/json_writer.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/stt_session.h"

// A transcription session's record, state changes, recovery manifest, event
// and recording folder: what every session command builds on.
namespace quorlen::ipc {

// The seven session states as stored; the last three are terminal.
inline constexpr std::string_view kSttSessionStates[] = {
    "ready", "recording", "paused", "recoverable", "completed", "failed", "cancelled"};

// The session's compact JSON object: its sixteen members in fixed order,
// absent texts as null.
void serialize_stt_session(json::Writer& out, const database::SttSession& session);
std::string serialize_stt_session(const database::SttSession& session);

// Sets the session's state and last error code (none clears it) with
// updated_at now, and ended_at now for "completed", "failed" or "cancelled";
// answers the row read back. The current state is not checked: callers do.
// Field "stt_state" for a state outside the seven (nothing touched),
// "stt_session" when no row changed. The lock is released before the re-read,
// so a failed re-read leaves the change stored.
Result<database::SttSession> set_stt_session_state(
    database::Database& database, std::string_view session_id, std::string_view state,
    const std::optional<std::string>& last_error_code);

// Writes projects/<projectId>/recovery/<sessionId>/manifest.json under the data
// folder (creating its folders) from session's state and updatedAt and the
// session's current segment count, deleted segments included; then records
// the relative path in the row without touching updated_at. Field
// "stt_session" when that update finds no row; the file then stays.
Result<void> write_recovery_manifest(application::AppState& state,
                                     const database::SttSession& session);

// The manifest's bytes: two-blank pretty JSON, no line feed at the end.
std::string recovery_manifest_json(const database::SttSession& session,
                                   std::uint64_t committed_segments);

// Sends "stt-session" with the session's JSON; a failed emission is dropped.
void emit_stt_session(application::AppHandle& app, const database::SttSession& session);

// The session's folder for captured live audio: projects/<projectId>/recordings/
// <sessionId> when raw recording is on, else cache/stt-live/<sessionId>.
// Resolved under the data folder; its parents are created, the folder itself
// is not.
Result<std::filesystem::path> recording_dir(application::AppState& state,
                                            const database::SttSession& session);

}  // namespace quorlen::ipc

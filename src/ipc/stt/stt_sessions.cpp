/*
 * Stores a session's state changes and carries the session out of the database as an event, a
 * recovery manifest and a folder for its audio. set_stt_session_state answers the row read back,
 * in the form that the serializer, the manifest writer and the event take; they describe the
 * record they are given, not the row as it stands now. Database work runs in short lock scopes,
 * and the manifest file is written between two of them. Failures come back as Result values.
 */
#include "ipc/stt/stt_sessions.h"

#include <algorithm>

#include "common/clock.h"
#include "common/file_helpers.h"
#include "infrastructure/database/stt_session_store.h"
#include "infrastructure/database/validation.h"

namespace quorlen::ipc {
namespace {

// ELSE ended_at keeps an earlier end time: a session set to completed at 100 and then to paused at
// 200 has updated_at 200 and still ended_at 100.
constexpr std::string_view kSetStateSql =
    "UPDATE stt_sessions SET state = ?2, last_error_code = ?3, updated_at = ?4,\n"
    "ended_at = CASE WHEN ?2 IN ('completed','failed','cancelled') THEN ?4 ELSE ended_at END\n"
    "WHERE id = ?1";

constexpr std::string_view kCountSegmentsSql =
    "SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?1";

// Only the path: updated_at tells of session changes, not of manifests.
constexpr std::string_view kSetManifestPathSql =
    "UPDATE stt_sessions SET recovery_manifest_path = ?2 WHERE id = ?1";

// The match is exact to the letter, so "Paused" is not a state.
bool is_session_state(std::string_view state) {
  return std::ranges::find(kSttSessionStates, state) != std::end(kSttSessionStates);
}

}  // namespace

void serialize_stt_session(json::Writer& out, const database::SttSession& session) {
  out.begin_object();
  out.member("id", session.id);
  out.member("projectId", session.project_id);
  out.member("sourceKind", session.source_kind);
  out.member("locale", session.locale);
  out.member("state", session.state);
  out.member("engineId", session.engine_id);
  out.member("inputDeviceId", session.input_device_id);
  out.key("elapsedMs").value_i64(session.elapsed_ms);
  out.member("rawRecordingEnabled", session.raw_recording_enabled);
  out.member("lastErrorCode", session.last_error_code);
  out.key("requestedSpeakerCount").value_u64(session.requested_speaker_count);
  out.key("detectedSpeakerCount").value_u64(session.detected_speaker_count);
  out.member("diarizationState", session.diarization_state);
  out.member("diarizationErrorCode", session.diarization_error_code);
  out.key("createdAt").value_i64(session.created_at);
  out.key("updatedAt").value_i64(session.updated_at);
  out.end_object();
}

std::string serialize_stt_session(const database::SttSession& session) {
  json::Writer out;
  serialize_stt_session(out, session);
  return out.take();
}

Result<database::SttSession> set_stt_session_state(
    database::Database& database, std::string_view session_id, std::string_view state,
    const std::optional<std::string>& last_error_code) {
  if (!is_session_state(state)) return fail(validation_error("stt_state"));
  // One reading of the clock serves both columns, so ended_at equals updated_at after a change to
  // a terminal state.
  const std::int64_t now = now_millis();
  {
    auto guard = database::lock_database(database);
    if (!guard) return fail(guard.error());
    auto changed = (*guard)->execute(kSetStateSql, session_id, state, last_error_code, now);
    if (!changed) return fail(changed.error());
    // Setting the state a session already has still counts as one changed row, so zero means that
    // the id was not found.
    if (*changed != 1) return fail(validation_error("stt_session"));
  }
  return database::get_stt_session(database, session_id);
}

std::string recovery_manifest_json(const database::SttSession& session,
                                   std::uint64_t committed_segments) {
  json::Writer out;
  out.begin_object();
  out.key("version").value_i64(1);
  out.member("sessionId", session.id);
  out.member("projectId", session.project_id);
  out.member("locale", session.locale);
  out.member("state", session.state);
  out.key("committedSegments").value_u64(committed_segments);
  out.key("updatedAt").value_i64(session.updated_at);
  out.end_object();
  return json::pretty(out.str());
}

Result<void> write_recovery_manifest(application::AppState& state,
                                     const database::SttSession& session) {
  std::int64_t segments = 0;
  {
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    auto counted = (*guard)->query_one<std::int64_t>(kCountSegmentsSql, session.id);
    if (!counted) return fail(counted.error());
    segments = *counted;
  }
  // The cast to unsigned below would turn -1 into 18446744073709551615, so a negative count is
  // refused first.
  if (segments < 0) return fail(validation_error("segment_count"));
  // The same relative string is resolved for the write and stored in the row, so the row does not
  // depend on where the data folder lies.
  const std::string relative =
      "projects/" + session.project_id + "/recovery/" + session.id + "/manifest.json";
  auto path = database::resolve_relative_path(state.data_root, relative);
  if (!path) return fail(path.error());
  auto written = write_file_atomic(
      *path, recovery_manifest_json(session, static_cast<std::uint64_t>(segments)));
  if (!written) return fail(written.error());
  // The path is recorded after the file is in place, so a failed write leaves the row's old path
  // as it was. The lock is taken anew because the first one was released before the file work.
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  auto changed = (*guard)->execute(kSetManifestPathSql, session.id, relative);
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(validation_error("stt_session"));
  return {};
}

void emit_stt_session(application::AppHandle& app, const database::SttSession& session) {
  app.emit("stt-session", serialize_stt_session(session));
}

Result<std::filesystem::path> recording_dir(application::AppState& state,
                                            const database::SttSession& session) {
  const std::string relative = session.raw_recording_enabled
                                   ? "projects/" + session.project_id + "/recordings/" + session.id
                                   : "cache/stt-live/" + session.id;
  return database::resolve_relative_path(state.data_root, relative);
}

}  // namespace quorlen::ipc

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/stt_session.h"

namespace quorlen::database {

// The sixteen columns an SttSession is read from, in the order map_stt_session_row reads them.
inline constexpr std::string_view kSttSessionColumns =
    "id, project_id, source_kind, locale, state, engine_id, input_device_id, elapsed_ms, "
    "raw_recording_enabled, last_error_code, requested_speaker_count, detected_speaker_count, "
    "diarization_state, diarization_error_code, created_at, updated_at";

Result<SttSession> map_stt_session_row(const Statement& row);
// Rows of (id, project_id, locale, segment count, updated_at), in query order.
Result<std::vector<RecoverableSession>> collect_recoverable_rows(Statement& statement);

// Field "stt_session" when there is no such session.
Result<SttSession> get_stt_session(Database& database, std::string_view session_id);

// Creates a session in state "ready" for an active project. Field
// "stt_session" for a source kind other than "live"/"import", a missing or
// inactive project or a speaker count outside 1..10; a bad locale fails as
// validate_locale does. Diarization starts "disabled" for one speaker, else
// "pending".
Result<SttSession> create_stt_session(Database& database, std::string_view project_id,
                                      std::string_view source_kind, std::string_view locale,
                                      std::string_view engine_id,
                                      const std::optional<std::string>& input_device_id,
                                      bool raw_recording_enabled,
                                      std::uint8_t requested_speaker_count);

// As create_stt_session, on the connection of a caller that holds the lock
// (inside its transaction, where it has one); answers the new session's id.
Result<std::string> insert_stt_session(Connection& connection, std::string_view project_id,
                                       std::string_view source_kind, std::string_view locale,
                                       std::string_view engine_id,
                                       const std::optional<std::string>& input_device_id,
                                       bool raw_recording_enabled,
                                       std::uint8_t requested_speaker_count);

// Deletes the session and, by cascade, everything hanging off it.
Result<void> delete_stt_session(Database& database, std::string_view session_id);

Result<std::uint64_t> count_recoverable_sessions(Database& database);

// Moves a live session in recording, paused or recoverable to another input:
// "system-default" or "desktop-default" (field "input_device" otherwise).
Result<SttSession> switch_session_input_device(Database& database, std::string_view session_id,
                                               std::string_view input_device_id);

// Start-up repair: sessions left recording become recoverable. Answers the count.
Result<std::int64_t> mark_interrupted_recordings(Database& database);

// The project's recoverable sessions, newest update first, at most 100. Runs
// on the connection of a caller that holds the lock.
Result<std::vector<RecoverableSession>> list_recoverable_sessions(Connection& connection,
                                                                  std::string_view project_id);

// Records a media file copied into the project and links it to the session,
// in one transaction; answers the asset's id. A missing session is not an error.
Result<std::string> insert_media_asset(Database& database, std::string_view session_id,
                                       std::string_view project_id, std::string_view relative_path,
                                       std::int64_t byte_size, std::string_view sha256_hex,
                                       std::string_view metadata_json);
// As above, inside the transaction of a caller that holds the lock.
Result<std::string> insert_media_asset(Connection& connection, std::string_view session_id,
                                       std::string_view project_id, std::string_view relative_path,
                                       std::int64_t byte_size, std::string_view sha256_hex,
                                       std::string_view metadata_json);

}  // namespace quorlen::database

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/json_writer.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/stt_session.h"

namespace quorlen::database {

// One row of `stt_bookmarks`.
struct SttBookmark {
  std::string id;
  std::int64_t position_ms = 0;
  std::string label;

  bool operator==(const SttBookmark&) const = default;
};

// One element of a diarization result: the speaker (1..count) of a segment.
struct SpeakerAssignment {
  std::string segment_id;
  std::uint8_t speaker_index = 0;
};

// The diarization states a session can be in, as stored.
inline constexpr std::string_view kDiarizationStates[] = {"disabled", "pending", "running",
                                                          "completed", "failed"};

// On the connection of a caller that holds the lock: the session's notes, or
// none when it has no notes row.
Result<std::optional<std::string>> get_session_notes(Connection& connection,
                                                     std::string_view session_id);

// Row of (id, position_ms, label).
Result<SttBookmark> map_bookmark_row(const Statement& row);
// On the caller's held connection: at most 1000 bookmarks, earliest first.
Result<std::vector<SttBookmark>> list_session_bookmarks(Connection& connection,
                                                        std::string_view session_id);

// Stores a diarization result in one transaction: speakers "Speaker 1".."Speaker n",
// the generated label of each assigned segment and the session's count and
// state "completed"; then re-reads the session. Only segments whose label is
// NULL or one of the generated "Speaker 1".."Speaker 10" (exact case) are
// relabelled, so a label the user typed survives. Field "speaker_labels" for
// n above 10 or an index outside 1..n (nothing written), "stt_session" for a
// missing session (rolled back).
Result<SttSession> apply_speaker_labels(Database& database, std::string_view session_id,
                                        std::uint8_t speaker_count,
                                        std::span<const SpeakerAssignment> assignments);

// Sets the diarization state (one of kDiarizationStates, field
// "diarization_state" otherwise) and replaces the error code; then re-reads
// the session. Field "stt_session" when there is no such session.
Result<SttSession> set_diarization_state(Database& database, std::string_view session_id,
                                         std::string_view state,
                                         const std::optional<std::string>& error_code);

// {"id":…,"positionMs":…,"label":…}, compact.
void serialize_stt_bookmark(json::Writer& out, const SttBookmark& bookmark);

}  // namespace quorlen::database

/*
 * Reads a transcription session's notes and bookmarks and writes the outcome of telling its
 * speakers apart. The readers run on a connection whose lock the caller already holds. The two
 * writers take the database, lock it themselves, and check their arguments before they do so. Once
 * their lock scope has ended they load the session again and return it, so the caller gets the
 * stored row and not a copy patched in memory.
 */
#include "infrastructure/database/annotation_store.h"

#include "common/clock.h"
#include "infrastructure/database/stt_session_store.h"

namespace quorlen::database {
namespace {

constexpr std::string_view kNotesSql = "SELECT notes FROM stt_session_notes WHERE session_id = ?1";

// The limit is applied after the sort, so a session with more than 1000 bookmarks loses the latest
// ones. Bookmarks at the same position come in no fixed order.
constexpr std::string_view kBookmarksSql =
    "SELECT id, position_ms, label FROM stt_bookmarks WHERE session_id = ?1 "
    "ORDER BY position_ms LIMIT 1000";

// The speaker rows reference the session, so a missing session would fail
// their insert as a plain database error; it is recognised first.
constexpr std::string_view kSessionExistsSql = "SELECT COUNT(*) FROM stt_sessions WHERE id = ?1";

// Speaker rows are replaced as a set: a rerun that finds 2 speakers after one that found 3 must
// leave no row for the third.
constexpr std::string_view kDeleteSpeakersSql = "DELETE FROM stt_speakers WHERE session_id = ?1";

// Parameter 2 fills both the speaker index and the colour index, and parameter 4 both times, so
// speaker 2 is stored with colour 2.
constexpr std::string_view kInsertSpeakerSql =
    "INSERT INTO stt_speakers(session_id, speaker_index, display_name, color_index, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?2, ?4, ?4)";

// Only labels a diarization generated are replaced; IN compares case-sensitively.
constexpr std::string_view kLabelSegmentSql =
    "UPDATE transcript_segments SET speaker_label = ?3 WHERE id = ?1 AND session_id = ?2 "
    "AND (speaker_label IS NULL OR speaker_label IN ('Speaker 1', 'Speaker 2', 'Speaker 3', "
    "'Speaker 4', 'Speaker 5', 'Speaker 6', 'Speaker 7', 'Speaker 8', 'Speaker 9', "
    "'Speaker 10'))";

constexpr std::string_view kCompleteDiarizationSql =
    "UPDATE stt_sessions SET detected_speaker_count = ?2, diarization_state = 'completed', "
    "diarization_error_code = NULL, updated_at = ?3 WHERE id = ?1";

constexpr std::string_view kSetDiarizationSql =
    "UPDATE stt_sessions SET diarization_state = ?2, diarization_error_code = ?3, "
    "updated_at = ?4 WHERE id = ?1";

// The labels made here for 1 to 10 must match the list in kLabelSegmentSql letter for letter;
// otherwise the next run would take them for names the user typed and keep them.
std::string speaker_name(unsigned index) { return "Speaker " + std::to_string(index); }

}  // namespace

Result<std::optional<std::string>> get_session_notes(Connection& connection,
                                                     std::string_view session_id) {
  auto stmt = connection.prepare(kNotesSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, session_id);
  return stmt->query_optional<std::string>();
}

// The types follow the column order of kBookmarksSql. The bindings refer into cols, so the moves
// take its strings without copying them.
Result<SttBookmark> map_bookmark_row(const Statement& row) {
  auto cols = row.columns<std::string, std::int64_t, std::string>();
  if (!cols) return fail(cols.error());
  auto& [id, position_ms, label] = *cols;
  return SttBookmark{std::move(id), position_ms, std::move(label)};
}

Result<std::vector<SttBookmark>> list_session_bookmarks(Connection& connection,
                                                        std::string_view session_id) {
  auto stmt = connection.prepare(kBookmarksSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, session_id);
  return stmt->collect(map_bookmark_row);
}

Result<SttSession> apply_speaker_labels(Database& database, std::string_view session_id,
                                        std::uint8_t speaker_count,
                                        std::span<const SpeakerAssignment> assignments) {
  // Ten is also the last generated label in kLabelSegmentSql; raising one without the other would
  // leave "Speaker 11" fixed after its first run.
  if (speaker_count > 10) return fail(validation_error("speaker_labels"));
  for (const SpeakerAssignment& assignment : assignments) {
    // With a count of 3, indexes 1 to 3 pass and 0 and 4 are refused. A count of 0 is accepted
    // only with no assignments, and then clears the speakers and completes the session with 0.
    if (assignment.speaker_index == 0 || assignment.speaker_index > speaker_count) {
      return fail(validation_error("speaker_labels"));
    }
  }
  const std::int64_t now = now_millis();
  {
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    Connection& conn = **guard;
    // Each early return below leaves the transaction uncommitted, so a failure halfway keeps the
    // former speakers and labels.
    auto tx = begin_transaction(conn);
    if (!tx) return fail(tx.error());
    {
      auto exists = conn.prepare(kSessionExistsSql);
      if (!exists) return fail(exists.error());
      exists->bind(1, session_id);
      auto count = exists->query_one<std::int64_t>();
      if (!count) return fail(count.error());
      if (*count == 0) return fail(validation_error("stt_session"));
    }
    auto cleared = conn.execute(kDeleteSpeakersSql, session_id);
    if (!cleared) return fail(cleared.error());
    for (unsigned i = 1; i <= speaker_count; ++i) {
      auto inserted = conn.execute(kInsertSpeakerSql, session_id, i, speaker_name(i), now);
      if (!inserted) return fail(inserted.error());
    }
    for (const SpeakerAssignment& assignment : assignments) {
      // The number of changed rows is not checked: a segment with a typed label, or one of another
      // session, matches nothing and is passed over without an error.
      auto labelled = conn.execute(kLabelSegmentSql, assignment.segment_id, session_id,
                                   speaker_name(assignment.speaker_index));
      if (!labelled) return fail(labelled.error());
    }
    auto completed = conn.execute(kCompleteDiarizationSql, session_id, speaker_count, now);
    if (!completed) return fail(completed.error());
    if (*completed == 0) return fail(validation_error("stt_session"));
    auto committed = tx->commit();
    if (!committed) return fail(committed.error());
  }
  return get_stt_session(database, session_id);
}

Result<SttSession> set_diarization_state(Database& database, std::string_view session_id,
                                         std::string_view state,
                                         const std::optional<std::string>& error_code) {
  bool known = false;
  // The comparison is exact, so "Running" is refused.
  for (std::string_view s : kDiarizationStates) known = known || s == state;
  if (!known) return fail(validation_error("diarization_state"));
  {
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    // An absent error code is written as NULL and so clears the one stored before.
    auto changed =
        (*guard)->execute(kSetDiarizationSql, session_id, state, error_code, now_millis());
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(validation_error("stt_session"));
  }
  return get_stt_session(database, session_id);
}

void serialize_stt_bookmark(json::Writer& out, const SttBookmark& bookmark) {
  out.begin_object();
  out.member("id", bookmark.id);
  out.key("positionMs").value_i64(bookmark.position_ms);
  out.member("label", bookmark.label);
  out.end_object();
}

}  // namespace quorlen::database

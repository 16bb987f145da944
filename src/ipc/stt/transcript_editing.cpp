/*
 * Edits a stored transcript: changing, splitting, merging, deleting and restoring segments, saving
 * notes and adding bookmarks. Requests are checked before anything is written. Update, split and
 * merge guard against stale edits with a revision number: the caller sends the one it read, the
 * UPDATE matches that number alone, and a miss is refused. Each of these three raises the revision
 * by one and writes the new text to the revision history in the same transaction, so row and
 * history agree. The segments returned by them are read back after the lock is released.
 */
#include "ipc/stt/transcript_editing.h"

#include <algorithm>
#include <limits>

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/uuid.h"
#include "infrastructure/database/annotation_store.h"
#include "infrastructure/database/split_text.h"
#include "ipc/text_rules.h"

namespace quorlen::ipc {
namespace {

using database::TranscriptSegment;

// The WHERE clause does the revision check and the write in one step, so no other edit can slip in
// between. A deleted segment does not match either.
constexpr std::string_view kUpdateSegmentSql =
    "UPDATE transcript_segments SET edited_text = ?2, speaker_label = ?3, uncertain = ?4, "
    "revision = ?6\n"
    "WHERE id = ?1 AND revision = ?5 AND deleted_at IS NULL";

// The row keeps its id, position, start, speaker label and confidence; it gives up the end of its
// time span and the tail of both texts.
constexpr std::string_view kSplitFirstPartSql =
    "UPDATE transcript_segments SET end_ms = ?2, original_text = ?3, edited_text = ?4, "
    "revision = revision + 1 WHERE id = ?1 AND revision = ?5";

// A new segment starts at revision 1 and live; the matching history row is written with the same
// 1.
constexpr std::string_view kInsertSegmentSql =
    "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, "
    "edited_text, confidence, speaker_label, uncertain, revision, deleted_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, NULL)";

// Takes the nearest higher position and steps over deleted rows: with live segments at 3 and 5 and
// a deleted one at 4, the one after 3 is 5.
constexpr std::string_view kNextLiveSegmentSql =
    "SELECT id FROM transcript_segments WHERE session_id = ?1 AND position > ?2 "
    "AND deleted_at IS NULL ORDER BY position LIMIT 1";

// Finds no row once the segment is deleted, which the merge treats like a changed revision.
constexpr std::string_view kNextRevisionSql =
    "SELECT revision FROM transcript_segments WHERE id = ?1 AND deleted_at IS NULL";

constexpr std::string_view kMergeSql =
    "UPDATE transcript_segments SET end_ms = ?2, original_text = ?3, edited_text = ?4, "
    "revision = revision + 1 WHERE id = ?1 AND revision = ?5";

// The row stays with its text and position; the mark hides it from queries that ask for live
// segments.
constexpr std::string_view kSoftDeleteSql =
    "UPDATE transcript_segments SET deleted_at = ?2 WHERE id = ?1";

// A session has one row of notes, so a second save replaces the first and its time instead of
// failing on the duplicate key.
constexpr std::string_view kSaveNotesSql =
    "INSERT INTO stt_session_notes(session_id, notes, updated_at) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(session_id) DO UPDATE SET notes = excluded.notes, updated_at = "
    "excluded.updated_at";

constexpr std::string_view kInsertBookmarkSql =
    "INSERT INTO stt_bookmarks(id, session_id, position_ms, label, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// The revision after expected, or none when there is none to reach.
std::optional<std::int64_t> next_revision(std::int64_t expected) {
  // Adding one to the largest value would be signed overflow, which is undefined in C++.
  if (expected == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return expected + 1;
}

}  // namespace

// Replaces text, speaker label and uncertain mark together. The label is not kept by leaving it
// out: an absent label and a blank one both store NULL, so a caller that means to keep it must
// send it again.
Result<TranscriptSegment> update_transcript_segment(application::AppState& state,
                                                    const UpdateTranscriptSegmentRequest& request) {
  auto valid = validate_identifier(request.id);
  if (!valid) return fail(valid.error());
  const std::string text(trim_white_space(request.edited_text));
  // Lengths are counted in Unicode scalars after trimming, so surrounding blanks neither use up
  // the limit nor make an empty text pass.
  if (text.empty() || count_scalars(text) > kMaxSegmentText || request.expected_revision <= 0) {
    return fail(validation_error("transcript_segment"));
  }
  std::optional<std::string> label;
  if (request.speaker_label) {
    const std::string_view trimmed = trim_white_space(*request.speaker_label);
    if (count_scalars(trimmed) > kMaxSpeakerLabel) return fail(validation_error("speaker_label"));
    if (!trimmed.empty()) label = std::string(trimmed);
  }
  auto revision = next_revision(request.expected_revision);
  if (!revision) return fail(validation_error("transcript_revision"));
  const std::int64_t now = now_millis();
  {
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    database::Connection& conn = **guard;
    auto tx = database::begin_transaction(conn);
    if (!tx) return fail(tx.error());
    auto changed = conn.execute(kUpdateSegmentSql, request.id, text, label, request.uncertain,
                                request.expected_revision, *revision);
    if (!changed) return fail(changed.error());
    // A stale revision, a deleted segment and an unknown id all end here, since none of them
    // matches the WHERE clause.
    if (*changed != 1) return fail(validation_error("transcript_revision"));
    auto recorded = database::insert_segment_revision(conn, request.id, *revision, text, label,
                                                      request.uncertain, now);
    if (!recorded) return fail(recorded.error());
    auto committed = tx->commit();
    if (!committed) return fail(committed.error());
  }
  return database::get_segment(state.database_handle, request.id);
}

// Cuts one segment in two at a time and at a text index. The first half keeps the id and rises by
// one revision; the second gets a new id, the next position and revision 1. Both carry the old
// speaker label, uncertain mark and confidence.
Result<std::vector<TranscriptSegment>> split_transcript_segment(
    application::AppState& state, const SplitTranscriptSegmentRequest& request) {
  auto valid = validate_identifier(request.id);
  if (!valid) return fail(valid.error());
  auto segment = database::get_segment(state.database_handle, request.id);
  if (!segment) return fail(segment.error());
  const TranscriptSegment& s = *segment;
  // The cut must lie strictly inside the span so that both halves last some time: for 10 to 20 ms,
  // 11 to 19 are accepted, 10 and 20 refused.
  if (s.deleted || s.revision != request.expected_revision || request.split_ms <= s.start_ms ||
      request.split_ms >= s.end_ms) {
    return fail(validation_error("transcript_split"));
  }
  auto edited = database::split_text_at(s.edited_text, request.split_index);
  if (!edited) return fail(edited.error());
  // The original may be shorter than the edited text: cut it at the nearest
  // index that lies inside it.
  const std::uint64_t original_length = count_scalars(s.original_text);
  // With 5 scalars in the original and a split index of 8 this gives min(8, 4) = 4, leaving one
  // scalar for the second half. An index of 2 stays 2. For an original of 0 or 1 scalars the
  // result is 1, and an error from split_text_at then ends the split.
  const std::uint64_t original_index = std::max<std::uint64_t>(
      1, std::min(request.split_index, original_length == 0 ? 0 : original_length - 1));
  auto original = database::split_text_at(s.original_text, original_index);
  if (!original) return fail(original.error());
  auto new_id = new_uuid_v4();
  if (!new_id) return fail(new_id.error());
  auto revision = next_revision(request.expected_revision);
  if (!revision) return fail(validation_error("transcript_revision"));
  const std::int64_t now = now_millis();
  {
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    database::Connection& conn = **guard;
    auto tx = database::begin_transaction(conn);
    if (!tx) return fail(tx.error());
    // The later segments are moved away first so that position + 1 is free when the second half is
    // inserted there. The parking offset is needed again to bring them back.
    auto parked = database::park_segments_after(conn, s.session_id, s.position);
    if (!parked) return fail(parked.error());
    auto changed = conn.execute(kSplitFirstPartSql, s.id, request.split_ms, original->first,
                                edited->first, request.expected_revision);
    if (!changed) return fail(changed.error());
    // The segment was read before this lock was taken; an edit made since then has raised its
    // revision and is caught here.
    if (*changed != 1) return fail(validation_error("transcript_revision"));
    auto inserted = conn.execute(kInsertSegmentSql, *new_id, s.session_id, s.position + 1,
                                 request.split_ms, s.end_ms, original->second, edited->second,
                                 s.confidence, s.speaker_label, s.uncertain);
    if (!inserted) return fail(inserted.error());
    // With nothing parked (the last segment was cut) the new segment may sit
    // at the parking offset itself; it must not be moved.
    if (parked->moved > 0) {
      auto restored = database::restore_segment_positions(conn, s.session_id, parked->offset);
      if (!restored) return fail(restored.error());
      // A different count would mean that some segment was left parked or a wrong one moved, so
      // the split is given up before the commit.
      if (*restored != parked->moved) return fail(database::database_error());
    }
    // Both halves enter the history with the text they now hold. The first uses the expected
    // revision plus one, which is what the UPDATE has just stored; the second uses the 1 from the
    // INSERT.
    auto first = database::insert_segment_revision(conn, s.id, *revision, edited->first,
                                                   s.speaker_label, s.uncertain, now);
    if (!first) return fail(first.error());
    auto second = database::insert_segment_revision(conn, *new_id, 1, edited->second,
                                                    s.speaker_label, s.uncertain, now);
    if (!second) return fail(second.error());
    auto committed = tx->commit();
    if (!committed) return fail(committed.error());
  }
  auto first = database::get_segment(state.database_handle, s.id);
  if (!first) return fail(first.error());
  auto second = database::get_segment(state.database_handle, *new_id);
  if (!second) return fail(second.error());
  return std::vector<TranscriptSegment>{std::move(*first), std::move(*second)};
}

// Joins a segment with the next live one. The first row takes over the other's end time and text
// and keeps its own speaker label, uncertain mark and confidence; the other row is marked deleted.
// Spans of 0 to 10 and 10 to 20 ms become 0 to 20.
Result<TranscriptSegment> merge_transcript_segment(application::AppState& state,
                                                   const MergeTranscriptSegmentRequest& request,
                                                   std::int64_t expected_revision) {
  auto valid = validate_identifier(request.id);
  if (!valid) return fail(valid.error());
  auto segment = database::get_segment(state.database_handle, request.id);
  if (!segment) return fail(segment.error());
  const TranscriptSegment& s = *segment;
  if (s.deleted || s.revision != expected_revision) {
    return fail(validation_error("transcript_merge"));
  }
  std::optional<std::string> next_id;
  {
    // The lock is held for this lookup alone, so the answer may be out of date by the time of the
    // write; the transaction below looks again.
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    auto found =
        (*guard)->query_optional<std::string>(kNextLiveSegmentSql, s.session_id, s.position);
    if (!found) return fail(found.error());
    next_id = std::move(*found);
  }
  if (!next_id) return fail(validation_error("transcript_merge"));
  // The caller joins the segment it shows next, never another one.
  if (request.next_id && *request.next_id != *next_id) {
    return fail(validation_error("transcript_merge"));
  }
  auto next = database::get_segment(state.database_handle, *next_id);
  if (!next) return fail(next.error());
  // Leaves exactly one blank at the seam: "one " and " two" give "one two". Blanks at the outer
  // ends stay.
  auto join = [](std::string_view left, std::string_view right) {
    std::string joined(trim_white_space_end(left));
    joined += ' ';
    joined += trim_white_space_start(right);
    return joined;
  };
  const std::string edited = join(s.edited_text, next->edited_text);
  const std::string original = join(s.original_text, next->original_text);
  // Two segments that each fit the limit can exceed it together, so the joined text is measured
  // before anything is written.
  if (count_scalars(edited) > kMaxSegmentText) return fail(validation_error("transcript_merge"));
  auto revision = next_revision(expected_revision);
  if (!revision) return fail(validation_error("transcript_revision"));
  const std::int64_t now = now_millis();
  {
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    database::Connection& conn = **guard;
    auto tx = database::begin_transaction(conn);
    if (!tx) return fail(tx.error());
    // The next segment read above is still the next live one, as it was read.
    auto still_next =
        conn.query_optional<std::string>(kNextLiveSegmentSql, s.session_id, s.position);
    if (!still_next) return fail(still_next.error());
    auto next_revision_now = conn.query_optional<std::int64_t>(kNextRevisionSql, next->id);
    if (!next_revision_now) return fail(next_revision_now.error());
    // Comparing an empty optional with a value counts as unequal, so a vanished neighbour is
    // refused here too. The revision matters because the joined text was built from the earlier
    // read; a newer edit of the neighbour would otherwise be lost.
    if (*still_next != next->id || *next_revision_now != next->revision) {
      return fail(validation_error("transcript_revision"));
    }
    auto changed = conn.execute(kMergeSql, s.id, next->end_ms, original, edited, expected_revision);
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(validation_error("transcript_revision"));
    // The neighbour's words now live in the merged row, so both changes must commit together or
    // the text would appear twice or not at all.
    auto absorbed = conn.execute(kSoftDeleteSql, next->id, now);
    if (!absorbed) return fail(absorbed.error());
    auto recorded = database::insert_segment_revision(conn, s.id, *revision, edited,
                                                      s.speaker_label, s.uncertain, now);
    if (!recorded) return fail(recorded.error());
    auto committed = tx->commit();
    if (!committed) return fail(committed.error());
  }
  return database::get_segment(state.database_handle, s.id);
}

// Deletion and restoring share one store call that differs in its flag. Unlike the other segment
// edits, neither takes an expected revision.
Result<TranscriptSegment> delete_transcript_segment(application::AppState& state,
                                                    const IdRequest& request) {
  auto valid = validate_identifier(request.id);
  if (!valid) return fail(valid.error());
  return database::set_segment_deleted(state.database_handle, request.id, true);
}

Result<TranscriptSegment> restore_transcript_segment(application::AppState& state,
                                                     const IdRequest& request) {
  auto valid = validate_identifier(request.id);
  if (!valid) return fail(valid.error());
  return database::set_segment_deleted(state.database_handle, request.id, false);
}

// Stores the notes as sent, without trimming, and accepts an empty text. The lock is held from the
// comparison to the commit, so the notes cannot change between them.
Result<void> save_stt_notes(application::AppState& state, const SaveSttNotesRequest& request) {
  auto valid = validate_identifier(request.session_id);
  if (!valid) return fail(valid.error());
  if (count_scalars(request.notes) > kMaxNotes) return fail(validation_error("stt_notes"));
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  database::Connection& conn = **guard;
  auto tx = database::begin_transaction(conn);
  if (!tx) return fail(tx.error());
  if (request.expected_notes) {
    // The notes themselves are what the caller read: unchanged words may be written over.
    auto current = database::get_session_notes(conn, request.session_id);
    if (!current) return fail(current.error());
    // A session without stored notes counts as empty, so a caller that saw none sends an empty
    // text and passes. Without expected notes the save overwrites whatever is there.
    if (current->value_or("") != *request.expected_notes) return fail(notes_changed_error());
  }
  auto saved = conn.execute(kSaveNotesSql, request.session_id, request.notes, now_millis());
  if (!saved) return fail(saved.error());
  return tx->commit();
}

AppError notes_changed_error() { return make_error("notes_changed", "error.notesChanged", false); }

// Adds a bookmark under a fresh id. The answer is put together from the values just inserted, with
// no second read.
Result<database::SttBookmark> add_stt_bookmark(application::AppState& state,
                                               const AddSttBookmarkRequest& request) {
  auto valid = validate_identifier(request.session_id);
  if (!valid) return fail(valid.error());
  const std::string label(trim_white_space(request.label));
  // Position 0, the very start, is allowed. The label must hold something besides white space, and
  // its trimmed form is what is measured and stored.
  if (request.position_ms < 0 || label.empty() || count_scalars(label) > kMaxBookmarkLabel) {
    return fail(validation_error("stt_bookmark"));
  }
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  auto inserted = (*guard)->execute(kInsertBookmarkSql, *id, request.session_id,
                                    request.position_ms, label, now_millis());
  if (!inserted) return fail(inserted.error());
  return database::SttBookmark{std::move(*id), request.position_ms, label};
}

std::string serialize_segment(const TranscriptSegment& segment) {
  json::Writer out;
  database::write_segment_json(out, segment);
  return out.take();
}

std::string serialize_segments(const std::vector<TranscriptSegment>& segments) {
  json::Writer out;
  database::serialize_segment_list(out, segments);
  return out.take();
}

std::string serialize_bookmark(const database::SttBookmark& bookmark) {
  json::Writer out;
  database::serialize_stt_bookmark(out, bookmark);
  return out.take();
}

}  // namespace quorlen::ipc

/*
 * Reads, deletes, restores and repositions transcript segments and writes them as JSON. Functions
 * taking a Database lock it themselves; those taking a Connection leave the lock and any
 * transaction to the caller. Making room in a session takes two steps: park_segments_after lifts
 * the later rows out of the way, and restore_segment_positions, given the offset it returned, sets
 * them down one place higher. JSON is produced by two paths that must stay alike, one from the
 * record and one straight from a statement's row.
 */
#include "infrastructure/database/segment_store.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "common/clock.h"
#include "common/uuid.h"

namespace quorlen::database {
namespace {

constexpr std::string_view kInsertRevisionSql =
    "INSERT INTO transcript_revisions(id, segment_id, revision, edited_text, speaker_label, "
    "uncertain, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Both readers of segment rows, map_segment_row and append_segment_row, take these twelve columns
// by position, so a change here has to be made in both. The last one turns the deletion time into
// a flag.
constexpr std::string_view kGetSegmentSql =
    "SELECT id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence, "
    "speaker_label, uncertain, revision, deleted_at IS NOT NULL FROM transcript_segments "
    "WHERE id = ?1";

// The limit has to stay above kMaxExportSegments: an oversized session is recognised by one row
// too many, and a lower limit would cut the export without notice. Deleted segments are included.
constexpr std::string_view kExportSegmentsSql =
    "SELECT id, session_id, position, start_ms, end_ms, original_text, edited_text,\n"
    "confidence, speaker_label, uncertain, revision, deleted_at IS NOT NULL\n"
    "FROM transcript_segments WHERE session_id = ?1 ORDER BY position LIMIT 100001";

constexpr std::string_view kMaxEndSql =
    "SELECT COALESCE(MAX(end_ms), 0) FROM transcript_segments WHERE session_id = ?1";

// An empty session has no maximum, so -1 + 1 gives 0. Deleted segments still hold their positions
// and count here.
constexpr std::string_view kNextPositionSql =
    "SELECT COALESCE(MAX(position), -1) + 1 FROM transcript_segments WHERE session_id = ?1";

// With positions 0, 1, 2 and room wanted after 0, the offset is 3 and rows 1 and 2 move to 5 and
// 6. Each target lies above every position in use, so no row collides with another while the
// update runs.
constexpr std::string_view kParkSegmentsSql =
    "UPDATE transcript_segments SET position = position + 1 + ?3 "
    "WHERE session_id = ?1 AND position > ?2";

// Continues that example: 5 and 6 become 2 and 3, leaving 1 free. It moves whatever lies at or
// above the offset, so a row newly placed there when nothing was parked would be moved as well.
constexpr std::string_view kRestoreSegmentsSql =
    "UPDATE transcript_segments SET position = position - ?2 "
    "WHERE session_id = ?1 AND position >= ?2";

// Also matches a segment that is already deleted, and then replaces its deletion time.
constexpr std::string_view kSetDeletedSql =
    "UPDATE transcript_segments SET deleted_at = ?2 WHERE id = ?1";

// A merge stretches the segment it keeps over the time of the one it absorbs,
// so a segment whose time a live one of its session already covers holds
// words the transcript still has: bringing it back would say them twice.
constexpr std::string_view kRestoreSql =
    "UPDATE transcript_segments AS g SET deleted_at = NULL WHERE g.id = ?1 AND NOT EXISTS (\n"
    "SELECT 1 FROM transcript_segments l WHERE l.session_id = g.session_id AND l.id <> g.id\n"
    "AND l.deleted_at IS NULL AND l.start_ms < g.end_ms AND (l.end_ms > g.start_ms\n"
    "OR (g.start_ms = g.end_ms AND l.end_ms >= g.end_ms)))";

constexpr std::string_view kSegmentExistsSql =
    "SELECT COUNT(*) FROM transcript_segments WHERE id = ?1";

// Meant for aggregate queries with the session as their only parameter; these yield one row even
// for a session without segments.
Result<std::int64_t> query_session_i64(Connection& connection, std::string_view sql,
                                       std::string_view session_id) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, session_id);
  return stmt->query_one<std::int64_t>();
}

}  // namespace

Result<TranscriptSegment> map_segment_row(const Statement& row) {
  auto cols = row.columns<std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                          std::string, std::string, std::optional<double>,
                          std::optional<std::string>, bool, std::int64_t, bool>();
  if (!cols) return fail(cols.error());
  auto& [id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence,
         speaker_label, uncertain, revision, deleted] = *cols;
  // Filled by position: position, start_ms and end_ms share a type, so a swapped pair would still
  // compile.
  return TranscriptSegment{std::move(id),
                           std::move(session_id),
                           position,
                           start_ms,
                           end_ms,
                           std::move(original_text),
                           std::move(edited_text),
                           confidence,
                           std::move(speaker_label),
                           uncertain,
                           revision,
                           deleted};
}

Result<std::vector<TranscriptSegment>> collect_segment_rows(Statement& statement) {
  return statement.collect(map_segment_row);
}

// Finds deleted segments too, which set_segment_deleted relies on to answer the segment it has
// just deleted.
Result<TranscriptSegment> get_segment(Database& database, std::string_view segment_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kGetSegmentSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, segment_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No error from SQLite, just no such row: an unknown id is reported as invalid input.
  if (!*row) return fail(validation_error("transcript_segment"));
  return map_segment_row(*stmt);
}

Result<std::vector<TranscriptSegment>> list_segments_for_export(Database& database,
                                                                std::string_view session_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kExportSegmentsSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, session_id);
  auto segments = collect_segment_rows(*stmt);
  if (!segments) return fail(segments.error());
  // Refuses the whole export instead of returning a shortened one.
  if (static_cast<std::int64_t>(segments->size()) > kMaxExportSegments) {
    return fail(make_error("transcript_export_too_large", "error.transcriptTooLarge", false));
  }
  return segments;
}

Result<std::int64_t> max_segment_end_ms(Connection& connection, std::string_view session_id) {
  return query_session_i64(connection, kMaxEndSql, session_id);
}

Result<std::int64_t> next_segment_position(Connection& connection, std::string_view session_id) {
  return query_session_i64(connection, kNextPositionSql, session_id);
}

// Adds only the history row; the segment itself, its current text and revision number included, is
// left untouched.
Result<void> insert_segment_revision(Connection& connection, std::string_view segment_id,
                                     std::int64_t revision, std::string_view edited_text,
                                     const std::optional<std::string>& speaker_label,
                                     bool uncertain, std::int64_t now) {
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  auto inserted = connection.execute(kInsertRevisionSql, *id, segment_id, revision, edited_text,
                                     speaker_label, uncertain, now);
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<ParkedSegments> park_segments_after(Connection& connection, std::string_view session_id,
                                           std::int64_t position) {
  // Read once, before any row moves. Asking again after parking would count the parked rows and
  // give a larger number, so the restoring call must receive the offset returned here.
  auto offset = next_segment_position(connection, session_id);
  if (!offset) return fail(offset.error());
  // A parked row reaches at most 2 * offset; keep that an integer.
  if (*offset > (std::numeric_limits<std::int64_t>::max() - 1) / 2) {
    return fail(database_error());
  }
  auto moved = connection.execute(kParkSegmentsSql, session_id, position, *offset);
  if (!moved) return fail(moved.error());
  return ParkedSegments{*offset, *moved};
}

Result<std::int64_t> restore_segment_positions(Connection& connection, std::string_view session_id,
                                               std::int64_t offset) {
  return connection.execute(kRestoreSegmentsSql, session_id, offset);
}

Result<TranscriptSegment> set_segment_deleted(Database& database, std::string_view segment_id,
                                              bool deleted) {
  {
    // The inner block drops this guard before get_segment takes the lock again. Another caller may
    // get in between, so the answer is the segment as it stands at that later read.
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    Connection& conn = **guard;
    auto changed = deleted ? conn.execute(kSetDeletedSql, segment_id, now_millis())
                           : conn.execute(kRestoreSql, segment_id);
    if (!changed) return fail(changed.error());
    // A restore that changes nothing has two causes, an unknown id or time already covered, and
    // the count below tells them apart. Restoring 10-20 is blocked by a live 0-20 but not by a
    // live 0-10, which only touches it. An empty span 10-10 is blocked even by 0-10.
    if (*changed != 1) {
      if (deleted) return fail(validation_error("transcript_segment"));
      auto known = conn.query_one<std::int64_t>(kSegmentExistsSql, segment_id);
      if (!known) return fail(known.error());
      return fail(validation_error(*known == 0 ? "transcript_segment" : "transcript_restore"));
    }
  }
  return get_segment(database, segment_id);
}

// Key names, their order and the explicit nulls must match append_segment_row, which spells out
// the same object by hand.
void write_segment_json(json::Writer& out, const TranscriptSegment& segment) {
  out.begin_object();
  out.member("id", segment.id);
  out.member("sessionId", segment.session_id);
  out.key("position").value_i64(segment.position);
  out.key("startMs").value_i64(segment.start_ms);
  out.key("endMs").value_i64(segment.end_ms);
  out.member("originalText", segment.original_text);
  out.member("editedText", segment.edited_text);
  out.key("confidence");
  if (segment.confidence) {
    out.value_f64(*segment.confidence);
  } else {
    out.null();
  }
  out.member("speakerLabel", segment.speaker_label);
  out.member("uncertain", segment.uncertain);
  out.key("revision").value_i64(segment.revision);
  out.member("deleted", segment.deleted);
  out.end_object();
}

void serialize_segment_list(json::Writer& out, std::span<const TranscriptSegment> segments) {
  out.begin_array();
  for (const TranscriptSegment& segment : segments) write_segment_json(out, segment);
  out.end_array();
}

namespace {

// Writes the literal text at out; answers its end.
template <std::size_t N>
char* put(char* out, const char (&text)[N]) {
  // N includes the literal's closing NUL, which is not copied: for "null" N is 5 and 4 bytes are
  // written.
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

// Characters of the longest 64-bit integer, "-9223372036854775808".
constexpr std::size_t kI64TextMax = 20;

char* put_i64(char* out, std::int64_t value) {
  // The error code can be ignored because 20 characters hold any 64-bit integer. No NUL is
  // written.
  return std::to_chars(out, out + kI64TextMax, value).ptr;
}

// Most bytes of a row's JSON besides its quoted texts: keys, punctuation and
// flags (158), a null label (4), four integers and the confidence.
constexpr std::size_t kRowJsonFixed = 162 + 4 * kI64TextMax + json::kFloatTextMax;

// One row as write_segment_json writes its record, written in place at the end
// of out; the column reads and their failures are map_segment_row's. Answers
// the row's position.
Result<std::int64_t> append_segment_row(const Statement& row, std::string& out) {
  // The text columns are read as views, not copies, so they have to be used before the statement
  // steps to its next row.
  auto id = row.column<std::string_view>(0);
  auto session_id = row.column<std::string_view>(1);
  auto position = row.column<std::int64_t>(2);
  auto start_ms = row.column<std::int64_t>(3);
  auto end_ms = row.column<std::int64_t>(4);
  auto original_text = row.column<std::string_view>(5);
  auto edited_text = row.column<std::string_view>(6);
  auto confidence = row.column<std::optional<double>>(7);
  auto speaker_label = row.column<std::optional<std::string_view>>(8);
  auto uncertain = row.column<bool>(9);
  auto revision = row.column<std::int64_t>(10);
  auto deleted = row.column<bool>(11);
  // Checked before out is touched, so a bad column adds nothing of this row.
  if (!id || !session_id || !position || !start_ms || !end_ms || !original_text || !edited_text ||
      !confidence || !speaker_label || !uncertain || !revision || !deleted) {
    return fail(database_error());
  }
  // Serves for the size bound and for a label that is present. Whether to write null is decided on
  // speaker_label, so an empty label still comes out as a quoted empty string.
  const std::string_view label = speaker_label->value_or(std::string_view{});
  const std::size_t start = out.size();
  // An upper bound for the row. The writes below do not check for space, so a new key or a longer
  // flag must also be added to kRowJsonFixed.
  const std::size_t room =
      kRowJsonFixed + json::quoted_size_bound(id->size()) +
      json::quoted_size_bound(session_id->size()) + json::quoted_size_bound(original_text->size()) +
      json::quoted_size_bound(edited_text->size()) + json::quoted_size_bound(label.size());
  // Keeps the first start bytes and hands over the enlarged buffer without filling it. The length
  // returned at the end, which includes those earlier bytes, becomes the string's size and cuts
  // off the unused room.
  out.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
    char* p = put(data + start, "{\"id\":");
    p = json::write_quoted(p, *id);
    p = put(p, ",\"sessionId\":");
    p = json::write_quoted(p, *session_id);
    p = put(p, ",\"position\":");
    p = put_i64(p, *position);
    p = put(p, ",\"startMs\":");
    p = put_i64(p, *start_ms);
    p = put(p, ",\"endMs\":");
    p = put_i64(p, *end_ms);
    p = put(p, ",\"originalText\":");
    p = json::write_quoted(p, *original_text);
    p = put(p, ",\"editedText\":");
    p = json::write_quoted(p, *edited_text);
    p = put(p, ",\"confidence\":");
    // The outer layer is the column read, checked above; the inner one is empty for a NULL
    // confidence.
    p = *confidence ? json::write_f64(p, **confidence) : put(p, "null");
    p = put(p, ",\"speakerLabel\":");
    p = *speaker_label ? json::write_quoted(p, label) : put(p, "null");
    p = *uncertain ? put(p, ",\"uncertain\":true") : put(p, ",\"uncertain\":false");
    p = put(p, ",\"revision\":");
    p = put_i64(p, *revision);
    p = *deleted ? put(p, ",\"deleted\":true}") : put(p, ",\"deleted\":false}");
    return static_cast<std::size_t>(p - data);
  });
  return *position;
}

}  // namespace

// Answers the last written position if more rows follow, and an empty optional once the statement
// is exhausted. With limit 2 and three rows it writes two and answers the second's position; with
// two rows it answers empty. The query must therefore be able to yield limit + 1 rows. With limit
// 0 the answer is empty either way. After an error out holds an unclosed array.
Result<std::optional<std::int64_t>> append_segment_rows_json(Statement& statement,
                                                             std::size_t limit, std::string& out) {
  out += '[';
  std::optional<std::int64_t> last_position;
  for (std::size_t written = 0;; ++written) {
    auto row = statement.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The row just stepped to proves that there is more, but it is not written; a following page
    // has to start after last_position to include it.
    if (written == limit) {
      out += ']';
      return last_position;
    }
    if (written > 0) out += ',';
    auto position = append_segment_row(statement, out);
    if (!position) return fail(position.error());
    last_position = *position;
  }
  out += ']';
  return std::optional<std::int64_t>{};
}

}  // namespace quorlen::database

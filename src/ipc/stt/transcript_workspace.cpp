/*
 * Loads what the Speech to Text view shows for a project and hands out later pages of a
 * transcript. The first load finds the project's newest session, then adds its segments, notes and
 * bookmarks, and reads the recoverable sessions whether or not a session was found. Both reads
 * fetch one segment more than a page holds; if it arrives, the position of the last segment kept
 * becomes the cursor for the next request. The first page is kept as records and serialized
 * separately, while later pages go from the rows straight into JSON text.
 */
#include "ipc/stt/transcript_workspace.h"

#include "common/file_helpers.h"
#include "infrastructure/database/stt_session_store.h"
#include "ipc/stt/stt_sessions.h"

namespace quorlen::ipc {
namespace {

// Built on the first call, because the column list is joined in at run time, and kept for the life
// of the process, so the returned reference stays valid.
const std::string& latest_session_sql() {
  static const std::string sql = "SELECT " + std::string(database::kSttSessionColumns) +
                                 "\nFROM stt_sessions WHERE project_id = ?1\n"
                                 "ORDER BY updated_at DESC LIMIT 1";
  return sql;
}

// The limit is kWorkspacePageSize plus one and must change with it: without the extra row cut_page
// could not tell a full last page from one with more to come. Deleted segments are included, with
// a flag as the last column.
constexpr std::string_view kFirstSegmentsSql =
    "SELECT id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence, "
    "speaker_label, uncertain, revision, deleted_at IS NOT NULL\n"
    "FROM transcript_segments WHERE session_id = ?1 ORDER BY position LIMIT 251";

// Keeps the first `limit` rows; the position of the last kept one when more
// were read.
std::optional<std::int64_t> cut_page(std::vector<database::TranscriptSegment>& rows,
                                     std::size_t limit) {
  // With a limit of 250, 250 rows are the whole rest and give no cursor; 251 rows are cut to 250,
  // and positions counted from 0 then give 249. The limit must be at least 1, since back() needs a
  // row.
  if (rows.size() <= limit) return std::nullopt;
  rows.resize(limit);
  return rows.back().position;
}

// About the JSON size of the segments, so a long page is written without
// regrowing its buffer.
std::size_t segments_json_size(const std::vector<database::TranscriptSegment>& segments) {
  // Two for the brackets, and 256 per segment for keys, numbers and punctuation. Escaped
  // characters can make the real text longer; the buffer then simply grows.
  std::size_t size = 2;
  for (const database::TranscriptSegment& s : segments) {
    size += 256 + s.id.size() + s.session_id.size() + s.original_text.size() +
            s.edited_text.size() + s.speaker_label.value_or("").size();
  }
  return size;
}

}  // namespace

Result<SttWorkspace> load_stt_workspace(application::AppState& state,
                                        const ProjectSttRequest& request) {
  auto valid = validate_identifier(request.project_id);
  if (!valid) return fail(valid.error());
  SttWorkspace workspace;
  {
    // Held until the closing brace below, so the session, its segments and its notes come from the
    // same state of the store and no other holder of the lock can change them in between.
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    database::Connection& conn = **guard;
    {
      auto stmt = conn.prepare(latest_session_sql());
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, request.project_id);
      auto row = stmt->step();
      if (!row) return fail(row.error());
      // No row is a normal answer: the session stays empty, and so do the segments, notes and
      // bookmarks that depend on it.
      if (*row) {
        auto session = database::map_stt_session_row(*stmt);
        if (!session) return fail(session.error());
        workspace.session = std::move(*session);
      }
    }
    if (workspace.session) {
      // Refers into workspace.session, which must not be reassigned while this block uses the id.
      const std::string& session_id = workspace.session->id;
      auto stmt = conn.prepare(kFirstSegmentsSql);
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, session_id);
      auto segments = database::collect_segment_rows(*stmt);
      if (!segments) return fail(segments.error());
      workspace.segments = std::move(*segments);
      auto notes = database::get_session_notes(conn, session_id);
      if (!notes) return fail(notes.error());
      // A session without a notes row reads the same as one whose notes are empty.
      workspace.notes = notes->value_or("");
      auto bookmarks = database::list_session_bookmarks(conn, session_id);
      if (!bookmarks) return fail(bookmarks.error());
      workspace.bookmarks = std::move(*bookmarks);
    }
    auto recoveries = database::list_recoverable_sessions(conn, request.project_id);
    if (!recoveries) return fail(recoveries.error());
    workspace.recoveries = std::move(*recoveries);
  }
  // Works on memory alone, so it runs after the lock is released. Without a session the list is
  // empty and there is no cursor.
  workspace.segments_next_after_position = cut_page(workspace.segments, kWorkspacePageSize);
  return workspace;
}

Result<std::string> list_transcript_segments(application::AppState& state,
                                             const TranscriptPageRequest& request) {
  auto valid = validate_identifier(request.session_id);
  if (!valid) return fail(valid.error());
  // Checked before the store is locked. The limit is unsigned, so the lower bound only catches 0.
  if (request.limit < 1 || request.limit > kMaxPageLimit ||
      (request.after_position && *request.after_position < 0)) {
    return fail(validation_error("transcript_page"));
  }
  std::string out;
  // About a segment's JSON with a short text, so a page seldom regrows.
  out.reserve(64 + std::size_t{request.limit} * 384);
  out += "{\"items\":";
  {
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    // Declared after the guard, so the statement is released before the lock is.
    auto stmt = (*guard)->prepare_cached(kTranscriptPageSql);
    if (!stmt) return fail(stmt.error());
    // An absent position selects the first page. The limit is widened before one is added, so 500
    // asks for 501 rows.
    stmt->bind(1, request.session_id)
        .bind(2, request.after_position)
        .bind(3, std::int64_t{request.limit} + 1);
    // The outer result is the failure and the inner optional the cursor, hence the double
    // dereference below. On failure the half-written text in out is dropped.
    auto next = database::append_segment_rows_json(*stmt, request.limit, out);
    if (!next) return fail(next.error());
    out += ",\"nextAfterPosition\":";
    out += *next ? std::to_string(**next) : "null";
  }
  out += '}';
  return out;
}

std::string serialize_stt_workspace(const SttWorkspace& workspace) {
  json::Writer out;
  // An estimate: the fixed 1024 covers the session, bookmarks and recoveries, whose sizes are not
  // added up.
  out.reserve(1024 + segments_json_size(workspace.segments) + workspace.notes.size());
  out.begin_object();
  out.key("session");
  if (workspace.session) {
    serialize_stt_session(out, *workspace.session);
  } else {
    out.null();
  }
  out.key("segments");
  database::serialize_segment_list(out, workspace.segments);
  out.member("segmentsNextAfterPosition", workspace.segments_next_after_position);
  out.member("notes", workspace.notes);
  out.key("bookmarks").begin_array();
  for (const database::SttBookmark& bookmark : workspace.bookmarks) {
    database::serialize_stt_bookmark(out, bookmark);
  }
  out.end_array();
  out.key("recoveries").begin_array();
  for (const database::RecoverableSession& recovery : workspace.recoveries) {
    out.begin_object();
    out.member("sessionId", recovery.id);
    out.member("projectId", recovery.project_id);
    out.member("locale", recovery.locale);
    out.key("segmentCount").value_i64(recovery.segment_count);
    out.key("updatedAt").value_i64(recovery.updated_at);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace quorlen::ipc

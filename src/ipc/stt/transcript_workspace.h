#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/annotation_store.h"
#include "infrastructure/database/segment_store.h"
#include "infrastructure/database/stt_session.h"

// The Speech to Text view's reads: a project's workspace and further pages of
// a transcript. Both only read, each under one hold of the store lock.
namespace quorlen::ipc {

// Segments of the workspace's first page; a page holds at most kMaxPageLimit.
inline constexpr std::int64_t kWorkspacePageSize = 250;
inline constexpr std::uint16_t kMaxPageLimit = 500;

// One page of a session's segments: ?1 the session, ?2 the position to read
// after (NULL: from the start), ?3 the row limit. Positions are never
// negative, so -1 stands for "from the start" and the bound stays a range the
// (session_id, position) index can seek to.
inline constexpr std::string_view kTranscriptPageSql =
    "SELECT id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence, "
    "speaker_label, uncertain, revision, deleted_at IS NOT NULL\n"
    "FROM transcript_segments WHERE session_id = ?1 AND position > COALESCE(?2, -1)\n"
    "ORDER BY position LIMIT ?3";

struct SttWorkspace {
  std::optional<database::SttSession> session;  // the most recently updated one
  std::vector<database::TranscriptSegment> segments;
  std::optional<std::int64_t> segments_next_after_position;
  std::string notes;
  std::vector<database::SttBookmark> bookmarks;
  std::vector<database::RecoverableSession> recoveries;
};

// Field "identifier" for a project id that is not one. An unknown project
// has no session; its recoveries are read all the same.
Result<SttWorkspace> load_stt_workspace(application::AppState& state,
                                        const ProjectSttRequest& request);

// The page's compact JSON, {"items":[...],"nextAfterPosition":...}, written
// straight from the rows. Field "identifier" for the session id,
// "transcript_page" for a limit outside 1..500 or a negative afterPosition. An
// unknown session gives an empty page.
Result<std::string> list_transcript_segments(application::AppState& state,
                                             const TranscriptPageRequest& request);

// Compact JSON in the record's member order.
std::string serialize_stt_workspace(const SttWorkspace& workspace);

}  // namespace quorlen::ipc

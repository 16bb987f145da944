#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/annotation_store.h"
#include "infrastructure/database/segment_store.h"

// Corrections of a stored transcript. A segment's text changes only while its
// stored revision equals the caller's expectedRevision; the revision then
// rises by one and a transcript_revisions row records the new text. Deleting
// and restoring leave the revision alone.
namespace quorlen::ipc {

inline constexpr std::size_t kMaxSegmentText = 10'000;
inline constexpr std::size_t kMaxSpeakerLabel = 100;
inline constexpr std::size_t kMaxNotes = 10'000;
inline constexpr std::size_t kMaxBookmarkLabel = 200;

// Sets the trimmed text, the label (blank or absent: none) and the flag.
// Field "transcript_segment" for blank or over-long text or a revision below
// 1, "speaker_label" for a label over 100 characters, "transcript_revision"
// for an unknown, deleted or changed segment.
Result<database::TranscriptSegment> update_transcript_segment(
    application::AppState& state, const UpdateTranscriptSegmentRequest& request);

// Cuts the segment at splitMs and at splitIndex characters of its edited text
// (the original text at the nearest index inside it) into itself and a new
// segment right after it; later segments move up one position. Answers
// [the segment, the new one]. Field "transcript_split" for a deleted or
// changed segment, a time not strictly inside it or a text that cannot be cut.
Result<std::vector<database::TranscriptSegment>> split_transcript_segment(
    application::AppState& state, const SplitTranscriptSegmentRequest& request);

// Joins the next live segment's texts and end onto the segment and
// soft-deletes that next segment. Field "transcript_merge" for a deleted or
// changed segment, no next live segment, one other than the request's next id
// or a joined text over 10000 characters; "transcript_revision" when the next
// live segment changed while the texts were joined.
Result<database::TranscriptSegment> merge_transcript_segment(
    application::AppState& state, const MergeTranscriptSegmentRequest& request,
    std::int64_t expected_revision);

Result<database::TranscriptSegment> delete_transcript_segment(application::AppState& state,
                                                              const IdRequest& request);
Result<database::TranscriptSegment> restore_transcript_segment(application::AppState& state,
                                                               const IdRequest& request);

// Stores the notes as sent, replacing the session's earlier ones. Field
// "stt_notes" over 10000 characters. With expected notes nothing is stored
// unless the stored ones (none counting as "") are still those, refused with
// notes_changed_error.
Result<void> save_stt_notes(application::AppState& state, const SaveSttNotesRequest& request);

// The notes were saved by another window since the caller read them.
AppError notes_changed_error();

// Field "stt_bookmark" for a negative position or a blank or over-long label.
Result<database::SttBookmark> add_stt_bookmark(application::AppState& state,
                                               const AddSttBookmarkRequest& request);

// Compact JSON answers.
std::string serialize_segment(const database::TranscriptSegment& segment);
std::string serialize_segments(const std::vector<database::TranscriptSegment>& segments);
std::string serialize_bookmark(const database::SttBookmark& bookmark);

}  // namespace quorlen::ipc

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

namespace quorlen::database {

// One row of `transcript_segments`; `deleted` stands for "deleted_at IS NOT NULL".
struct TranscriptSegment {
  std::string id;
  std::string session_id;
  std::int64_t position = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string original_text;
  std::string edited_text;
  std::optional<double> confidence;
  std::optional<std::string> speaker_label;
  bool uncertain = false;
  std::int64_t revision = 1;
  bool deleted = false;

  bool operator==(const TranscriptSegment&) const = default;
};

// Most segments a transcript export reads.
inline constexpr std::int64_t kMaxExportSegments = 100'000;

// Maps a row of the twelve segment columns, in their order: "id, session_id,
// position, start_ms, end_ms, original_text, edited_text, confidence,
// speaker_label, uncertain, revision, deleted_at IS NOT NULL".
Result<TranscriptSegment> map_segment_row(const Statement& row);
// Steps a prepared segment query to its end and maps every row, in query order.
Result<std::vector<TranscriptSegment>> collect_segment_rows(Statement& statement);

// The segment, deleted or not; field "transcript_segment" when there is none.
Result<TranscriptSegment> get_segment(Database& database, std::string_view segment_id);

// Every segment of the session in position order, deleted ones included.
// More than kMaxExportSegments fails with "transcript_export_too_large".
Result<std::vector<TranscriptSegment>> list_segments_for_export(Database& database,
                                                                std::string_view session_id);

// The following run on the connection of a caller that holds the lock (and,
// for a split or an import, an open transaction).

// Latest end of the session's segments, deleted ones included; 0 without any.
Result<std::int64_t> max_segment_end_ms(Connection& connection, std::string_view session_id);
// One past the session's highest position, deleted segments included; 0 without any.
Result<std::int64_t> next_segment_position(Connection& connection, std::string_view session_id);

// Records the segment's text, label and flag as its revision `revision`, under a new id.
Result<void> insert_segment_revision(Connection& connection, std::string_view segment_id,
                                     std::int64_t revision, std::string_view edited_text,
                                     const std::optional<std::string>& speaker_label,
                                     bool uncertain, std::int64_t now);

// Segments moved out of the way by park_segments_after.
struct ParkedSegments {
  std::int64_t offset = 0;  // pass to restore_segment_positions
  std::int64_t moved = 0;   // rows parked
};

// First step of a split's renumbering: every segment of the session whose
// position is greater than `position` moves to old + 1 + K, K being one past
// the session's highest position. Parked rows lie above every live position
// and keep their order, so neither UNIQUE(session_id, position) nor the
// non-negative CHECK is met at any row.
Result<ParkedSegments> park_segments_after(Connection& connection, std::string_view session_id,
                                           std::int64_t position);
// Second step: moves each parked row (position >= offset) to old + 1, and only
// those; answers the number of rows changed.
Result<std::int64_t> restore_segment_positions(Connection& connection, std::string_view session_id,
                                               std::int64_t offset);

// Sets deleted_at to now (deleted) or NULL, then re-reads the segment. Field
// "transcript_segment" when there is no such segment; a restore of a segment
// whose time a live one already covers (what a merge absorbed) is refused
// with field "transcript_restore" and changes nothing.
Result<TranscriptSegment> set_segment_deleted(Database& database, std::string_view segment_id,
                                              bool deleted);

// The segment's compact JSON object, twelve members in fixed order; a
// confidence that is absent or not finite is written as null.
void write_segment_json(json::Writer& out, const TranscriptSegment& segment);
// A JSON array of the segments' objects, in list order.
void serialize_segment_list(json::Writer& out, std::span<const TranscriptSegment> segments);

// Steps a prepared query of the twelve segment columns (map_segment_row's order)
// and appends the rows to out as a JSON array, each object as write_segment_json
// writes it, without building the records. At most limit rows are written; when a
// further row follows, answers the position of the last one written. A row that
// map_segment_row would refuse fails the same way, and out is then unspecified.
Result<std::optional<std::int64_t>> append_segment_rows_json(Statement& statement,
                                                             std::size_t limit, std::string& out);

}  // namespace quorlen::database

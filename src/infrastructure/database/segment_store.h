#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/json_writer.h"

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

// The segment's compact JSON object, twelve members in fixed order; a
// confidence that is absent or not finite is written as null.
void write_segment_json(json::Writer& out, const TranscriptSegment& segment);
// A JSON array of the segments' objects, in list order.
void serialize_segment_list(json::Writer& out, std::span<const TranscriptSegment> segments);

}  // namespace quorlen::database

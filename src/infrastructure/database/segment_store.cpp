#include "infrastructure/database/segment_store.h"

namespace quorlen::database {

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

}  // namespace quorlen::database

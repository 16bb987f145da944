#include "infrastructure/database/annotation_store.h"

namespace quorlen::database {

void serialize_stt_bookmark(json::Writer& out, const SttBookmark& bookmark) {
  out.begin_object();
  out.member("id", bookmark.id);
  out.key("positionMs").value_i64(bookmark.position_ms);
  out.member("label", bookmark.label);
  out.end_object();
}

}  // namespace quorlen::database

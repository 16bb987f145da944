#pragma once

#include <cstdint>
#include <string>

#include "common/json_writer.h"

namespace quorlen::database {

// One row of `stt_bookmarks`.
struct SttBookmark {
  std::string id;
  std::int64_t position_ms = 0;
  std::string label;

  bool operator==(const SttBookmark&) const = default;
};

// {"id":…,"positionMs":…,"label":…}, compact.
void serialize_stt_bookmark(json::Writer& out, const SttBookmark& bookmark);

}  // namespace quorlen::database

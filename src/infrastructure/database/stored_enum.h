#pragma once

#include <string_view>

#include "common/app_error.h"
#include "common/enum_text.h"

namespace quorlen::database {

// "database_enum_invalid", "error.generic", not retryable, no details: a stored
// enumeration text outside its vocabulary.
inline AppError enum_invalid_error() {
  return make_error("database_enum_invalid", "error.generic", false);
}

// The member whose text is exactly `text` (case-sensitive, no trimming).
template <TextEnum E>
Result<E> decode_stored_enum(std::string_view text) {
  if (auto value = enum_from_text<E>(text)) return *value;
  return fail(enum_invalid_error());
}

}  // namespace quorlen::database

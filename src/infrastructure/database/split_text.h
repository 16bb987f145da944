#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/app_error.h"

namespace quorlen::database {

// Cuts text after its first split_index characters (code points) and trims
// both parts of Unicode White_Space. Fails with the validation error of field
// "transcript_split" when the index is 0 or not inside the text, or a trimmed
// part is empty. text must be valid UTF-8.
Result<std::pair<std::string, std::string>> split_text_at(std::string_view text,
                                                          std::uint64_t split_index);

}  // namespace quorlen::database

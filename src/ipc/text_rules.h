#pragma once

#include <cstddef>
#include <string_view>

namespace quorlen::ipc {

// text without the Unicode white space at both of its ends. text is UTF-8.
std::string_view trim_white_space(std::string_view text);
// The same at one end only.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The number of Unicode scalar values of UTF-8 text.
std::size_t count_scalars(std::string_view text);

}  // namespace quorlen::ipc

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::provider {

// The text as Unicode scalar values. Malformed UTF-8 bytes become U+FFFD each.
std::vector<char32_t> decode_utf8(std::string_view text);
std::string encode_utf8(const std::vector<char32_t>& chars, size_t begin, size_t end);
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space property (non-breaking spaces included).
bool is_white_space(char32_t c);
// U+0000..U+001F or U+007F..U+009F.
bool is_control(char32_t c);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);
// The words of the text, split at runs of white space.
std::vector<std::string> split_white_space(std::string_view text);
size_t count_chars(std::string_view text);

}  // namespace quorlen::provider

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlen {

// Length of the strict UTF-8 sequence (no overlong forms, no surrogates, nothing past
// U+10FFFF) that starts at text[at]; 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// text with every byte that is not part of a strict UTF-8 sequence replaced by U+FFFD.
// Applied to JSON text it keeps the structure, whose characters are all ASCII.
std::string to_valid_utf8(std::string_view text);

// True when the JSON text opens more than limit arrays and objects inside one another.
// Reads the text once without recursion and without checking the rest of its grammar, so
// it can guard the readers that walk a parsed value recursively.
bool json_deeper_than(std::string_view json_text, std::size_t limit);

}  // namespace quorlen

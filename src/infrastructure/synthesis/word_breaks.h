#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorlen::synthesis {

// The word boundaries of UAX #29 (the default rules, no dictionaries), as offsets
// into chars in ascending order: 0 and chars.size() included, none for empty text.
std::vector<std::size_t> word_boundaries(std::span<const char32_t> chars);

// Alphabetic, or a number of category Nd, Nl or No.
bool is_word_character(char32_t c);

// True when some character of chars is a word character; any non-empty run of text
// then holds a word, whatever its boundaries.
bool contains_word(std::span<const char32_t> chars);

}  // namespace quorlen::synthesis

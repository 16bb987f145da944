#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "infrastructure/database/pronunciation_entry.h"

namespace quorlen::database {

// Longest output a rewrite may produce, in characters.
inline constexpr std::size_t kMaxPronunciationOutputChars = 2'000'000;

// Rewrites text with entries, tried in the given order at every character
// position: the first entry whose source matches the bytes at that position
// replaces them, otherwise the character is copied. Matches are found inside
// words too; replacements are not scanned again. A case-insensitive entry
// matches a span of exactly its source's byte length whose full Unicode
// lower-case form equals the source's. Fails with the validation error of
// field "pronunciation_output" once the output passes the limit above.
// text must be valid UTF-8.
Result<std::string> rewrite_text(std::span<const PronunciationEntry> entries,
                                 std::string_view text);

}  // namespace quorlen::database

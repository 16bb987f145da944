/*
 * Cuts a UTF-8 text in two at a character index: one pass over the code points turns the index
 * into a byte offset, then each half loses its surrounding white space and must still hold
 * something.
 */
#include "infrastructure/database/split_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorlen::database {
namespace {

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // ICU sets c below 0 for ill-formed bytes, so trimming stops there and keeps them.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

Result<std::pair<std::string, std::string>> split_text_at(std::string_view text,
                                                          std::uint64_t split_index) {
  // cut: the byte offset just after the split_index-th character.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  std::uint64_t chars = 0;
  int32_t offset = 0;
  int32_t cut = -1;
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    ++chars;
    if (chars == split_index) cut = offset;
  }
  // Needs the full character count, so the loop runs on past the cut. "héllo wörld" at 6 gives cut
  // 7 and chars 11; "ab" at 2 is refused because nothing would follow.
  if (split_index == 0 || split_index >= chars || cut < 0) {
    return fail(validation_error("transcript_split"));
  }
  std::string_view first = trim_white_space(text.substr(0, static_cast<std::size_t>(cut)));
  std::string_view second = trim_white_space(text.substr(static_cast<std::size_t>(cut)));
  if (first.empty() || second.empty()) return fail(validation_error("transcript_split"));
  return std::pair{std::string(first), std::string(second)};
}

}  // namespace quorlen::database

/*
 * Trims Unicode white space from UTF-8 text and counts its scalar values, without copying. Both
 * trims decode one scalar at a time through scalar_at and stop at the first that is not white
 * space, so a character is kept or dropped whole. The returned views point into the caller's text,
 * which must outlive them.
 */
#include "ipc/text_rules.h"

#include <cstdint>

namespace quorlen::ipc {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The scalar starting at text[i] and its byte length; malformed bytes count as
// one byte that is not white space.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (i + length > text.size()) return {0xFFFD, 1};
  // The mask drops the length bits of the lead byte. For 3 bytes 0x7F >> 3 is 0x0F, so E3 80 80
  // gives 3, then 0xC0, then 0x3000.
  char32_t c = length == 1 ? b0 : (b0 & (0x7F >> length));
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (!is_continuation(b)) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = scalar_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  return text.substr(begin);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    auto [c, length] = scalar_at(text, start);
    // A sequence that does not end exactly at end is malformed, and its bytes are kept.
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char b : text) {
    // Every scalar has one byte that is not a continuation byte: E4 B8 AD F0 9F 98 80 counts 2.
    if (!is_continuation(b)) ++count;
  }
  return count;
}

}  // namespace quorlen::ipc

/*
 * Converts between UTF-8 and code points, and trims, splits and counts text by character; ICU does
 * the decoding and decides what is white space. Trimming and splitting rest on two helpers that
 * give the byte length of a white-space character, or 0, so a cut falls on a character boundary.
 * Malformed bytes are never white space.
 */
#include "infrastructure/provider/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorlen::provider {

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence but still moves i on, so the loop
    // always ends.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// c must be a valid code point; this is not checked. U+00E9 takes the two-byte branch: 0xC0 | 3
// and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Encodes the range from begin up to but not including end, which must not exceed chars.size().
std::string encode_utf8(const std::vector<char32_t>& chars, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) append_utf8(out, chars[i]);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

namespace {

// Length in bytes of the white-space character starting at text[i], or 0.
size_t white_space_at(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s, j, length, c);
  return (c >= 0 && u_isUWhiteSpace(c)) ? static_cast<size_t>(j) - i : 0;
}

// Length in bytes of the white-space character ending at text[end - 1], or 0.
size_t white_space_before(std::string_view text, size_t end) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t j = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(s, 0, j, c);
  return (c >= 0 && u_isUWhiteSpace(c)) ? end - static_cast<size_t>(j) : 0;
}

}  // namespace

// The result points into the caller's text and must not outlive it. For text of white space only,
// the first loop reaches the end and the result is empty.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = white_space_at(text, i);
    if (n > 0) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next word.
      current.clear();
      i += n;
    } else {
      // Going on by single bytes is enough: inside a character, a continuation byte decodes as
      // ill-formed and so never looks like white space.
      current += text[i];
      ++i;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Counts the bytes that are not continuation bytes (10xxxxxx): C3 A9 counts as one character. Text
// is not validated, so for malformed input the count can differ from decode_utf8's.
size_t count_chars(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace quorlen::provider

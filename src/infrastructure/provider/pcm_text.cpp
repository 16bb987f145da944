#include "infrastructure/provider/pcm_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "infrastructure/provider/unicode_text.h"

namespace quorlen::provider {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_ascii_sign(std::uint8_t c) { return (c >= 0x20 && c <= 0x7E) || is_blank(c); }
bool is_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether bytes are printable text throughout: ASCII letters, signs and
// blanks, or whole UTF-8 sequences (one cut by the end of bytes included).
bool is_printable_text(Bytes bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t c = bytes[i];
    if (is_ascii_sign(c)) {
      ++i;
      continue;
    }
    std::size_t follow = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= follow; ++k) {
      if (i + k >= bytes.size()) return true;
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

// Fewer characters than this are as likely a few quiet samples as a word.
constexpr std::size_t kMinWideText = 4;

// Whether chars read as words: each a blank or a printable character (no
// control, format, private or unassigned one, nor one from U+FFF0 on: the
// specials, and the planes past the first, where quiet sound just above
// zero read as UTF-32 falls), at least kMinWideText of them, half or more
// letters or blanks, at most a quarter half- or full-width forms. Quiet PCM
// read as UTF-16 alternates U+00xx with U+FFxx, mostly controls and those
// forms, so it is no text.
bool reads_as_words(std::span<const char32_t> chars) {
  if (chars.size() < kMinWideText) return false;
  std::size_t wordy = 0;
  std::size_t width_forms = 0;
  for (char32_t c : chars) {
    const bool blank = c < 0x80 && is_blank(static_cast<std::uint8_t>(c));
    if (!blank && (!u_isprint(static_cast<UChar32>(c)) || c >= 0xFFF0)) return false;
    if (blank || u_isalpha(static_cast<UChar32>(c))) ++wordy;
    if (c >= 0xFF00 && c <= 0xFFEF) ++width_forms;
  }
  return wordy * 2 >= chars.size() && width_forms * 4 <= chars.size();
}

// Words are parted: one blank at least in every 64 characters. Quiet sound
// with an offset reads as a run of letters or signs, and the one sample
// value of a space seldom comes up in it.
bool has_word_breaks(std::span<const char32_t> chars) {
  const auto blanks =
      static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), [](char32_t c) {
        return c < 0x80 && is_blank(static_cast<std::uint8_t>(c));
      }));
  return blanks > 0 && blanks * 64 >= chars.size();
}

// bytes as code units of width bytes each (2 or 4), little or big endian,
// surrogate pairs joined; none for an unpaired surrogate or a unit past
// U+10FFFF. A unit or pair cut by the end of bytes is left off.
std::optional<std::vector<char32_t>> decode_wide(Bytes bytes, std::size_t width, bool little) {
  auto unit = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const std::uint32_t byte = bytes[at + (little ? width - 1 - k : k)];
      value = (value << 8) | byte;
    }
    return value;
  };
  std::vector<char32_t> chars;
  for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
    std::uint32_t c = unit(at);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (at + 2 * width > bytes.size()) break;
      const std::uint32_t low = unit(at + width);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += width;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      return std::nullopt;
    }
    chars.push_back(static_cast<char32_t>(c));
  }
  return chars;
}

// Windows-1252's characters at 0x80..0x9F (its punctuation, the euro sign
// and a few letters); 0 where it has none.
constexpr std::array<char32_t, 32> kWindows1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Whether chars, ascii of them ASCII, are words three in four of them ASCII
// (parted, when asked).
bool reads_as_ascii_words(std::span<const char32_t> chars, std::size_t ascii, bool parted) {
  return ascii * 4 >= chars.size() * 3 && (!parted || has_word_breaks(chars)) &&
         reads_as_words(chars);
}

// Whether bytes are words of one byte a character: every byte a blank,
// printable ASCII, 0xA0..0xFF or one of Windows-1252's characters at
// 0x80..0x9F, three in four of them ASCII. Quiet PCM has 0x00 or 0xFF in
// every other byte, so a quiet negative stretch reads as "ÿ" and its kin
// throughout, never as mostly ASCII.
bool is_single_byte_text(Bytes bytes, bool parted = false) {
  std::size_t ascii = 0;
  std::vector<char32_t> chars;
  chars.reserve(bytes.size());
  for (std::uint8_t c : bytes) {
    char32_t decoded = c;
    if (is_ascii_sign(c)) {
      ++ascii;
    } else if (c >= 0x80 && c < 0xA0) {
      decoded = kWindows1252[c - 0x80];
      if (decoded == 0) return false;
    } else if (c < 0x80) {
      return false;
    }
    chars.push_back(decoded);
  }
  return reads_as_ascii_words(chars, ascii, parted);
}

// Whether bytes after a byte-order mark of UTF-16 or UTF-32 read as words.
bool is_marked_wide_text(Bytes bytes) {
  auto starts = [&](std::initializer_list<std::uint8_t> mark) {
    return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
  };
  struct Form {
    std::size_t width;
    bool little;
  };
  std::optional<Form> form;
  // UTF-32's little-endian mark begins as UTF-16's does.
  if (starts({0xFF, 0xFE, 0x00, 0x00})) {
    form = Form{4, true};
  } else if (starts({0x00, 0x00, 0xFE, 0xFF})) {
    form = Form{4, false};
  } else if (starts({0xFF, 0xFE})) {
    form = Form{2, true};
  } else if (starts({0xFE, 0xFF})) {
    form = Form{2, false};
  }
  if (!form) return false;
  auto chars = decode_wide(bytes.subspan(form->width), form->width, form->little);
  return chars && reads_as_words(*chars);
}

// Whether bytes are UTF-16 without a mark of Latin-1's characters and the
// general punctuation (dashes, quotes, ellipsis), parted words mostly ASCII.
// Other scripts are left to a mark: their units are any 16-bit values, as
// loud sound's are. Read as samples, little-endian units are a quiet stretch
// above zero (9..255) with at most a lone spike, and big-endian ones 8-bit
// sound widened to 16 bits: both are sound too, so the word breaks tell.
bool is_unmarked_utf16_text(Bytes bytes, bool little) {
  std::size_t ascii = 0;
  std::vector<char32_t> chars;
  chars.reserve(bytes.size() / 2);
  for (std::size_t at = 0; at + 2 <= bytes.size(); at += 2) {
    const std::uint8_t high = bytes[at + (little ? 1 : 0)];
    const std::uint8_t low = bytes[at + (little ? 0 : 1)];
    if (high == 0 && is_ascii_sign(low)) {
      ++ascii;
    } else if (!(high == 0 && low >= 0xA0) && !(high == 0x20 && low <= 0x6F)) {
      return false;
    }
    chars.push_back(static_cast<char32_t>(high << 8 | low));
  }
  return reads_as_ascii_words(chars, ascii, true);
}

// Whether bytes are UTF-32 without a mark that reads as words: as samples
// every other one is 0, which sound never holds.
bool is_unmarked_utf32_text(Bytes bytes, bool little) {
  auto chars = decode_wide(bytes, 4, little);
  return chars && reads_as_words(*chars);
}

// Whether at opens markup: "<" and a letter, "!", "?" or "/".
bool opens_markup(Bytes at) {
  if (at.size() < 2 || at[0] != '<') return false;
  const std::uint8_t second = at[1];
  return is_letter(second) || second == '!' || second == '?' || second == '/';
}

// Whether at opens a page or a JSON document: markup, an object ("{" and a
// quote, a blank or "}") or an array ("[" and, after blanks, a value's
// opening or "]").
bool opens_document(Bytes at) {
  if (opens_markup(at)) return true;
  if (at.size() < 2) return false;
  const std::uint8_t first = at[0];
  const std::uint8_t second = at[1];
  if (first == '{') return second == '"' || second == '}' || is_blank(second);
  if (first == '[') {
    std::size_t i = 1;
    while (i < at.size() && is_blank(at[i])) ++i;
    if (i == at.size()) return false;
    const std::uint8_t c = at[i];
    return c == '{' || c == '[' || c == '"' || c == ']' || c == '-' || (c >= '0' && c <= '9');
  }
  return false;
}

// Whether bytes begin with parted words (UTF-8 or Windows-1252) that run up
// to markup, as a page with a line of text before it.
bool is_words_before_markup(Bytes bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && !opens_markup(bytes.subspan(at))) ++at;
  if (at == bytes.size()) return false;
  const Bytes words = bytes.first(at);
  if (is_printable_text(words)) {
    const std::vector<char32_t> chars =
        decode_utf8(std::string_view(reinterpret_cast<const char*>(words.data()), words.size()));
    return has_word_breaks(chars) && reads_as_words(chars);
  }
  return is_single_byte_text(words, true);
}

}  // namespace

// Sound seldom starts as any of these (silence alone is binary), so real PCM
// is not mistaken for one.
bool begins_as_text(std::span<const std::uint8_t> lead) {
  auto opens_wide = [](std::uint8_t c) { return c == '<' || c == '{' || c == '['; };
  // A UTF-8 mark, or a UTF-16 one before markup or a document.
  if (lead.size() >= 3 && lead[0] == 0xEF && lead[1] == 0xBB && lead[2] == 0xBF) return true;
  if (lead.size() >= 4 && lead[0] == 0xFF && lead[1] == 0xFE && lead[3] == 0 &&
      opens_wide(lead[2])) {
    return true;
  }
  if (lead.size() >= 4 && lead[0] == 0xFE && lead[1] == 0xFF && lead[2] == 0 &&
      opens_wide(lead[3])) {
    return true;
  }
  std::size_t start = 0;
  while (start < lead.size() && is_blank(lead[start])) ++start;
  return opens_document(lead.subspan(start)) || is_printable_text(lead) ||
         is_marked_wide_text(lead) || is_single_byte_text(lead) ||
         is_unmarked_utf16_text(lead, true) || is_unmarked_utf16_text(lead, false) ||
         is_unmarked_utf32_text(lead, true) || is_unmarked_utf32_text(lead, false) ||
         is_words_before_markup(lead);
}

}  // namespace quorlen::provider

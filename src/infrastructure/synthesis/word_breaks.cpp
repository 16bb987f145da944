#include "infrastructure/synthesis/word_breaks.h"

#include <unicode/uchar.h>

namespace quorlen::synthesis {
namespace {

// Word_Break values, with Extended_Pictographic kept beside them.
struct Props {
  int wb = U_WB_OTHER;
  bool pictographic = false;
};

Props props_of(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return {u_getIntPropertyValue(u, UCHAR_WORD_BREAK),
          u_hasBinaryProperty(u, UCHAR_EXTENDED_PICTOGRAPHIC) != 0};
}

bool is_ah_letter(int wb) { return wb == U_WB_ALETTER || wb == U_WB_HEBREW_LETTER; }
bool is_mid_num_let_q(int wb) { return wb == U_WB_MIDNUMLET || wb == U_WB_SINGLE_QUOTE; }
bool is_newline(int wb) { return wb == U_WB_NEWLINE || wb == U_WB_CR || wb == U_WB_LF; }
bool is_ignorable(int wb) { return wb == U_WB_EXTEND || wb == U_WB_FORMAT || wb == U_WB_ZWJ; }

}  // namespace

std::vector<std::size_t> word_boundaries(std::span<const char32_t> chars) {
  const std::size_t n = chars.size();
  std::vector<std::size_t> out;
  if (n == 0) return out;
  std::vector<Props> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = props_of(chars[i]);

  // base[i]: the index whose class stands for position i once Extend, Format and ZWJ
  // are attached to what precedes them (not across sot or a line break).
  std::vector<std::size_t> base(n);
  for (std::size_t i = 0; i < n; ++i) {
    base[i] = (i > 0 && is_ignorable(p[i].wb) && !is_newline(p[base[i - 1]].wb)) ? base[i - 1] : i;
  }
  // The class of the next character that is not attached to the one before it.
  auto next_base = [&](std::size_t from) -> int {
    for (std::size_t j = from; j < n; ++j) {
      if (base[j] == j) return p[j].wb;
    }
    return -1;
  };
  // The class of the character standing before base index b, skipping attached ones.
  auto previous_base = [&](std::size_t b) -> int { return b == 0 ? -1 : p[base[b - 1]].wb; };

  // Regional indicators in a row ending at each base character (attached ones skipped).
  std::vector<std::size_t> ri_run(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (base[j] != j || p[j].wb != U_WB_REGIONAL_INDICATOR) continue;
    ri_run[j] = 1 + (j > 0 ? ri_run[base[j - 1]] : 0);
  }

  out.push_back(0);
  for (std::size_t i = 1; i < n; ++i) {
    const int before_raw = p[i - 1].wb;
    const int after = p[i].wb;
    bool keep = false;  // true: no boundary before i
    bool decided = true;
    if (before_raw == U_WB_CR && after == U_WB_LF) {
      keep = true;  // WB3
    } else if (is_newline(before_raw) || is_newline(after)) {
      keep = false;  // WB3a, WB3b
    } else if (before_raw == U_WB_ZWJ && p[i].pictographic) {
      keep = true;  // WB3c
    } else if (before_raw == U_WB_WSEGSPACE && after == U_WB_WSEGSPACE) {
      keep = true;  // WB3d
    } else if (is_ignorable(after)) {
      keep = true;  // WB4
    } else {
      decided = false;
    }
    if (!decided) {
      const std::size_t b = base[i - 1];
      const int before = p[b].wb;
      const int before2 = previous_base(b);
      const int after2 = next_base(i + 1);
      if (is_ah_letter(before) && is_ah_letter(after)) {
        keep = true;  // WB5
      } else if (is_ah_letter(before) && (after == U_WB_MIDLETTER || is_mid_num_let_q(after)) &&
                 is_ah_letter(after2)) {
        keep = true;  // WB6
      } else if (is_ah_letter(before2) && (before == U_WB_MIDLETTER || is_mid_num_let_q(before)) &&
                 is_ah_letter(after)) {
        keep = true;  // WB7
      } else if (before == U_WB_HEBREW_LETTER && after == U_WB_SINGLE_QUOTE) {
        keep = true;  // WB7a
      } else if (before == U_WB_HEBREW_LETTER && after == U_WB_DOUBLE_QUOTE &&
                 after2 == U_WB_HEBREW_LETTER) {
        keep = true;  // WB7b
      } else if (before2 == U_WB_HEBREW_LETTER && before == U_WB_DOUBLE_QUOTE &&
                 after == U_WB_HEBREW_LETTER) {
        keep = true;  // WB7c
      } else if (before == U_WB_NUMERIC && after == U_WB_NUMERIC) {
        keep = true;  // WB8
      } else if (is_ah_letter(before) && after == U_WB_NUMERIC) {
        keep = true;  // WB9
      } else if (before == U_WB_NUMERIC && is_ah_letter(after)) {
        keep = true;  // WB10
      } else if (before2 == U_WB_NUMERIC && (before == U_WB_MIDNUM || is_mid_num_let_q(before)) &&
                 after == U_WB_NUMERIC) {
        keep = true;  // WB11
      } else if (before == U_WB_NUMERIC && (after == U_WB_MIDNUM || is_mid_num_let_q(after)) &&
                 after2 == U_WB_NUMERIC) {
        keep = true;  // WB12
      } else if (before == U_WB_KATAKANA && after == U_WB_KATAKANA) {
        keep = true;  // WB13
      } else if ((is_ah_letter(before) || before == U_WB_NUMERIC || before == U_WB_KATAKANA ||
                  before == U_WB_EXTENDNUMLET) &&
                 after == U_WB_EXTENDNUMLET) {
        keep = true;  // WB13a
      } else if (before == U_WB_EXTENDNUMLET &&
                 (is_ah_letter(after) || after == U_WB_NUMERIC || after == U_WB_KATAKANA)) {
        keep = true;  // WB13b
      } else if (before == U_WB_REGIONAL_INDICATOR && after == U_WB_REGIONAL_INDICATOR) {
        keep = ri_run[b] % 2 == 1;  // WB15, WB16
      }
    }
    if (!keep) out.push_back(i);
  }
  out.push_back(n);
  return out;
}

bool is_word_character(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool contains_word(std::span<const char32_t> chars) {
  for (char32_t c : chars) {
    if (is_word_character(c)) return true;
  }
  return false;
}

}  // namespace quorlen::synthesis

/*
 * Runs the word boundary rules against the Unicode conformance file, then checks the empty text
 * and the test for word characters separately, since the file covers neither. Boundaries are
 * compared as complete lists of offsets, so a missing and an extra boundary both fail.
 */
#include "infrastructure/synthesis/word_breaks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quorlen::synthesis {
namespace {

// Unicode's own conformance cases (Debian's unicode-data, the version ICU 72 follows).
constexpr const char* kWordBreakTest = "/usr/share/unicode/auxiliary/WordBreakTest.txt";

// A line such as "÷ 0061 × 0062 ÷" reads as the characters a and b with boundaries 0 and 2: each ÷
// records how many characters came before it, × records nothing, and other tokens are hexadecimal
// code points.
TEST(WordBreaks, EveryCaseOfTheConformanceFile) {
  std::ifstream in(kWordBreakTest);
  ASSERT_TRUE(in.good()) << kWordBreakTest;
  std::string line;
  int cases = 0, failures = 0;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    std::istringstream tokens(line);
    std::vector<char32_t> chars;
    std::vector<size_t> expected;
    std::string token;
    while (tokens >> token) {
      if (token == "\xc3\xb7") {  // ÷
        expected.push_back(chars.size());
      } else if (token != "\xc3\x97") {  // ×
        chars.push_back(static_cast<char32_t>(std::stoul(token, nullptr, 16)));
      }
    }
    if (chars.empty()) continue;
    ++cases;
    // Every mismatch is counted, but only the first 20 are printed.
    if (word_boundaries(chars) != expected && ++failures <= 20) {
      ADD_FAILURE() << "case: " << line;
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(cases, 1800);  // the file was read, not skipped
}

TEST(WordBreaks, EmptyTextHasNoBoundary) { EXPECT_TRUE(word_boundaries({}).empty()); }

TEST(WordBreaks, WordCharacters) {
  EXPECT_TRUE(is_word_character(U'a'));
  EXPECT_TRUE(is_word_character(U'\u4f60'));  // Han
  EXPECT_TRUE(is_word_character(U'7'));
  EXPECT_TRUE(is_word_character(U'\u2167'));  // Roman numeral eight (Nl)
  EXPECT_TRUE(is_word_character(U'\u00bd'));  // one half (No)
  EXPECT_FALSE(is_word_character(U'?'));
  EXPECT_FALSE(is_word_character(U' '));
  EXPECT_FALSE(is_word_character(U'\U0001F600'));
  EXPECT_FALSE(contains_word(std::u32string_view(U"?! \u2014")));
  EXPECT_TRUE(contains_word(std::u32string_view(U"?!x")));
}

}  // namespace
}  // namespace quorlen::synthesis

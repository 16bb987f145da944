/*
 * Checks the nesting counter and the UTF-8 helpers with tables of short texts, most telling at
 * their limits and on malformed bytes.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlen {
namespace {

// In "\"[[[" the escaped quote keeps the string open, so its brackets do not count. In "\\" the
// backslash is itself escaped, so the string ends and [[]] brings the depth to 3.
TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  const Case cases[] = {
      {"{}", 0, true},
      {"{}", 1, false},
      {"[[1],[2]]", 2, false},
      {"[[[1]]]", 2, true},
      {R"({"a":"[[[[","b":"\"[[["})", 1, false},
      {R"(["\\",[[]]])", 2, true},
      {"]]]]{", 1, false},
      {std::string(100000, '[') + std::string(100000, ']'), 512, true},
      {std::string(512, '[') + std::string(512, ']'), 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(json_deeper_than(c.text, c.limit), c.deeper);
  }
}

// The zero rows include an overlong slash (c0 af), a surrogate (ed a0 80), a value past U+10FFFF
// (f4 90 80 80) and a sequence cut short (e4 b8).
TEST(Utf8, MeasuresStrictSequences) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},        {"\xc3\xa9", 2}, {"\xe4\xb8\xad", 3}, {"\xf0\x9f\x98\x80", 4},
      {"\xff", 0},     {"\xc0\xaf", 0}, {"\xed\xa0\x80", 0}, {"\xf4\x90\x80\x80", 0},
      {"\xe4\xb8", 0}, {"\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length);
  }
}

// Replacement is per byte, so the three-byte surrogate becomes three U+FFFD.
TEST(Utf8, ReplacesEachByteThatIsNotUtf8) {
  struct Case {
    std::string text;
    std::string valid;
  };
  const Case cases[] = {
      {"plain \xc3\xa9\xe4\xb8\xad", "plain \xc3\xa9\xe4\xb8\xad"},
      {"\"Command \xff not found\"", "\"Command \xef\xbf\xbd not found\""},
      {"a\xe4\xb8!", "a\xef\xbf\xbd\xef\xbf\xbd!"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace quorlen

/*
 * Pins the trims and the scalar count on empty, ASCII and multi-byte input, with non-ASCII
 * characters written as UTF-8 bytes.
 */
#include "ipc/text_rules.h"

#include <gtest/gtest.h>

namespace quorlen::ipc {
namespace {

TEST(TextRulesTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},  // U+2028, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\xE4\xB8\xAD ", "\xE4\xB8\xAD"},
      {" \xC2\x85 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

TEST(TextRulesTest, TrimsOneEnd) {
  // The literal is split because a hex escape takes in all hex digits that follow it, and the
  // letter a would be read as part of the last byte.
  EXPECT_EQ(trim_white_space_start(" \xE3\x80\x80"
                                   "a b "),
            "a b ");
  EXPECT_EQ(trim_white_space_end(" a b\xC2\xA0\t"), " a b");
  // The last byte is a continuation byte, so the trim has to step back to the lead byte before it
  // can judge the character.
  EXPECT_EQ(trim_white_space_end("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
  EXPECT_EQ(trim_white_space_start("  "), "");
  EXPECT_EQ(trim_white_space_end("  "), "");
}

TEST(TextRulesTest, CountsScalarValues) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  EXPECT_EQ(count_scalars("\xE4\xB8\xAD\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace quorlen::ipc

/*
 * Checks Base64 in both directions, its refusal of non-canonical text, and an HMAC-SHA256 result
 * against a known vector.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include "common/hashing.h"

namespace quorlen {
namespace {

TEST(Base64Test, EncodesWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The explicit length 3 keeps the trailing zero byte, which a plain C string would lose.
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode_canonical(c.text), c.bytes);
  }
}

TEST(Base64Test, RefusesEverythingButTheCanonicalForm) {
  // The texts break different rules: missing or surplus padding, non-zero unused bits ("Zh==",
  // "Zm9="), symbols after a padded group, white space, and the URL-safe characters.
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm8", "Z===", "====", "Zg==Zg==", "Zm9v\n",
                           " Zm9v", "Zm-v", "Zm_v", "Zm9v=", "Z=g="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode_canonical(text).has_value());
  }
}

TEST(HmacTest, MatchesThePublishedVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace quorlen

/*
 * Checks the encoder against a known vector and the two ends of a group's range, then the length,
 * characters and difference of generated keys.
 */
#include "platform/shell/z85.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorlen::shell {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
  // The test vector of the Z85 definition.
  const std::uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
}

TEST(Z85, EncodesExtremeGroups) {
  const std::uint8_t zeros[] = {0, 0, 0, 0};
  const std::uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(zeros), "00000");
  // 4294967295 has the base-85 digits 82, 23, 54, 12 and 0, which the alphabet turns into these
  // characters.
  EXPECT_EQ(z85_encode(ones), "%nSc0");
}

TEST(BridgeKey, TwoKeysDifferAndUseOnlyZ85Characters) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  auto a = make_bridge_key();
  auto b = make_bridge_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 20u);
  EXPECT_EQ(b->size(), 20u);
  // Two keys of 16 random bytes match by chance once in 2 to the 128th, so equal keys would mean
  // the bytes were not random.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of(alphabet), std::string::npos);
  EXPECT_EQ(b->find_first_not_of(alphabet), std::string::npos);
}

}  // namespace
}  // namespace quorlen::shell

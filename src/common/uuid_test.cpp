#include "common/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <string_view>

namespace quorlen {
namespace {

TEST(Uuid, IsVersion4LowerCaseHyphenated) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(is_uuid_v4_text(*a));
}

// The program knows its own files by these digits: every one generated has
// them, whatever the random bits around them (one chance in 2^256 per bit
// left unset that a wrong mask goes unseen).
TEST(Uuid, EveryGeneratedOneHasTheVersionAndVariantDigits) {
  for (int i = 0; i < 256; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ((*id)[14], '4') << *id;
    ASSERT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    ASSERT_TRUE(is_uuid_v4_text(*id)) << *id;
  }
}

TEST(Uuid, TextFormIsExactlyTheGeneratedOne) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"0b6e3a52-4c1d-4f7e-9a2b-3c4d5e6f7a81", true},
      {"0b6e3a52-4c1d-4f7e-ba2b-3c4d5e6f7a81", true},
      {"0B6E3A52-4C1D-4F7E-9A2B-3C4D5E6F7A81", false},   // upper case
      {"0b6e3a52-4c1d-1f7e-9a2b-3c4d5e6f7a81", false},   // version 1
      {"0b6e3a52-4c1d-4f7e-ca2b-3c4d5e6f7a81", false},   // variant
      {"0b6e3a524c1d4f7e9a2b3c4d5e6f7a81", false},       // no hyphens
      {"0b6e3a52-4c1d-4f7e-9a2b-3c4d5e6f7a8", false},    // short
      {"0b6e3a52-4c1d-4f7e-9a2b-3c4d5e6f7a81a", false},  // long
      {"0b6e3a52_4c1d-4f7e-9a2b-3c4d5e6f7a81", false},
      {"0b6e3a52-4c1d-4f7e-9a2b-3c4d5e6f7g81", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_uuid_v4_text(c.text), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace quorlen

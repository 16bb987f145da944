#include "common/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorlen {
namespace {

TEST(Uuid, IsVersion4LowerCaseHyphenated) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quorlen

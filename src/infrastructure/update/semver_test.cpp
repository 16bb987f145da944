/*
 * Checks version parsing and ordering from two tables. The first test compares the lenient reading
 * of a text with the strict reading of its plain form, and the second compares neighbours of a
 * sorted list in both directions.
 */
#include "infrastructure/update/semver.h"

#include <gtest/gtest.h>

namespace quorlen::update {
namespace {

TEST(SemVerTest, UpdateVersionForms) {
  struct Case {
    const char* text;
    const char* as;  // the SemVer text it reads as; null when refused
  };
  // The no-break space stands in a literal of its own because a hex escape takes in every hex
  // digit after it, here the "1" of the version.
  const Case cases[] = {
      {"1.0.0", "1.0.0"},
      {" 1.0.0 ", "1.0.0"},
      {"\xC2\xA0"
       "1.0.0\t",
       "1.0.0"},  // Unicode white space
      {"v1.0", "1.0.0"},
      {"V2.3.4", "2.3.4"},
      {"1.2-beta", "1.2.0-beta"},
      {"1.2+build.7", "1.2.0+build.7"},
      {"1.0.0-alpha-1+x-y", "1.0.0-alpha-1+x-y"},
      {"vv1.0.0", nullptr},
      {"1", nullptr},
      {"1.0.0.0", nullptr},
      {"01.0.0", nullptr},
      {"1.0.0-01", nullptr},  // numeric pre-release with a leading zero
      {"1.0.0-", nullptr},
      {"1.0.0+", nullptr},
      {"1.0.0-a..b", nullptr},
      {"1.0.0+001", "1.0.0+001"},  // leading zeros are fine in build metadata
      {"1.0.0-a_b", nullptr},
      {"18446744073709551616.0.0", nullptr},  // past 64 bits
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto version = parse_update_version(c.text);
    if (c.as == nullptr) {
      EXPECT_FALSE(version.has_value());
    } else {
      ASSERT_TRUE(version.has_value());
      // The strict result is dereferenced unchecked, so each expected text must be valid SemVer
      // itself.
      EXPECT_EQ(*version, *parse_semver(c.as));
    }
  }
}

TEST(SemVerTest, OrdersByPrecedenceThenBuildMetadata) {
  // The position is the expectation, so a new entry must go in its sorted place.
  const char* ascending[] = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.0+B",      "1.0.0+a",       "1.0.0+a.1",        "1.0.1",
      "1.10.0",       "2.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_versions(*a, *b), 0);
    EXPECT_GT(compare_versions(*b, *a), 0);
    EXPECT_EQ(compare_versions(*a, *a), 0);
  }
}

}  // namespace
}  // namespace quorlen::update

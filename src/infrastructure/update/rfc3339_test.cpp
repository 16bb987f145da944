/*
 * Checks formatting, parsing and the difference in whole seconds, mostly around one fixed moment
 * written in different ways. Formatted text is also read back, so the two directions are tested
 * against each other.
 */
#include "infrastructure/update/rfc3339.h"

#include <gtest/gtest.h>

namespace quorlen::update {
namespace {

// Shared by the format and parse tables; it falls on a whole second, so each case supplies its own
// fraction.
constexpr std::int64_t kSeconds = 1'700'000'000;  // 2023-11-14T22:13:20Z

TEST(Rfc3339Test, WritesTheFewestFractionDigitsThatHoldIt) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2023-11-14T22:13:20+00:00"},
      {120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {1, "2023-11-14T22:13:20.000000001+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339_utc({kSeconds, c.nanos}), c.text);
    auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->seconds, kSeconds);
    EXPECT_EQ(read->nanos, c.nanos);
  }
  // One millisecond before the epoch must borrow from the previous second instead of giving a
  // negative fraction.
  EXPECT_EQ(format_rfc3339_utc(instant_from_millis(-1)), "1969-12-31T23:59:59.999+00:00");
}

TEST(Rfc3339Test, ReadsEveryForm) {
  struct Case {
    const char* text;
    // Empty when the text must be refused.
    std::optional<std::int64_t> seconds;
    std::int64_t nanos = 0;
  };
  // The offset rows name the same moment: 21:43:20-00:30 is 21:43:20 plus 30 minutes, or 22:13:20
  // UTC. The leap second gives the same count as midnight of 1 January 2017.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", kSeconds},
      {"2023-11-14t22:13:20z", kSeconds},
      {"2023-11-14 22:13:20Z", kSeconds},
      {"2023-11-15T00:13:20+02:00", kSeconds},
      {"2023-11-14T21:43:20-00:30", kSeconds},
      {"2023-11-14T22:13:20.5Z", kSeconds, 500'000'000},
      {"2023-11-14T22:13:20.1234567891234Z", kSeconds, 123'456'789},
      {"2016-12-31T23:59:60Z", 1'483'228'800},  // a leap second
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},  // no offset
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20+0200", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"23-11-14T22:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_rfc3339(c.text);
    // Refused texts have no value to compare, so the loop moves on before the dereferences.
    if (!c.seconds) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->seconds, *c.seconds);
    EXPECT_EQ(read->nanos, c.nanos);
  }
}

// From 10.9 to 11.0 only a tenth of a second passes, so the result is 0 although the seconds
// fields differ by 1. Subtracting those fields alone would give the wrong answer.
TEST(Rfc3339Test, WholeSecondsDropTheFraction) {
  EXPECT_EQ(whole_seconds_between({10, 900'000'000}, {11, 0}), 0);
  EXPECT_EQ(whole_seconds_between({10, 0}, {86410, 999'999'999}), 86400);
  EXPECT_EQ(whole_seconds_between({10, 0}, {9, 0}), -1);
}

}  // namespace
}  // namespace quorlen::update

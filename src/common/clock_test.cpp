/*
 * Checks the time conversions at their edges: truncated fractions, moments before 1970, leap days
 * and the last day of year 9999.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

namespace quorlen {
namespace {

TEST(Clock, TruncatesSubMillisecondNanoseconds) {
  EXPECT_EQ(millis_from_timespec(1, 999'999'999), 1999);
  EXPECT_EQ(millis_from_timespec(0, 0), 0);
}

// The bound is the start of 1 January 2020 in UTC.
TEST(Clock, NowIsAfterTheYear2020) { EXPECT_GT(now_millis(), 1'577'836'800'000); }

TEST(Clock, FormatsCompactUtcNames) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "19700101-000000"},
      {1'700'000'000'999, "20231114-221320"},
      {951'782'400'000, "20000229-000000"},  // a leap day
      {-1, "19691231-235959"},               // before the epoch rounds down
      {253'402'300'799'000, "99991231-235959"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_utc_compact(c.ms), c.text);
  }
}

TEST(Clock, CivilDaysRoundTrip) {
  // The days include 0000-03-01, where an era begins, the day before the epoch, 2000-02-29 and
  // 9999-12-31.
  for (std::int64_t days : {-719468LL, -1LL, 0LL, 11016LL, 2932896LL}) {
    const UtcTime t = utc_time(days * 86400);
    EXPECT_EQ(days_from_civil(t.year, t.month, t.day), days);
  }
}

}  // namespace
}  // namespace quorlen

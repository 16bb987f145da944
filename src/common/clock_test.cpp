#include "common/clock.h"

#include <gtest/gtest.h>

namespace quorlen {
namespace {

TEST(Clock, TruncatesSubMillisecondNanoseconds) {
  EXPECT_EQ(millis_from_timespec(1, 999'999'999), 1999);
  EXPECT_EQ(millis_from_timespec(0, 0), 0);
}

TEST(Clock, NowIsAfterTheYear2020) { EXPECT_GT(now_millis(), 1'577'836'800'000); }

}  // namespace
}  // namespace quorlen

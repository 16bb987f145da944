/*
 * Checks hungarian_assign on small cost matrices with known cheapest assignments, on a non-square
 * matrix, which gives no result, and on NaN costs.
 */
#include "sentarill/hungarian.h"

#include <gtest/gtest.h>

#include <limits>

namespace sentarill {
namespace {

using Matrix = std::vector<std::vector<float>>;

TEST(HungarianTest, KnownMatrices) {
  struct Case {
    Matrix costs;
    std::vector<std::size_t> want;
  };
  // The wanted vector holds the column chosen for each row. In the last matrix, {1, 0, 2, 3} costs
  // 2 + 6 + 1 + 4 = 13. Where all costs tie, the rows keep their own index.
  const Case cases[] = {
      {{}, {}},
      {{{0, -1}, {-1, 0}}, {1, 0}},
      {{{-1, 0}, {0, -1}}, {0, 1}},
      {{{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}, {0, 1, 2}},
      {{{-0.5f, -0.5f}, {0, -0.5f}}, {0, 1}},
      {{{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}, {1, 0, 2}},
      {{{9, 2, 7, 8}, {6, 4, 3, 7}, {5, 8, 1, 8}, {7, 6, 9, 4}}, {1, 0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.costs.size());
    auto got = hungarian_assign(c.costs);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HungarianTest, NonSquareGivesNothing) {
  const Matrix costs = {{0, 1, 2}, {1, 0, 2}};
  EXPECT_FALSE(hungarian_assign(costs).has_value());
}

TEST(HungarianTest, NonFiniteCostsStillEndWithAPermutation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Matrix costs = {{nan, nan}, {nan, nan}};
  auto got = hungarian_assign(costs);
  ASSERT_TRUE(got.has_value());
  // With NaN costs no assignment is cheapest, so only distinct columns are required.
  EXPECT_NE((*got)[0], (*got)[1]);
}

}  // namespace
}  // namespace sentarill

/*
 * Pins the edge cases of the numeric helpers: values that do not fit an index, signed zeros and
 * NaNs in sorting, and vectors too small, too large or not finite.
 */
#include "sentarill/numeric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sentarill {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(NumericTest, SaturatingIndexTruncatesAndSaturates) {
  struct Case {
    double value;
    std::size_t want;
  };
  const Case cases[] = {
      {0.0, 0},
      {3199.9, 3199},
      {-1.5, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {1e30, std::numeric_limits<std::size_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::size_t>::max()},
      {9007199254740992.0, 9007199254740992ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(saturating_index(c.value), c.want);
  }
}

TEST(NumericTest, TotalOrderSortsNegativeZeroAndNaNs) {
  std::vector<float> values = {1.0f, kNaN, -0.0f, 0.0f, -kInf, -2.0f, kInf, -kNaN};
  // Plain < is no valid ordering once NaN is present, and std::sort needs one.
  std::sort(values.begin(), values.end(), total_order_less);
  // NaN equals nothing and the two zeros equal each other, so the sign bit is what tells these
  // entries apart.
  EXPECT_TRUE(std::isnan(values[0]) && std::signbit(values[0]));
  EXPECT_EQ(values[1], -kInf);
  EXPECT_EQ(values[2], -2.0f);
  EXPECT_TRUE(values[3] == 0.0f && std::signbit(values[3]));
  EXPECT_TRUE(values[4] == 0.0f && !std::signbit(values[4]));
  EXPECT_EQ(values[5], 1.0f);
  EXPECT_EQ(values[6], kInf);
  EXPECT_TRUE(std::isnan(values[7]) && !std::signbit(values[7]));
}

TEST(NumericTest, L2NormalizeCases) {
  std::vector<float> v = {3.0f, 4.0f};
  l2_normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);

  // The norm of 1e-9 is below the 1e-8 limit, so the vector is not scaled up.
  std::vector<float> tiny = {1e-9f, 0.0f};
  l2_normalize(tiny);
  EXPECT_EQ(tiny[0], 1e-9f);

  // 3e20 squared is 9e40, beyond the float maximum of about 3.4e38, so the norm is infinite.
  std::vector<float> overflow = {3e20f, 1.0f};
  l2_normalize(overflow);
  EXPECT_EQ(overflow, (std::vector<float>{0.0f, 0.0f}));
}

TEST(NumericTest, CosineSimilarityGuards) {
  const std::vector<float> a = {1.0f, 0.0f};
  const std::vector<float> b = {1.0f, 1.0f};
  // The dot product is 1 and the lengths are 1 and √2, which gives √0.5.
  EXPECT_NEAR(cosine_similarity(a, b), std::sqrt(0.5f), 1e-6f);
  EXPECT_EQ(cosine_similarity(a, std::vector<float>{1.0f}), 0.0f);
  EXPECT_EQ(cosine_similarity(a, std::vector<float>{0.0f, 0.0f}), 0.0f);
  EXPECT_EQ(cosine_similarity(a, std::vector<float>{kNaN, 1.0f}), 0.0f);
}

}  // namespace
}  // namespace sentarill

/*
 * Checks the matrix products against a double-precision reference on both sides of the library
 * threshold. Every shape runs through all four entry points with seeded inputs, and naive computes
 * the expected C from the same operands. Separate tests pin down empty dimensions, the exact
 * threshold, the length rule of axpy and the failure on a short buffer.
 */
#include "sentarill/kernels/gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace sentarill::kernels {
namespace {

// The fixed seed gives the same values on every run, so a failure can be repeated.
std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

enum class Form { kLinear, kBiasRows, kAccumulate, kProduct };

// The plain triple loop in double.
std::vector<float> naive(Form form, const std::vector<float>& a, const std::vector<float>& b,
                         const std::vector<float>& bias, const std::vector<float>& c0,
                         std::size_t m, std::size_t n, std::size_t k) {
  std::vector<float> c(m * n);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // The starting value is the only thing that differs between the forms: indexed by column for
      // kLinear, by row for kBiasRows.
      double acc = form == Form::kLinear       ? bias[j]
                   : form == Form::kBiasRows   ? bias[i]
                   : form == Form::kAccumulate ? c0[i * n + j]
                                               : 0.0;
      // Widening before the multiplication keeps the product in double, so the result is rounded
      // to float only once, at the end.
      for (std::size_t p = 0; p < k; ++p) acc += double{a[i * k + p]} * b[p * n + j];
      c[i * n + j] = static_cast<float>(acc);
    }
  }
  return c;
}

TEST(Gemm, MatchesNaiveLoopOnBothPaths) {
  struct Shape3 {
    std::size_t m, n, k;
  };
  // Empty dimensions, single rows and sizes that leave remainders: 13×21 needs a block of 8 rows,
  // one of 4 and a single row, with 5 columns past the last full tile.
  const Shape3 shapes[] = {
      {0, 5, 3},     {4, 0, 3},    {3, 5, 0},      {1, 7, 128}, {1, 512, 128},
      {2, 512, 128}, {13, 21, 9},  {8, 8, 1},      {9, 80, 20}, {4, 9, 3},
      {3, 16, 5},    {64, 64, 16}, {60, 300, 400}, {7, 33, 2},  {1, 1, 1},
  };
  // Either side of the threshold: 65535 multiply-adds on the own kernels, 65536 on the
  // library.
  const Shape3 edges[] = {
      {1, 65535, 1}, {1, 65536, 1}, {255, 257, 1}, {256, 256, 1}, {15, 17, 257}, {16, 16, 256},
  };
  std::vector<Shape3> all(std::begin(shapes), std::end(shapes));
  all.insert(all.end(), std::begin(edges), std::end(edges));
  for (const Shape3& s : all) {
    for (Form form : {Form::kLinear, Form::kBiasRows, Form::kAccumulate, Form::kProduct}) {
      SCOPED_TRACE(::testing::Message()
                   << s.m << "x" << s.n << "x" << s.k << " form " << static_cast<int>(form)
                   << " blas " << uses_blas(s.m, s.n, s.k));
      const auto a = random_values(s.m * s.k, 1), b = random_values(s.k * s.n, 2);
      // linear_sgemm insists on exactly N bias values, while gemm_bias_rows takes one per row. The
      // other two forms ignore the bias.
      const auto bias = random_values(form == Form::kLinear ? s.n : s.m, 3);
      const auto c0 = random_values(s.m * s.n, 4);
      // C starts with random values in every form, so a form that should overwrite C but adds to
      // it instead fails the comparison.
      std::vector<float> c = c0;
      switch (form) {
        case Form::kLinear:
          linear_sgemm(a, b, bias, c, s.m, s.n, s.k);
          break;
        case Form::kBiasRows:
          gemm_bias_rows(a, b, bias, c, s.m, s.n, s.k);
          break;
        case Form::kAccumulate:
          gemm_accumulate(a, b, c, s.m, s.n, s.k);
          break;
        case Form::kProduct:
          gemm_product(a, b, c, s.m, s.n, s.k);
          break;
      }
      const auto want = naive(form, a, b, bias, c0, s.m, s.n, s.k);
      for (std::size_t i = 0; i < want.size(); ++i) {
        // The tolerance grows with K because each element sums K products: for K = 128 it is 1e-5
        // · 129, about 0.0013.
        ASSERT_NEAR(c[i], want[i], 1e-5f * (1.0f + static_cast<float>(s.k))) << "at " << i;
      }
    }
  }
}

// With K = 0 the operands A and B are empty and only the starting value remains. The calls share
// c, so each expectation also depends on the one before: accumulate must keep the 1, 1, 2, 2 left
// by gemm_bias_rows.
TEST(Gemm, EmptyProductsLeaveBiasOrValues) {
  const std::vector<float> bias = {1.0f, 2.0f};
  std::vector<float> c = {9, 9, 9, 9};
  linear_sgemm({}, {}, bias, c, 2, 2, 0);
  EXPECT_EQ(c, (std::vector<float>{1, 2, 1, 2}));
  gemm_bias_rows({}, {}, bias, c, 2, 2, 0);
  EXPECT_EQ(c, (std::vector<float>{1, 1, 2, 2}));
  gemm_accumulate({}, {}, c, 2, 2, 0);
  EXPECT_EQ(c, (std::vector<float>{1, 1, 2, 2}));
  gemm_product({}, {}, c, 2, 2, 0);
  EXPECT_EQ(c, (std::vector<float>{0, 0, 0, 0}));
  std::vector<float> untouched = {5};
  const std::vector<float> b3(3);
  // With M = 0 nothing may be written, though the buffer has room for a value.
  gemm_bias_rows({}, b3, bias, untouched, 0, 1, 3);
  EXPECT_EQ(untouched, std::vector<float>{5});
}

TEST(Gemm, ThresholdIsExact) {
  EXPECT_FALSE(uses_blas(1, 65535, 1));
  EXPECT_TRUE(uses_blas(1, 65536, 1));
  EXPECT_TRUE(uses_blas(1, 512, 128));
  EXPECT_FALSE(uses_blas(1, 7, 128));
  EXPECT_TRUE(uses_blas(std::size_t{1} << 40, std::size_t{1} << 40, 2));  // saturates
}

TEST(Axpy, CoversTheLengthOfY) {
  std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Ten elements cover one block of 8 and a tail of 2, and x has one value more than y. The
  // results are small integers, exact in float, so they can be compared for equality.
  std::vector<float> y(10, 1.0f);
  axpy(2.0f, x, y);
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], 1.0f + 2.0f * x[i]);
}

TEST(GemmDeathTest, ShortBufferStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // BLAS keeps threads of its own
  // A and B have the lengths a 1×3 product with K = 2 needs; only C, with 2 values instead of 3,
  // is short, so the earlier checks pass.
  std::vector<float> a(2), b(6), bias(3), c(2);
  EXPECT_DEATH(linear_sgemm(a, b, bias, c, 1, 3, 2), "C is shorter");
}

}  // namespace
}  // namespace sentarill::kernels

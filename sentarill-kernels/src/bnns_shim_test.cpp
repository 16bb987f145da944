/*
 * Compares the shim's convolution filters with reference results and checks how its entry points
 * answer bad arguments. Most tests draw seeded random weights, bias and input, build a filter
 * through `create`, run it and compare the output with `direct`, a plain loop nest. The large
 * trunk shapes are compared with a filter made without Winograd's transform instead, and the
 * threaded test with a lone run of the same shape. Filters are raw handles, so a test that makes
 * one also destroys it, on its early exits for a missing transform too.
 */
#include "sentarill/kernels/bnns_shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bnns_shim_internal.h"
#include "common/testing/temp_dir.h"
#include "sentarill/kernels/cpu_features.h"

namespace sentarill::kernels {
namespace {

struct Conv {
  int c_in, h, w, c_out, kernel, stride, pad;
  // The sizes are signed and the division truncates toward zero: height 1, kernel 3, stride 4 and
  // no padding give (1 − 3) / 4 + 1 = 0 + 1 = 1 row. Unsigned arithmetic would wrap here.
  int ho() const { return (h + 2 * pad - kernel) / stride + 1; }
  int wo() const { return (w + 2 * pad - kernel) / stride + 1; }
};

// The same seed gives the same values on each call, so a failure can be repeated; callers use
// different seeds for weights, bias and input to keep them unrelated.
std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Reference result: sums each window in double and rounds to float once at the end, so its own
// rounding stays far below the bounds the tests allow.
std::vector<float> direct(const Conv& c, const std::vector<float>& in, const std::vector<float>& w,
                          const std::vector<float>& b, bool relu) {
  std::vector<float> out(static_cast<std::size_t>(c.c_out * c.ho() * c.wo()));
  for (int o = 0; o < c.c_out; ++o) {
    for (int y = 0; y < c.ho(); ++y) {
      for (int x = 0; x < c.wo(); ++x) {
        double acc = b[o];
        for (int ch = 0; ch < c.c_in; ++ch) {
          for (int i = 0; i < c.kernel; ++i) {
            for (int j = 0; j < c.kernel; ++j) {
              const int iy = y * c.stride + i - c.pad, ix = x * c.stride + j - c.pad;
              // Skipping positions outside the image is the same as padding it with zeros.
              if (iy < 0 || ix < 0 || iy >= c.h || ix >= c.w) continue;
              // Weights are ordered output channel, input channel, row, column. With 2 input
              // channels and a 3 × 3 kernel, o = 1, ch = 0, i = 1, j = 2 reads index ((1·2 + 0)·3
              // + 1)·3 + 2 = 23.
              acc += double{w[((o * c.c_in + ch) * c.kernel + i) * c.kernel + j]} *
                     in[(ch * c.h + iy) * c.w + ix];
            }
          }
        }
        const float v = static_cast<float>(acc);
        out[(o * c.ho() + y) * c.wo() + x] = relu && v < 0 ? 0.0f : v;
      }
    }
  }
  return out;
}

// Walks the length of `a`, so `b` must hold at least as many values.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// The shim's own filter, which asks for Winograd's transform first.
sr_bnns_filter* create(const Conv& c, bool relu, int threads, const std::vector<float>& w,
                       const std::vector<float>& b) {
  return sr_bnns_conv_create(c.c_in, c.h, c.w, c.c_out, c.kernel, c.stride, c.pad, relu ? 1 : 0,
                             threads, w.data(), b.data());
}

TEST(BnnsShim, FiltersComputeTheConvolution) {
  // Among them a 1 × 1 stride-2 window over an even size (its right padding is −1) and a
  // height of 1 under a 3 × 3 window at stride 4 (one output row).
  for (const Conv& c :
       {Conv{3, 7, 9, 5, 3, 1, 1}, Conv{4, 8, 10, 6, 3, 2, 1}, Conv{4, 8, 10, 6, 1, 2, 0},
        Conv{2, 1, 9, 3, 3, 4, 0}, Conv{3, 6, 6, 2, 5, 1, 2}}) {
    for (bool relu : {false, true}) {
      SCOPED_TRACE(std::to_string(c.kernel) + "x" + std::to_string(c.kernel) + " stride " +
                   std::to_string(c.stride) + (relu ? " relu" : ""));
      auto w = random_values(static_cast<std::size_t>(c.c_out * c.c_in * c.kernel * c.kernel), 1);
      auto b = random_values(static_cast<std::size_t>(c.c_out), 2);
      const auto in = random_values(static_cast<std::size_t>(c.c_in * c.h * c.w), 3);
      const auto want = direct(c, in, w, b, relu);
      sr_bnns_filter* f = create(c, relu, 2, w, b);
      ASSERT_NE(f, nullptr);
      // The filter holds its own copies.
      std::fill(w.begin(), w.end(), 0.0f);
      std::fill(b.begin(), b.end(), 0.0f);
      std::vector<float> out(want.size(), std::nanf(""));
      ASSERT_EQ(sr_bnns_conv_apply(f, in.data(), out.data()), 0);
      // An absolute bound is enough here: an output adds at most 75 products (3 channels under a 5
      // × 5 window), each no larger than 1 in size, and a bias.
      EXPECT_LE(max_diff(out, want), 1e-5f);
      sr_bnns_conv_destroy(f);
    }
  }
}

// Goes by the library's own implementation name; a null filter has the name "", which counts as
// not Winograd.
bool is_winograd(const sr_bnns_filter* f) {
  return std::string(conv_filter_implementation(f)).find("wino") != std::string::npos;
}

// `c` must be the shape `f` was made with, since it sizes the output buffer. A failed run is
// recorded with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::vector<float> apply(sr_bnns_filter* f, const Conv& c, const std::vector<float>& in) {
  std::vector<float> out(static_cast<std::size_t>(c.c_out * c.ho() * c.wo()), std::nanf(""));
  EXPECT_EQ(sr_bnns_conv_apply(f, in.data(), out.data()), 0);
  return out;
}

// The 3 × 3 stride-1 layers of the trunk on 200 frames: Winograd's transform rounds
// differently, so the bound is relative to the largest output.
TEST(BnnsShim, WinogradFiltersMatchDirectOnesOnTheTrunkShapes) {
  for (const Conv& c : {Conv{32, 80, 200, 32, 3, 1, 1}, Conv{64, 40, 100, 64, 3, 1, 1},
                        Conv{128, 20, 50, 128, 3, 1, 1}, Conv{256, 10, 25, 256, 3, 1, 1}}) {
    for (bool relu : {false, true}) {
      SCOPED_TRACE(std::to_string(c.c_in) + " channels" + (relu ? " relu" : ""));
      // Weights of a trained layer's size: about 1 / sqrt(fan-in).
      auto w = random_values(static_cast<std::size_t>(c.c_out * c.c_in * 9), 7);
      // With 32 input channels the divisor is sqrt(288), about 17; with 256 it is sqrt(2304) = 48.
      // Outputs therefore stay of similar size as the channel count grows.
      for (float& v : w) v /= std::sqrt(static_cast<float>(c.c_in * 9));
      const auto b = random_values(static_cast<std::size_t>(c.c_out), 8);
      const auto in = random_values(static_cast<std::size_t>(c.c_in * c.h * c.w), 9);
      sr_bnns_filter* wino = create(c, relu, 1, w, b);
      // Same shape, weights and bias, but with the transform switched off, which gives the
      // reference for the comparison.
      sr_bnns_filter* plain = create_conv_filter(false, c.c_in, c.h, c.w, c.c_out, 3, 1, 1,
                                                 relu ? 1 : 0, 1, w.data(), b.data());
      ASSERT_NE(wino, nullptr);
      ASSERT_NE(plain, nullptr);
      // If this filter used the transform too, the comparison below would set Winograd against
      // itself and prove nothing.
      EXPECT_FALSE(is_winograd(plain)) << conv_filter_implementation(plain);
      // GTEST_SKIP and FAIL both return from the test at once, so the two filters have to be
      // destroyed first. Falling back to a direct filter is accepted only where the processor
      // lacks AVX-512.
      if (!is_winograd(wino)) {
        sr_bnns_conv_destroy(wino);
        sr_bnns_conv_destroy(plain);
        if (!cpu_features().avx512f) GTEST_SKIP() << "no Winograd convolution on this processor";
        FAIL() << "direct filter on AVX-512: " << conv_filter_implementation(wino);
      }
      const auto got = apply(wino, c, in), want = apply(plain, c, in);
      float largest = 0;
      for (float v : want) largest = std::max(largest, std::fabs(v));
      // An all-zero reference would make the relative bound 0 and the comparison meaningless.
      ASSERT_GT(largest, 0.0f);
      EXPECT_LE(max_diff(got, want), 2e-5f * largest);
      // The transform's rounding can leave small errors around zero, so this makes sure clamping
      // comes after it.
      if (relu) {
        EXPECT_GE(*std::min_element(got.begin(), got.end()), 0.0f);
      }
      sr_bnns_conv_destroy(wino);
      sr_bnns_conv_destroy(plain);
    }
  }
}

// Every thread runs its own filters of the trunk's shapes, all at once, as the embedder's
// workers do; each must give the values a lone run gives.
TEST(BnnsShim, FiltersRunOnSeveralThreadsAtOnce) {
  const std::vector<Conv> shapes{{1, 80, 50, 32, 3, 1, 1},    {32, 80, 50, 32, 3, 1, 1},
                                 {32, 80, 50, 64, 3, 2, 1},   {64, 40, 25, 64, 3, 1, 1},
                                 {128, 20, 13, 128, 3, 1, 1}, {256, 10, 7, 256, 3, 1, 1}};
  // One shape's weights, bias and input, with `want` holding what a single-threaded filter gives
  // while nothing else runs.
  struct Layer {
    std::vector<float> w, b, in, want;
  };
  std::vector<Layer> layers;
  for (const Conv& c : shapes) {
    Layer l{random_values(static_cast<std::size_t>(c.c_out * c.c_in * 9), 13),
            random_values(static_cast<std::size_t>(c.c_out), 14),
            random_values(static_cast<std::size_t>(c.c_in * c.h * c.w), 15),
            {}};
    sr_bnns_filter* alone = create(c, true, 1, l.w, l.b);
    EXPECT_NE(alone, nullptr);
    l.want = apply(alone, c, l.in);
    sr_bnns_conv_destroy(alone);
    layers.push_back(std::move(l));
  }
  // Made here and run there: a cached filter moves between threads.
  std::vector<std::vector<sr_bnns_filter*>> sets(3);
  // The three sets are built from the same weights, so one `want` per shape serves them all, while
  // no filter is shared between threads.
  for (auto& filters : sets) {
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      filters.push_back(create(shapes[i], true, 1, layers[i].w, layers[i].b));
    }
  }
  // One counter per thread, so no two threads write the same element and no lock is needed; the
  // totals are read only after the joins.
  std::vector<int> mismatches(3, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 3; ++t) {
    // `t` is captured by value because the loop goes on changing it; everything else is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::vector<sr_bnns_filter*>& filters = sets[t];
      int& bad = mismatches[t];
      for (int r = 0; r < 10; ++r) {
        for (std::size_t i = 0; i < shapes.size(); ++i) {
          // Compares exactly, without a tolerance: the same filter settings on the same input must
          // give identical floats. A filter that could not be made counts as a mismatch instead of
          // being run.
          if (!filters[i] || apply(filters[i], shapes[i], layers[i].in) != layers[i].want) ++bad;
        }
      }
      // Each thread destroys its own set, so filters are also released on a different thread from
      // the one that made them.
      for (sr_bnns_filter* f : filters) sr_bnns_conv_destroy(f);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(3, 0));
}

// Shapes the transform does not serve (a 3 × 3 stride-1 window with padding 2, which the
// library refuses) or is never asked for (stride 2) still give working direct filters.
TEST(BnnsShim, FiltersWinogradRefusesRunDirect) {
  for (const Conv& c : {Conv{32, 20, 50, 8, 3, 1, 2}, Conv{32, 40, 100, 64, 3, 2, 1}}) {
    SCOPED_TRACE("pad " + std::to_string(c.pad) + ", stride " + std::to_string(c.stride));
    const auto w = random_values(static_cast<std::size_t>(c.c_out * c.c_in * 9), 10);
    const auto b = random_values(static_cast<std::size_t>(c.c_out), 11);
    const auto in = random_values(static_cast<std::size_t>(c.c_in * c.h * c.w), 12);
    sr_bnns_filter* f = create(c, true, 1, w, b);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(is_winograd(f)) << conv_filter_implementation(f);
    // Each output adds 32 · 9 = 288 products, against 75 at most in the first test, so the bound
    // is ten times looser.
    EXPECT_LE(max_diff(apply(f, c, in), direct(c, in, w, b, true)), 1e-4f);
    sr_bnns_conv_destroy(f);
  }
}

TEST(BnnsShim, BatchAppliesEveryImageAtItsStride) {
  const Conv c{2, 5, 6, 3, 3, 1, 1};
  // 54 weights are 3 outputs × 2 inputs × 9 taps. Padding 1 keeps the 5 × 6 size, so an image is 2
  // · 30 = 60 floats in and 3 · 30 = 90 out.
  const auto w = random_values(54, 4), b = random_values(3, 5);
  const std::size_t in_len = 60, out_len = 90;
  // Strides larger than an image leave the gaps untouched.
  const auto in = random_values(3 * (in_len + 4), 6);
  // The −7 marks the gaps: any write past an image's 90 values would replace it.
  std::vector<float> out(3 * (out_len + 2), -7.0f);
  sr_bnns_filter* f = create(c, false, 0, w, b);
  ASSERT_NE(f, nullptr);
  // Strides count floats from the start of one image to the start of the next: 64 on the input
  // side and 92 on the output side.
  ASSERT_EQ(sr_bnns_conv_apply_n(f, 3, in.data(), in_len + 4, out.data(), out_len + 2), 0);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<float> image(in.begin() + i * (in_len + 4),
                                   in.begin() + i * (in_len + 4) + in_len);
    const std::vector<float> got(out.begin() + i * (out_len + 2),
                                 out.begin() + i * (out_len + 2) + out_len);
    EXPECT_LE(max_diff(got, direct(c, image, w, b, false)), 1e-5f);
    // Looks at the first of the two gap floats behind each image, at indices 90, 182 and 274.
    EXPECT_EQ(out[i * (out_len + 2) + out_len], -7.0f);
  }
  sr_bnns_conv_destroy(f);
}

// Each refused shape breaks one size rule while the rest stay valid, so a null result points to
// that rule. The last one would have (1 − 3) / 1 + 1 = −1 rows, unlike the stride-4 case above,
// whose division truncates to 0 and leaves one row.
TEST(BnnsShim, RefusesImpossibleSizesAndNullHandles) {
  const std::vector<float> w(2 * 2 * 9, 0.1f), b(2, 0.0f);
  EXPECT_EQ(create({2, 5, 5, 2, 3, 0, 1}, false, 1, w, b), nullptr);  // stride 0
  EXPECT_EQ(create({2, 5, 5, 2, 0, 1, 1}, false, 1, w, b), nullptr);  // kernel 0
  EXPECT_EQ(create({0, 5, 5, 2, 3, 1, 1}, false, 1, w, b), nullptr);  // no input channels
  EXPECT_EQ(create({2, 5, 5, 0, 3, 1, 1}, false, 1, w, b), nullptr);  // no output channels
  EXPECT_EQ(create({2, 1, 5, 2, 3, 1, 0}, false, 1, w, b), nullptr);  // (1 − 3) / 1 < 0
  float x = 0;
  EXPECT_EQ(sr_bnns_conv_apply(nullptr, &x, &x), -1);
  EXPECT_EQ(sr_bnns_conv_apply_n(nullptr, 1, &x, 1, &x, 1), -1);
  sr_bnns_conv_destroy(nullptr);
}

// Compiling returns null even for a folder that exists and leaves no file beside it; the other
// graph calls must cope with the null handles that follow.
TEST(BnnsShim, CompiledGraphsAreNotAvailable) {
  quorlen::testing::TempDir dir;
  const auto folder = dir / "resnet34_bnns.mlmodelc";
  quorlen::testing::write_text(folder / "model.mil", "program");
  EXPECT_EQ(sr_bnns_graph_compile(folder.c_str()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder.string() + ".bnnsgraph"));
  EXPECT_EQ(sr_bnns_graph_compile(nullptr), nullptr);
  EXPECT_EQ(sr_bnns_graph_compile(std::string(4090, 'a').c_str()), nullptr);
  EXPECT_EQ(sr_bnns_graph_context(nullptr), nullptr);
  sr_bnns_graph_context_free(nullptr);
  float in[80 * 8] = {}, out[256 * 10] = {};
  // A value no real width could have, so the check after the failed run shows that `width` was
  // left alone.
  int32_t width = -5;
  EXPECT_EQ(sr_bnns_graph_exec(nullptr, 8, in, out, &width), -1);
  EXPECT_EQ(width, -5);
}

}  // namespace
}  // namespace sentarill::kernels

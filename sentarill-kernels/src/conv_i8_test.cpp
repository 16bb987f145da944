#include "sentarill/kernels/conv_i8.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "conv_i8_internal.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/intra.h"
#include "testing/cpu_levels.h"

namespace sentarill::kernels {
namespace {

// Sets SENTARILL_CONV_THREADS while it lives.
class ScopedConvThreads {
 public:
  explicit ScopedConvThreads(const char* value) {
    if (const char* old = std::getenv("SENTARILL_CONV_THREADS")) old_ = old;
    if (value) {
      ::setenv("SENTARILL_CONV_THREADS", value, 1);
    } else {
      ::unsetenv("SENTARILL_CONV_THREADS");
    }
  }
  ~ScopedConvThreads() {
    if (old_) {
      ::setenv("SENTARILL_CONV_THREADS", old_->c_str(), 1);
    } else {
      ::unsetenv("SENTARILL_CONV_THREADS");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct Shape {
  std::size_t c_out, c_in, kernel, stride, pad, h, w;
};

// Random symmetric int8 weights with per-channel scales, a bias, and the input parameters;
// with `zero_channels`, channel 0 has no weights and no bias (its output is exactly 0) and
// channel 1 no weights and a negative bias.
ConvLayer random_layer(const Shape& s, std::uint32_t seed, bool zero_channels = false) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> w8(-127, 127);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  ConvLayer l;
  l.c_out = s.c_out;
  l.c_in = s.c_in;
  l.kernel = s.kernel;
  l.stride = s.stride;
  l.pad = s.pad;
  const std::size_t k = s.c_in * s.kernel * s.kernel;
  l.weights_i8.resize(s.c_out * k);
  for (auto& w : l.weights_i8) w = static_cast<std::int8_t>(w8(rng));
  l.weight_scales.resize(s.c_out);
  for (auto& v : l.weight_scales) v = 0.001f + 0.01f * unit(rng);
  l.bias.resize(s.c_out);
  for (auto& v : l.bias) v = unit(rng) - 0.5f;
  if (zero_channels) {
    std::fill_n(l.weights_i8.begin(), 2 * k, std::int8_t{0});
    l.bias[0] = 0.0f;
    l.bias[1] = -1.0f;
  }
  l.in_quant = ActQuant{0.05f, static_cast<std::int8_t>(static_cast<int>(seed % 11) - 5)};
  pack_conv_weights(l);
  return l;
}

std::vector<std::int8_t> random_input(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-128, 127);
  std::vector<std::int8_t> v(len);
  for (auto& x : v) x = static_cast<std::int8_t>(d(rng));
  return v;
}

// The exact sums, zero point outside the input.
std::vector<std::int32_t> reference_sums(const ConvLayer& l, const std::vector<std::int8_t>& in,
                                         std::size_t n, std::size_t h, std::size_t w) {
  const auto [ho, wo] = conv_output_size(l, h, w);
  const std::int32_t zp = l.in_quant->zero_point;
  const std::size_t s = std::max<std::size_t>(l.stride, 1), k = l.kernel;
  std::vector<std::int32_t> out(n * l.c_out * ho * wo);
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t o = 0; o < l.c_out; ++o) {
      for (std::size_t y = 0; y < ho; ++y) {
        for (std::size_t x = 0; x < wo; ++x) {
          std::int32_t acc = 0;
          for (std::size_t c = 0; c < l.c_in; ++c) {
            for (std::size_t i = 0; i < k; ++i) {
              for (std::size_t j = 0; j < k; ++j) {
                const std::ptrdiff_t iy =
                    static_cast<std::ptrdiff_t>(y * s + i) - static_cast<std::ptrdiff_t>(l.pad);
                const std::ptrdiff_t ix =
                    static_cast<std::ptrdiff_t>(x * s + j) - static_cast<std::ptrdiff_t>(l.pad);
                const bool inside = iy >= 0 && ix >= 0 && iy < static_cast<std::ptrdiff_t>(h) &&
                                    ix < static_cast<std::ptrdiff_t>(w);
                const std::int32_t q = inside ? in[((b * l.c_in + c) * h + iy) * w + ix] : zp;
                acc += std::int32_t{l.weights_i8[((o * l.c_in + c) * k + i) * k + j]} * q;
              }
            }
          }
          out[((b * l.c_out + o) * ho + y) * wo + x] = acc;
        }
      }
    }
  }
  return out;
}

// The two exact ways of taking the output step: a product and a sum, or one fused
// multiply-add (the 16-wide step).
std::pair<float, float> expected_values(const ConvLayer& l, std::size_t o, std::int32_t acc,
                                        bool relu) {
  float plain = static_cast<float>(acc) * l.out_scales[o];
  plain += l.folded_bias[o];
  float fused = std::fma(static_cast<float>(acc), l.out_scales[o], l.folded_bias[o]);
  if (relu) {
    plain = plain < 0.0f ? 0.0f : plain;
    fused = fused < 0.0f ? 0.0f : fused;
  }
  return {plain, fused};
}

struct Case {
  const char* kernel;
  Shape shape;
  std::size_t n;
  bool relu;
  bool epilogue;
  const char* threads;
  bool zero_channels;
};

std::string describe(const Case& c) {
  const Shape& s = c.shape;
  return std::string(c.kernel) + " c_out " + std::to_string(s.c_out) + " c_in " +
         std::to_string(s.c_in) + " " + std::to_string(s.h) + "x" + std::to_string(s.w) +
         (c.relu ? " relu" : "") + (c.epilogue ? " epilogue" : "") +
         (c.threads ? std::string(" T=") + c.threads : "");
}

struct Outputs {
  Tensor4 floats;
  std::vector<std::int8_t> bytes;  // the epilogue's
};

Outputs dispatch(const Case& c, const ConvLayer& l, const std::vector<std::int8_t>& in) {
  const Shape& s = c.shape;
  const auto [ho, wo] = conv_output_size(l, s.h, s.w);
  Outputs out;
  I8Epilogue epi;
  if (c.epilogue) {
    out.bytes.assign(c.n * s.c_out * ho * wo, 99);
    epi = I8Epilogue{true, out.bytes, 0.07f, -3.0f};
  } else {
    resize_tensor4(out.floats, c.n, s.c_out, ho, wo);
    std::fill(out.floats.data.begin(), out.floats.data.end(), std::nanf(""));
  }
  const ScopedConvThreads threads(c.threads);
  EXPECT_TRUE(conv2d_i8_dispatch(l, c.n, s.h, s.w, in, out.floats, c.relu, epi));
  return out;
}

// Runs the case and compares every value with the exact sums.
void run_case(const Case& c, std::uint32_t seed) {
  SCOPED_TRACE(describe(c));
  const Shape& s = c.shape;
  const ConvLayer l = random_layer(s, seed, c.zero_channels);
  const auto [ho, wo] = conv_output_size(l, s.h, s.w);
  const auto in = random_input(c.n * s.c_in * s.h * s.w, seed + 1);
  const auto sums = reference_sums(l, in, c.n, s.h, s.w);
  const std::size_t plane = ho * wo;
  const Outputs got = dispatch(c, l, in);
  const Tensor4& out = got.floats;
  const std::vector<std::int8_t>& bytes = got.bytes;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < sums.size() && bad < 5; ++i) {
    const std::size_t o = (i / plane) % s.c_out;
    const auto [plain, fused] = expected_values(l, o, sums[i], c.relu);
    if (c.epilogue) {
      const std::int8_t a = quantize_value(plain, 0.07f, -3), b = quantize_value(fused, 0.07f, -3);
      if (bytes[i] != a && bytes[i] != b) {
        ++bad;
        ADD_FAILURE() << "value " << i << ": " << int{bytes[i]} << ", expected " << int{a};
      }
    } else if (out.data[i] != plain && out.data[i] != fused) {
      ++bad;
      ADD_FAILURE() << "value " << i << " (channel " << o << "): " << out.data[i] << ", expected "
                    << plain;
    }
  }
  if (c.zero_channels && !c.epilogue) {
    for (std::size_t b = 0; b < c.n; ++b) {
      for (std::size_t o : {0u, 1u}) {
        for (std::size_t p = 0; p < plane; ++p) {
          ASSERT_EQ(out.data[(b * s.c_out + o) * plane + p], 0.0f);
        }
      }
    }
  }
}

// Input sizes that give the wanted output width for each kernel.
std::vector<Case> table() {
  std::vector<Case> cases;
  const std::size_t widths[] = {10, 16, 40, 47};
  for (std::size_t c_out : {30u, 130u}) {
    for (std::size_t c_in : {1u, 32u}) {  // K 9 and 288 for the 3 × 3 kernels
      for (std::size_t wo : widths) {
        const bool relu = wo % 2 == 0;
        cases.push_back({"3x3 s1", {c_out, c_in, 3, 1, 1, 3, wo}, 1, relu, false, nullptr, false});
        cases.push_back(
            {"3x3 s2", {c_out, c_in, 3, 2, 1, 6, 2 * wo}, 1, relu, false, nullptr, false});
        cases.push_back({"1x1 s1",
                         {c_out, c_in == 1 ? 9u : 288u, 1, 1, 0, 2, wo},
                         1,
                         relu,
                         false,
                         nullptr,
                         false});
        cases.push_back({"1x1 s2",
                         {c_out, c_in == 1 ? 9u : 288u, 1, 2, 0, 4, 2 * wo - 1},
                         1,
                         relu,
                         false,
                         nullptr,
                         false});
      }
      for (std::size_t wo : {10u, 47u}) {
        cases.push_back(
            {"3x3 s3", {c_out, c_in, 3, 3, 1, 8, 3 * wo - 2}, 1, true, false, nullptr, false});
      }
      cases.push_back(
          {"3x3 pad 0", {c_out, c_in, 3, 1, 0, 4, 12}, 1, false, false, nullptr, false});
      cases.push_back({"2x2 pad 0", {c_out, c_in, 2, 1, 0, 3, 11}, 1, true, false, nullptr, false});
    }
  }
  // Two images, the epilogue, outputs exactly 0 and ReLU'd negatives.
  cases.push_back({"3x3 s1", {30, 32, 3, 1, 1, 4, 47}, 2, true, true, nullptr, false});
  cases.push_back({"3x3 s2", {30, 32, 3, 2, 1, 8, 93}, 2, true, true, nullptr, false});
  cases.push_back({"3x3 s1", {30, 32, 3, 1, 1, 4, 40}, 2, true, false, nullptr, true});
  cases.push_back({"3x3 s1", {30, 32, 3, 1, 1, 4, 40}, 1, true, true, nullptr, true});
  // Above the split threshold (20,000,000 multiply-adds): channel jobs with and without
  // leftover channels, row bands, channel ranges at stride 2.
  cases.push_back({"3x3 s1", {256, 32, 3, 1, 1, 8, 47}, 1, false, false, "4", false});
  cases.push_back({"3x3 s1", {130, 32, 3, 1, 1, 14, 40}, 2, true, false, "3", false});
  cases.push_back({"3x3 s1", {30, 32, 3, 1, 1, 50, 47}, 1, true, false, "4", false});
  cases.push_back({"3x3 s1", {256, 32, 3, 1, 1, 8, 47}, 1, true, true, "4", false});
  cases.push_back({"3x3 s2", {256, 32, 3, 2, 1, 16, 94}, 1, false, false, "4", false});
  cases.push_back({"3x3 s2", {130, 32, 3, 2, 1, 28, 80}, 1, true, true, "2", false});
  return cases;
}

TEST(IntegerConv, QuadSchemeGivesTheExactSums) {
  if (!avx512_vnni_available()) GTEST_SKIP() << "no AVX-512 VNNI on this processor";
  std::uint32_t seed = 100;
  for (const Case& c : table()) run_case(c, seed++);
}

// The wide blocks (8 channels, 32 pixels) and the 4 × 16 ones share the output step, so every
// float and every epilogue byte must be the same bit for bit.
// The layer's outputs as the kernels give them and under the narrow 4 × 16 gathered blocks,
// bit for bit.
void expect_same_as_narrow_blocks(const Case& c, const ConvLayer& l,
                                  const std::vector<std::int8_t>& in) {
  const Outputs got = dispatch(c, l, in);
  Outputs narrow;
  {
    const ScopedNarrowQuadBlocks pinned;
    narrow = dispatch(c, l, in);
  }
  ASSERT_EQ(got.bytes, narrow.bytes);
  ASSERT_EQ(got.floats.data.size(), narrow.floats.data.size());
  EXPECT_EQ(std::memcmp(got.floats.data.data(), narrow.floats.data.data(),
                        got.floats.data.size() * sizeof(float)),
            0);
}

TEST(IntegerConv, WideBlocksMatchTheNarrowOnesBitForBit) {
  if (!avx512_vnni_available()) GTEST_SKIP() << "no AVX-512 VNNI on this processor";
  std::vector<Case> cases = table();
  // Stage shapes of the trunk: 64 and 256 channels (whole groups of eight), K up to 2304.
  cases.push_back({"3x3 s1", {64, 64, 3, 1, 1, 6, 100}, 1, true, true, nullptr, false});
  cases.push_back({"3x3 s1", {256, 256, 3, 1, 1, 4, 25}, 1, false, false, nullptr, false});
  cases.push_back({"3x3 s2", {256, 128, 3, 2, 1, 6, 50}, 1, true, false, nullptr, false});
  std::uint32_t seed = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    const ConvLayer l = random_layer(c.shape, seed, c.zero_channels);
    const auto in = random_input(c.n * c.shape.c_in * c.shape.h * c.shape.w, seed + 1);
    ++seed;
    expect_same_as_narrow_blocks(c, l, in);
  }
}

// The direct kernels (channel-quad planes, pixels counted over the padded width) against the
// gathered 4 × 16 blocks, bit for bit: steps of sixteen that cross row ends, rows narrower
// than a step, input channels that do not fill a group of four, output channels that do not
// fill a weight block of eight, several images, the epilogue and split work.
TEST(IntegerConv, DirectKernelsMatchTheGatheredBlocksBitForBit) {
  if (!avx512_vnni_available()) GTEST_SKIP() << "no AVX-512 VNNI on this processor";
  std::vector<Case> cases;
  struct Geometry {
    std::size_t c_out, c_in, h, w;
  };
  const Geometry geometries[] = {{8, 4, 3, 16},  {12, 3, 5, 17},  {20, 5, 2, 15},  {9, 6, 1, 1},
                                 {36, 7, 4, 25}, {64, 32, 3, 50}, {16, 1, 80, 20}, {40, 8, 6, 33}};
  for (const Geometry& g : geometries) {
    for (const bool epilogue : {false, true}) {
      cases.push_back(
          {"3x3 s1", {g.c_out, g.c_in, 3, 1, 1, g.h, g.w}, 2, epilogue, epilogue, nullptr, false});
      cases.push_back({"3x3 s2",
                       {g.c_out, g.c_in, 3, 2, 1, g.h, 2 * g.w + g.h % 2},
                       2,
                       !epilogue,
                       epilogue,
                       nullptr,
                       false});
    }
    cases.push_back(
        {"1x1 s2", {g.c_out, g.c_in, 1, 2, 0, g.h, 2 * g.w - 1}, 2, true, false, nullptr, false});
  }
  // Stride 0 counts as 1; the zero channels; above the split threshold with row bands,
  // channel jobs that cut a weight block, and channel ranges at stride 2.
  cases.push_back({"3x3 s0", {12, 5, 3, 0, 1, 4, 21}, 1, true, false, nullptr, false});
  cases.push_back({"3x3 s1", {30, 8, 3, 1, 1, 5, 19}, 1, true, false, nullptr, true});
  cases.push_back({"3x3 s1", {64, 64, 3, 1, 1, 40, 100}, 1, true, true, "3", false});
  cases.push_back({"3x3 s1", {132, 32, 3, 1, 1, 20, 50}, 1, false, false, "3", false});
  cases.push_back({"3x3 s2", {132, 64, 3, 2, 1, 41, 101}, 1, true, true, "2", false});
  std::uint32_t seed = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    const ConvLayer l = random_layer(c.shape, seed, c.zero_channels);
    ASSERT_FALSE(l.direct_weights.empty());
    const auto in = random_input(c.n * c.shape.c_in * c.shape.h * c.shape.w, seed + 1);
    ++seed;
    expect_same_as_narrow_blocks(c, l, in);
    run_case(c, seed - 1);
  }
}

// Without AVX-512 VNNI (at any level) neither the direct kernels nor the quad blocks run: every
// value comes from a row dot product and takes the output step as a product and a sum, which the
// fused step of the vector paths does not match everywhere.
TEST(IntegerConv, PortablePathTakesTheProductAndSumStep) {
  const Case c{"3x3 s1", {16, 32, 3, 1, 1, 6, 40}, 1, false, false, nullptr, false};
  const ConvLayer l = random_layer(c.shape, 77);
  const auto in = random_input(32 * 6 * 40, 78);
  const auto sums = reference_sums(l, in, 1, 6, 40);
  auto plain_everywhere = [&](const Outputs& out) {
    for (std::size_t i = 0; i < sums.size(); ++i) {
      if (out.floats.data[i] != expected_values(l, i / (6 * 40), sums[i], false).first) {
        return false;
      }
    }
    return true;
  };
  for_each_cpu_level(
      [&](CpuLevel) { EXPECT_EQ(plain_everywhere(dispatch(c, l, in)), !avx512_vnni_available()); });
}

// A NaN output quantises to the zero point on every path, as the scalar rule has it.
TEST(IntegerConv, ANanOutputQuantisesToTheZeroPoint) {
  const Case c{"3x3 s1", {8, 32, 3, 1, 1, 8, 20}, 1, false, true, "1", false};
  ConvLayer l = random_layer(c.shape, 77, false);
  l.out_scales[0] = std::nanf("");
  const auto in = random_input(32 * 8 * 20, 78);
  std::vector<Outputs> runs;
  runs.push_back(dispatch(c, l, in));
  {
    const ScopedNarrowQuadBlocks pinned;
    runs.push_back(dispatch(c, l, in));
  }
  {
    const ScopedCpuFeatureOverride portable(CpuFeatures{});
    runs.push_back(dispatch(c, l, in));
  }
  const std::size_t plane = 8 * 20;
  for (const Outputs& r : runs) {
    ASSERT_EQ(r.bytes.size(), 8 * plane);
    EXPECT_EQ(std::count(r.bytes.begin(), r.bytes.begin() + plane, std::int8_t{-3}), plane);
    EXPECT_EQ(r.bytes, runs.back().bytes);
  }
}

// Plain dot products at the portable level, 16-bit pair products at avx2 (the quad scheme
// where VNNI is present).
TEST(IntegerConv, RowDotSchemeGivesTheExactSums) {
  for_each_cpu_level([&](CpuLevel level) {
    if (level < CpuLevel::kAvx512) {
      ASSERT_FALSE(avx512_vnni_available());
    }
    std::uint32_t seed = 100;
    for (const Case& c : table()) run_case(c, seed++);
  });
}

TEST(IntegerConv, PackedRowsArePaddedToSixteen) {
  struct Pack {
    std::size_t c_out, c_in, kernel, row_len16;
  };
  for (const Pack& p : {Pack{6, 32, 3, 288}, Pack{4, 1, 3, 16}, Pack{3, 32, 1, 32}}) {
    const ConvLayer l = random_layer({p.c_out, p.c_in, p.kernel, 1, p.kernel / 2, 4, 4}, 7);
    const std::size_t k = p.c_in * p.kernel * p.kernel;
    EXPECT_EQ(l.row_len16, p.row_len16);
    ASSERT_EQ(l.packed_rows.size(), p.c_out * p.row_len16);
    ASSERT_EQ(l.row_sums.size(), p.c_out);
    for (std::size_t o = 0; o < p.c_out; ++o) {
      std::int32_t sum = 0;
      for (std::size_t j = 0; j < p.row_len16; ++j) {
        const std::int8_t v = l.packed_rows[o * p.row_len16 + j];
        EXPECT_EQ(v, j < k ? l.weights_i8[o * k + j] : 0);
        sum += v;
      }
      EXPECT_EQ(l.row_sums[o], sum);
    }
  }
}

TEST(IntegerConv, CornerSumsFiveTapsAtTheZeroPoint) {
  // One input channel of ones: the corner window holds four inside taps and five zero-point
  // taps.
  ConvLayer l;
  l.c_out = 1;
  l.c_in = 1;
  l.kernel = 3;
  l.pad = 1;
  l.weights_i8.assign(9, 1);
  l.weight_scales = {1.0f};
  l.bias = {0.0f};
  l.in_quant = ActQuant{1.0f, 7};
  pack_conv_weights(l);
  Tensor4 out;
  resize_tensor4(out, 1, 1, 4, 4);
  ASSERT_TRUE(conv2d_i8_dispatch(l, 1, 4, 4, std::vector<std::int8_t>(16, 1), out, false, {}));
  // out_scales 1, folded bias −7·9: the float value of a tap is q − 7.
  EXPECT_EQ(out.data[0], 4 * (1 - 7) + 5 * 0);
  EXPECT_EQ(out.data[5], 9 * (1 - 7));
}

TEST(IntegerConv, RefusesLayersItCannotServe) {
  ConvLayer empty;
  empty.c_out = 2;
  empty.kernel = 3;
  empty.pad = 1;
  Tensor4 out;
  resize_tensor4(out, 1, 2, 3, 3);
  std::fill(out.data.begin(), out.data.end(), 5.0f);
  EXPECT_FALSE(conv2d_i8_dispatch(empty, 1, 3, 3, {}, out, false, {}));  // K = 0
  ConvLayer l = random_layer({2, 4, 3, 1, 1, 3, 3}, 3);
  l.row_len16 = 16;  // shorter than K = 36
  EXPECT_FALSE(conv2d_i8_dispatch(l, 1, 3, 3, std::vector<std::int8_t>(36), out, false, {}));
  for (float v : out.data) EXPECT_EQ(v, 5.0f);
  // No images: nothing to compute, and the answer is true.
  EXPECT_TRUE(
      conv2d_i8_dispatch(random_layer({2, 4, 3, 1, 1, 3, 3}, 3), 0, 3, 3, {}, out, false, {}));
}

TEST(IntegerConv, TwoDispatchersAtOnceBothGetTheirOutputs) {
  // Both split their work; whichever finds the pool taken runs its jobs alone.
  const Case big{"3x3 s1", {256, 32, 3, 1, 1, 8, 47}, 1, false, false, "4", false};
  const ConvLayer l = random_layer(big.shape, 5);
  const auto in = random_input(32 * 8 * 47, 6);
  const auto sums = reference_sums(l, in, 1, 8, 47);
  const ScopedConvThreads threads("4");
  std::vector<Tensor4> outs(2);
  {
    std::vector<std::thread> ts;
    for (auto& out : outs) {
      ts.emplace_back([&] {
        resize_tensor4(out, 1, 256, 8, 47);
        for (int r = 0; r < 5; ++r) conv2d_i8_dispatch(l, 1, 8, 47, in, out, false, {});
      });
    }
    for (auto& t : ts) t.join();
  }
  for (const Tensor4& out : outs) {
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const auto [plain, fused] = expected_values(l, i / (8 * 47), sums[i], false);
      ASSERT_TRUE(out.data[i] == plain || out.data[i] == fused) << i;
    }
  }
}

TEST(ConvPool, SplitsChannelGroupsAndRowBands) {
  using Range = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(split_channel_groups(256, 0, 3), (Range{0, 88}));
  EXPECT_EQ(split_channel_groups(256, 1, 3), (Range{88, 172}));
  EXPECT_EQ(split_channel_groups(256, 2, 3), (Range{172, 256}));
  EXPECT_EQ(split_channel_groups(130, 0, 2), (Range{0, 64}));
  EXPECT_EQ(split_channel_groups(130, 1, 2), (Range{64, 130}));
  EXPECT_EQ(split_channel_groups(256, 3, 4), (Range{192, 256}));
  EXPECT_EQ(split_row_bands(5, 0, 4), (Range{0, 2}));
  EXPECT_EQ(split_row_bands(5, 1, 4), (Range{2, 4}));
  EXPECT_EQ(split_row_bands(5, 2, 4), (Range{4, 5}));
  EXPECT_EQ(split_row_bands(5, 3, 4), (Range{5, 5}));
}

TEST(ConvPool, RunsEveryJobOnce) {
  std::vector<std::atomic<int>> hits(37);
  conv_run_jobs(
      hits.size(),
      [](void* ctx, std::size_t i) {
        (*static_cast<std::vector<std::atomic<int>>*>(ctx))[i].fetch_add(1);
      },
      &hits);
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(ConvSettings, ThreadCountIsReadAtEachCall) {
  struct Setting {
    const char* text;
    std::size_t threads;
  };
  for (const Setting& s :
       {Setting{nullptr, 1}, Setting{"", 1}, Setting{"0", 1}, Setting{"-2", 1}, Setting{"abc", 1},
        Setting{"3x", 1}, Setting{"+3", 3}, Setting{"4", 4}, Setting{"++2", 1}}) {
    const ScopedConvThreads t(s.text);
    EXPECT_EQ(conv_threads_env(), s.threads) << (s.text ? s.text : "(unset)");
  }
}

TEST(ConvSettings, IntegerConvolutionFollowsTheProcessor) {
  EXPECT_EQ(i8_conv_enabled(), avx512_vnni_available());
  const ScopedCpuFeatureOverride portable(CpuFeatures{true, true, true, false});
  EXPECT_FALSE(i8_conv_enabled());
}

}  // namespace
}  // namespace sentarill::kernels

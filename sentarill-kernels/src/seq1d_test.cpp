/*
 * Checks the one-dimensional convolution, max-pool and instance-norm kernels in two ways.
 * Generated runs are compared with stored reference outputs, and random inputs are compared with
 * what the portable path gives for the same data. For the second kind the expected tensors are
 * computed first, inside a block that forces the portable level; for_each_cpu_level then repeats
 * the public calls at each level the process supports. Random data comes from fixed seeds, so a
 * failure can be repeated. The tolerances are absolute, so the random weights are scaled to keep
 * the sums near unit size.
 */
#include "sentarill/kernels/seq1d.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include "sentarill/kernels/cpu_features.h"
#include "seq1d_phase.h"
#include "testing/cpu_levels.h"
#include "testing/reference_data.h"

namespace sentarill::kernels {
namespace {

using testing::load_case;
using testing::max_abs_diff;

// Returns a copy, so the result may outlive the map. std::get throws when the tensor holds another
// element type, which fails the test before any values are compared.
std::vector<float> f32(const InitializerMap& map, const std::string& name) {
  return std::get<std::vector<float>>(map.at(name).data);
}

TEST(InstanceNorm1d, MatchesReference) {
  auto c = load_case("instnorm");
  Tensor3 x(2, 3, 17);
  x.data.assign(c.input.begin(), c.input.end());
  // Works in place: x is the input before this call and the result after it.
  instance_norm_1d(x, f32(c.weights, "scale"), f32(c.weights, "bias"));
  EXPECT_LT(max_abs_diff(std::vector<float>(x.data.begin(), x.data.end()), c.output),
            5e-5f);  // values up to about 6
}

// A constant row has zero variance, so its centred values are all 0, the scale drops out and
// exactly the bias must remain. A division by a zero deviation would show as NaN. Length 1 is the
// extreme case, where a row cannot vary at all.
TEST(InstanceNorm1d, ConstantRowsGiveTheBias) {
  for (std::size_t t : {1, 5}) {
    Tensor3 x(1, 2, t);
    for (std::size_t i = 0; i < t; ++i) {
      x.at(0, 0, i) = 3.25f;
      x.at(0, 1, i) = -7.0f;
    }
    instance_norm_1d(x, std::vector<float>{2.0f, 3.0f}, std::vector<float>{0.5f, -1.5f});
    for (std::size_t i = 0; i < t; ++i) {
      EXPECT_EQ(x.at(0, 0, i), 0.5f);
      EXPECT_EQ(x.at(0, 1, i), -1.5f);
    }
  }
}

struct ConvRun {
  std::string name;
  std::size_t n, c_in, t, c_out, k, stride;
  bool bias;
};

TEST(Conv1dForward, MatchesReferenceOnEveryPath) {
  // With L = (T − k) / stride + 1 these runs give 2096, 18 and 24 positions.
  const ConvRun runs[] = {
      {"conv_c1", 1, 1, 4200, 4, 9, 2, false},  // one input channel, two column chunks
      {"conv_k5", 2, 3, 40, 5, 5, 2, true},     // five taps
      {"conv_k7", 2, 3, 30, 4, 7, 1, true},     // direct loops
  };
  for (const ConvRun& r : runs) {
    SCOPED_TRACE(r.name);
    auto c = load_case(r.name);
    Tensor3 x(r.n, r.c_in, r.t);
    // Must come before assign, which resizes data to the input's length and would hide a mismatch
    // with n × c_in × t.
    ASSERT_EQ(c.input.size(), x.data.size());
    x.data.assign(c.input.begin(), c.input.end());
    // Declared outside the condition because the span passed below only views it; it has to live
    // until the convolution returns.
    std::vector<float> bias;
    if (r.bias) bias = f32(c.weights, "B");
    const Tensor3 y = conv1d_forward(
        x, f32(c.weights, "W"), r.bias ? std::optional<std::span<const float>>(bias) : std::nullopt,
        r.c_out, r.k, r.stride);
    // Compared apart from the values, since swapped axes would leave the element count unchanged.
    EXPECT_EQ((std::vector<std::size_t>{y.n, y.c, y.t}), c.output_dims);
    EXPECT_LT(max_abs_diff(std::vector<float>(y.data.begin(), y.data.end()), c.output), 1e-4f);
  }
}

TEST(Conv1dForward, PortablePathMatchesReference) {
  // On a vector level the test above runs the phase kernel for one input channel.
  const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
  auto c = load_case("conv_c1");
  Tensor3 x(1, 1, 4200);
  x.data.assign(c.input.begin(), c.input.end());
  const Tensor3 y = conv1d_forward(x, f32(c.weights, "W"), std::nullopt, 4, 9, 2);
  EXPECT_LT(max_abs_diff(std::vector<float>(y.data.begin(), y.data.end()), c.output), 1e-4f);
}

std::vector<float> values_of(const Tensor3& t) { return {t.data.begin(), t.data.end()}; }

std::vector<std::size_t> dims_of(const Tensor3& t) { return {t.n, t.c, t.t}; }

// Equal within `tol`, NaN where the other is NaN.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  // ASSERT leaves only this helper, so the calling test goes on. It also keeps the loop from
  // indexing past the end of the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // ASSERT_NEAR fails whenever either side is NaN, so expected NaNs need their own branch. A NaN
    // that was not expected still fails in the other one.
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << "at " << i;
    } else {
      ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
    }
  }
}

// Random filters, c_out × k, with deviation 1/√k: over unit-variance samples each sum then has
// variance about 1 whatever k is, and one absolute tolerance suits both 5 and 251 taps.
std::vector<float> bank_of(std::size_t c_out, std::size_t k, bool symmetric, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f / std::sqrt(static_cast<float>(k)));
  std::vector<float> w(c_out * k);
  for (float& v : w) v = d(rng);
  if (symmetric) {
    for (std::size_t o = 0; o < c_out; ++o) {
      // Copies the first half reversed onto the second, giving bit-equal pairs. For k = 5 tap 0
      // goes to 4 and tap 1 to 3; the middle tap 2 is its own mirror image and stays.
      for (std::size_t j = 0; j < k / 2; ++j) w[o * k + k - 1 - j] = w[o * k + j];
    }
  }
  return w;
}

struct PhaseCase {
  const char* name;
  std::size_t n, t, c_out, k, stride;
  bool symmetric;
  bool nan;  // a NaN sample in item 0
};

// The sizes aim at the edges of the kernel's blocks. The first case gives (16001 − 251) / 10 + 1 =
// 1576 positions, one more than 525 pooled windows use. The shortest input gives 3 positions and
// so one pooled value. The last gives 142 / 2 + 1 = 72 = 48 + 24 positions. Banks of 13, 5 and 9
// filters leave a remainder after groups of 8 or of 4.
const PhaseCase kPhaseCases[] = {
    {"sinc window, symmetric", 2, 16001, 80, 251, 10, true, false},
    {"sinc window, asymmetric", 1, 16001, 80, 251, 10, false, false},
    {"odd bank, even taps, symmetric", 2, 2000, 13, 10, 3, true, false},
    {"short, stride 1, asymmetric", 1, 60, 5, 7, 1, false, false},
    {"NaN sample, symmetric", 2, 5000, 9, 31, 4, true, true},
    {"shortest input", 1, 251 + 20, 8, 251, 10, true, false},
    {"positions end on a short block edge, stride 2", 1, 9 + 2 * 71, 5, 9, 2, false, false},
};

Tensor3 phase_input(const PhaseCase& c) {
  Tensor3 x(c.n, 1, c.t);
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (float& v : x.data) v = d(rng);
  // The index falls in item 0, so item 1 must stay free of NaN. With t = 5000, k = 31 and stride
  // 4, sample 2500 reaches positions 618 to 625: pooled windows 206 and 207 are all NaN, while
  // window 208 still has the number at position 626.
  if (c.nan) x.data[c.t / 2] = std::numeric_limits<float>::quiet_NaN();
  return x;
}

TEST(Conv1dPhases, AgreeWithTheColumnPath) {
  for (const PhaseCase& c : kPhaseCases) {
    SCOPED_TRACE(c.name);
    const Tensor3 x = phase_input(c);
    const std::vector<float> w = bank_of(c.c_out, c.k, c.symmetric, 3);
    // Confirms that each case has the symmetry its table row claims, and so that the detection
    // itself works on odd and even k.
    EXPECT_EQ(symmetric_bank(w, c.c_out, c.k), c.symmetric);
    std::vector<float> bias(c.c_out);
    // A different bias for each filter makes swapped output rows visible.
    for (std::size_t o = 0; o < c.c_out; ++o) bias[o] = 0.1f * static_cast<float>(o);
    Tensor3 plain_cols, abs_cols;
    {
      // The override lasts for this block only; the levels below must not run under it.
      const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
      conv1d_forward_into(x, w, std::span<const float>(bias), c.c_out, c.k, c.stride, plain_cols);
      // No bias here, because conv1d_abs_max_pool3_into takes none and its result is compared with
      // the pool of this tensor.
      conv1d_forward_into(x, w, std::nullopt, c.c_out, c.k, c.stride, abs_cols, true);
    }
    const Tensor3 pooled_cols = max_pool1d_k3(abs_cols);
    for_each_cpu_level([&](CpuLevel) {
      Tensor3 plain, pooled;
      conv1d_forward_into(x, w, std::span<const float>(bias), c.c_out, c.k, c.stride, plain);
      conv1d_abs_max_pool3_into(x, w, c.c_out, c.k, c.stride, pooled);
      EXPECT_EQ(dims_of(plain), dims_of(plain_cols));
      EXPECT_EQ(dims_of(pooled), dims_of(pooled_cols));
      expect_close(values_of(plain), values_of(plain_cols), 2e-5f);
      expect_close(values_of(pooled), values_of(pooled_cols), 2e-5f);
    });
  }
}

TEST(Conv1dPhases, OneMirroredTapOffKeepsTheFullSum) {
  std::vector<float> w = bank_of(16, 251, true, 5);
  // Tap 3 mirrors tap 247. Were the pair still added first and multiplied once, filter 9 would be
  // off by a quarter of a sample, far beyond the tolerance. One filter out of 16 has to be enough
  // to rule out the shortcut for the bank.
  w[9 * 251 + 3] += 0.25f;  // filter 9 no longer equals its mirror image
  ASSERT_FALSE(symmetric_bank(w, 16, 251));
  // phase_input reads just n, t and nan; the other values only fill the struct.
  const Tensor3 x = phase_input({"", 1, 4000, 16, 251, 10, false, false});
  Tensor3 pooled_cols;
  {
    const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
    conv1d_abs_max_pool3_into(x, w, 16, 251, 10, pooled_cols);
  }
  for_each_cpu_level([&](CpuLevel) {
    Tensor3 pooled;
    conv1d_abs_max_pool3_into(x, w, 16, 251, 10, pooled);
    expect_close(values_of(pooled), values_of(pooled_cols), 2e-5f);
  });
}

// Bit patterns, so that equal NaN values compare equal.
std::vector<std::uint32_t> bits_of(const Tensor3& t) {
  std::vector<std::uint32_t> bits;
  for (float v : t.data) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

struct ChannelCase {
  const char* name;
  std::size_t n, c_in, t, c_out, k;
  bool nan;  // a NaN sample in item 0, channel 1
};

// Each case has t − k + 1 positions: 52 − 4 = 48, 28 − 4 = 24 and 29 − 4 = 25 end on or just past
// a block. Filter counts of 60 and 6 fill groups of six, while 7, 13 and 9 leave one, one and
// three over.
const ChannelCase kChannelCases[] = {
    {"second block of the network", 2, 80, 5325, 60, 5, false},
    {"odd channels and filters", 1, 3, 100, 7, 5, false},
    {"seven taps, one filter", 2, 5, 97, 1, 7, false},
    {"one tap", 1, 2, 50, 6, 1, false},
    {"positions end on a block edge", 1, 2, 52, 6, 5, false},
    {"positions end on a short block edge", 1, 3, 28, 5, 5, false},
    {"one position past a short block", 2, 2, 29, 4, 5, false},
    {"three positions, one pooled value", 1, 4, 7, 13, 5, false},
    {"NaN sample", 2, 6, 500, 9, 3, true},
};

// The channel kernel against the portable paths (columns for five taps, direct loops
// otherwise), plain, absolute and pooled; the public entry points take the kernel.
TEST(Conv1dChannels, AgreeWithThePortablePaths) {
  for (const ChannelCase& c : kChannelCases) {
    SCOPED_TRACE(c.name);
    Tensor3 x(c.n, c.c_in, c.t);
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (float& v : x.data) v = d(rng);
    // For t = 500 and k = 3 this is sample 166, which reaches positions 164 to 166. Pooled windows
    // 54 and 55 each keep at least one number, so the plain output has NaN here but the pooled one
    // has none.
    if (c.nan) x.at(0, 1, c.t / 3) = std::numeric_limits<float>::quiet_NaN();
    // Each sum has c_in × k terms, so the deviation 1/√(c_in · k) keeps it near unit size even for
    // 80 channels.
    std::normal_distribution<float> wd(0.0f, 1.0f / std::sqrt(static_cast<float>(c.c_in * c.k)));
    std::vector<float> w(c.c_out * c.c_in * c.k), bias(c.c_out);
    for (float& v : w) v = wd(rng);
    for (float& v : bias) v = wd(rng);

    Tensor3 plain_want, absolute_want, pooled_want;
    {
      const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
      conv1d_forward_into(x, w, std::span<const float>(bias), c.c_out, c.k, 1, plain_want);
      conv1d_forward_into(x, w, std::span<const float>(bias), c.c_out, c.k, 1, absolute_want, true);
      conv1d_max_pool3_into(x, w, bias, c.c_out, c.k, pooled_want);
    }
    // Anchors the expected length to the formula, since the later comparisons are only relative:
    // 5321 positions give 1773 values, 3 give 1.
    EXPECT_EQ(pooled_want.t, (c.t - c.k + 1 - 3) / 3 + 1);
    for_each_cpu_level([&](CpuLevel level) {
      Tensor3 via_plain, via_absolute, via_pooled;
      conv1d_forward_into(x, w, std::span<const float>(bias), c.c_out, c.k, 1, via_plain);
      conv1d_forward_into(x, w, std::span<const float>(bias), c.c_out, c.k, 1, via_absolute, true);
      conv1d_max_pool3_into(x, w, bias, c.c_out, c.k, via_pooled);
      EXPECT_EQ(dims_of(via_plain), dims_of(plain_want));
      EXPECT_EQ(dims_of(via_pooled), dims_of(pooled_want));
      expect_close(values_of(via_plain), values_of(plain_want), 2e-5f);
      expect_close(values_of(via_absolute), values_of(absolute_want), 2e-5f);
      expect_close(values_of(via_pooled), values_of(pooled_want), 2e-5f);
      // Leaves the lambda for this level only. The direct calls below need vector instructions.
      if (level == CpuLevel::kPortable) return;
      Tensor3 plain, pooled;
      conv1d_channels(x, w, bias, c.c_out, c.k, false, false, plain);
      conv1d_channels(x, w, bias, c.c_out, c.k, false, true, pooled);
      // Bits rather than a tolerance: another path that adds in a different order would pass the
      // comparison above, but would hardly match in every bit.
      EXPECT_EQ(bits_of(via_plain), bits_of(plain));
      EXPECT_EQ(bits_of(via_pooled), bits_of(pooled));
    });
  }
}

TEST(Conv1dForward, AbsoluteOutputEqualsAbsOfPlainOutput) {
  // Three shapes, so that one channel, five taps and neither of the two are all covered. The tap
  // counts differ, which makes k enough to name the case in the trace.
  for (auto [c_in, k] : {std::pair<std::size_t, std::size_t>{1, 9}, {3, 5}, {2, 3}}) {
    SCOPED_TRACE(k);
    Tensor3 x(2, c_in, 3000);
    for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] = std::sin(0.37f * i);
    std::vector<float> w(4 * c_in * k);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(1.3f * i);
    const Tensor3 plain = conv1d_forward(x, w, std::nullopt, 4, k, 2);
    Tensor3 absolute;
    conv1d_forward_into(x, w, std::nullopt, 4, k, 2, absolute, true);
    ASSERT_EQ(absolute.data.size(), plain.data.size());
    for (std::size_t i = 0; i < plain.data.size(); ++i) {
      // Exact equality holds because taking the absolute value only clears the sign; the sums
      // before it must be the same.
      ASSERT_EQ(absolute.data[i], std::fabs(plain.data[i])) << i;
    }
  }
}

TEST(Conv1dForward, OutputLengths) {
  Tensor3 sinc(1, 1, 1251);
  std::vector<float> filters(80 * 251, 0.01f);
  // (1251 − 251) / 10 + 1 = 101.
  EXPECT_EQ(conv1d_forward(sinc, filters, std::nullopt, 80, 251, 10).t, 101u);
  Tensor3 five(1, 2, 5);
  std::vector<float> w(3 * 2 * 5, 1.0f);
  // The input is exactly as long as the filter, the shortest that gives a position.
  EXPECT_EQ(conv1d_forward(five, w, std::nullopt, 3, 5, 1).t, 1u);
}

TEST(MaxPool1dK3, MatchesReferenceAndIgnoresTheTail) {
  // Pooling has no weights, so no model file is read.
  auto c = load_case("maxpool", "x", "y", false);
  Tensor3 x(2, 3, 20);
  x.data.assign(c.input.begin(), c.input.end());
  const Tensor3 y = max_pool1d_k3(x);
  // Windows start at 0, 3, … 15; samples 18 and 19 fill no window and are dropped.
  EXPECT_EQ(y.t, 6u);
  // Exact, since a maximum copies one of its inputs without rounding.
  EXPECT_EQ(std::vector<float>(y.data.begin(), y.data.end()), c.output);
  EXPECT_EQ(max_pool1d_k3(Tensor3(1, 1, 5)).t, 1u);
  EXPECT_EQ(max_pool1d_k3(Tensor3(1, 1, 6)).t, 2u);
}

TEST(MaxPool1dK3, NanSurvivesOnlyAWindowOfNans) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor3 x(1, 1, 12);
  // NaN stands first, in the middle and last in the first three windows, because a comparison with
  // NaN can depend on operand order. The third window has only negative numbers, so treating NaN
  // as 0 would give 0 instead of −1.
  x.data = {nan, 1.0f, -2.0f, 3.0f, nan, 2.0f, -1.0f, -3.0f, nan, nan, nan, nan};
  const Tensor3 y = max_pool1d_k3(x);
  ASSERT_EQ(y.t, 4u);
  EXPECT_EQ(y.data[0], 1.0f);
  EXPECT_EQ(y.data[1], 3.0f);
  EXPECT_EQ(y.data[2], -1.0f);
  EXPECT_TRUE(std::isnan(y.data[3]));
}

}  // namespace
}  // namespace sentarill::kernels

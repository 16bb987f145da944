#include "sentarill/kernels/qlinear.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/segmentation_weights.h"
#include "testing/cpu_levels.h"
#include "testing/reference_data.h"

namespace sentarill::kernels {
namespace {

using testing::load_case;
using testing::max_abs_diff;

TEST(LinearForward, FloatMatchesReference) {
  auto c = load_case("linear_f32");
  auto layer = load_linear_layer(c.weights, "W", "bias", 12, 9);
  ASSERT_TRUE(layer) << layer.error().to_string();
  EXPECT_TRUE(layer->weights_i8.empty());
  EXPECT_LT(max_abs_diff(linear_forward(c.input, 2, 5, *layer), c.output), 1e-5f);
}

TEST(LinearForward, Int8MatchesReference) {
  // The reference rounds x / s before adding the zero point, this layer rounds x / s + z;
  // a tie can then land one step apart, which moves an output by at most about
  // s · |w − wz| · ws.
  for (const char* name : {"linear_i8_channel", "linear_i8_tensor"}) {
    SCOPED_TRACE(name);
    auto c = load_case(name);
    auto layer = load_linear_layer(c.weights, "W", "bias", 12, 9);
    ASSERT_TRUE(layer) << layer.error().to_string();
    ASSERT_FALSE(layer->weights_i8.empty());
    EXPECT_LT(max_abs_diff(linear_forward(c.input, 1, 6, *layer), c.output), 1e-4f);
  }
}

LinearLayer int8_identityish(std::size_t in) {
  LinearLayer l;
  l.in = in;
  l.out = 2;
  l.weights_i8.assign(2 * in, 1);
  l.weight_scales = {0.5f};
  l.bias = {0.25f, -0.75f};
  return l;
}

TEST(LinearForward, Int8ZeroGroupYieldsTheBias) {
  const LinearLayer l = int8_identityish(3);
  EXPECT_EQ(group_quant(std::vector<float>(6, 0.0f)).scale, 1.0f);
  EXPECT_EQ(group_quant(std::vector<float>(6, 0.0f)).zero_point, 0);
  EXPECT_EQ(linear_forward(std::vector<float>(6, 0.0f), 1, 2, l),
            (std::vector<float>{0.25f, -0.75f, 0.25f, -0.75f}));
}

TEST(LinearForward, Int8GroupRanges) {
  const GroupQuant positive = group_quant(std::vector<float>{0.0f, 1.0f, 2.55f});
  EXPECT_FLOAT_EQ(positive.scale, 0.01f);
  EXPECT_EQ(positive.zero_point, 0);
  const GroupQuant symmetric = group_quant(std::vector<float>{-1.0f, 0.5f, 1.0f});
  EXPECT_EQ(symmetric.scale, 2.0f / 255.0f);
  EXPECT_EQ(symmetric.zero_point, 127);
  // Ties go to even: 127.5 → 128 would be away from zero.
  EXPECT_EQ(quantize_u8(0.0f, GroupQuant{1.0f, 0}), 0);
  EXPECT_EQ(quantize_u8(2.5f, GroupQuant{1.0f, 0}), 2);
  EXPECT_EQ(quantize_u8(3.5f, GroupQuant{1.0f, 0}), 4);
  EXPECT_EQ(quantize_u8(300.0f, GroupQuant{1.0f, 0}), 255);
  EXPECT_EQ(quantize_u8(-5.0f, GroupQuant{1.0f, 3}), 0);
}

TEST(LinearForward, Int8PassesOverNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const GroupQuant q = group_quant(std::vector<float>{nan, -1.0f, 1.0f});
  EXPECT_EQ(q.scale, 2.0f / 255.0f);
  EXPECT_EQ(quantize_u8(nan, q), 0);
  // A NaN input quantises to 0, which stands for (0 − z) · s, not for zero.
  const LinearLayer l = int8_identityish(1);
  const GroupQuant g = group_quant(std::vector<float>{nan, -1.0f});
  EXPECT_EQ(g.zero_point, 255);
  const auto y = linear_forward(std::vector<float>{nan, -1.0f}, 1, 2, l);
  // The group spans [−1, 0]: s = 1/255, z = 255, so y = (0 − 255) · (1/255) · 0.5 + 0.25.
  EXPECT_FLOAT_EQ(y[0], -0.25f);
  EXPECT_TRUE(std::isfinite(y[2]));
}

TEST(LinearForward, Int8GroupsQuantiseOnTheirOwn) {
  const LinearLayer l = int8_identityish(1);
  // Group 1 holds a large value; group 0's result must not depend on it.
  const auto alone = linear_forward(std::vector<float>{0.3f, -0.2f}, 1, 2, l);
  const auto together = linear_forward(std::vector<float>{0.3f, -0.2f, 100.0f, 0.0f}, 2, 2, l);
  EXPECT_EQ(std::vector<float>(together.begin(), together.begin() + 4), alone);
}

struct Int8Shape {
  std::size_t in, out, groups, rows;
  enum { kPerOutput, kPerTensor, kNone } zero_points;
};

LinearLayer random_int8_layer(const Int8Shape& s, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(-128, 127);
  std::uniform_real_distribution<float> unit(0.5f, 1.5f);
  LinearLayer l;
  l.in = s.in;
  l.out = s.out;
  l.weights_i8.resize(s.in * s.out);
  for (auto& w : l.weights_i8) w = static_cast<std::int8_t>(byte(rng));
  l.weights_i8[0] = -128;
  l.weights_i8.back() = 127;
  const std::size_t params = s.zero_points == Int8Shape::kPerOutput ? s.out : 1;
  for (std::size_t j = 0; j < params; ++j) {
    l.weight_scales.push_back(0.01f * unit(rng));
    if (s.zero_points != Int8Shape::kNone)
      l.zero_points.push_back(static_cast<std::int8_t>(byte(rng)));
  }
  for (std::size_t j = 0; j < s.out; ++j) l.bias.push_back(unit(rng) - 1.0f);
  return l;
}

// The vector kernels (vpdpbusd with AVX-512 VNNI, 16-bit products with AVX2) against the
// portable loop, bit for bit, on layers that came packed and unpacked.
TEST(LinearForward, Int8VectorKernelsGiveThePortableValuesExactly) {
  const Int8Shape shapes[] = {
      {256, 128, 2, 37,
       Int8Shape::kPerOutput},  // the first layer's shape, rows in blocks of 4 and 1
      {128, 128, 1, 6, Int8Shape::kPerTensor},
      {128, 7, 3, 5, Int8Shape::kNone},  // seven outputs of sixteen lanes
      {12, 9, 1, 2, Int8Shape::kPerOutput},
      {5, 17, 2, 3, Int8Shape::kPerTensor},  // inputs padded to 8, outputs past one vector
      {1, 1, 1, 1, Int8Shape::kPerOutput},
      {300, 70, 1, 9, Int8Shape::kPerOutput},
      {19, 24, 1, 7, Int8Shape::kPerOutput},  // three vectors of 8 outputs, inputs past 16
  };
  std::mt19937 rng(17);
  std::normal_distribution<float> d(0.0f, 2.0f);
  for (const Int8Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message()
                 << s.in << "→" << s.out << " G " << s.groups << " R " << s.rows);
    const LinearLayer unpacked = random_int8_layer(s, rng);
    LinearLayer packed = unpacked;
    pack_linear_i8(packed);
    std::vector<float> x(s.groups * s.rows * s.in);
    for (float& v : x) v = d(rng);
    x[x.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    if (s.groups > 1) {
      for (std::size_t i = 0; i < s.rows * s.in; ++i) x[i] = std::fabs(x[i]);  // z = 0
    }
    std::vector<float> want;
    {
      const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
      want = linear_forward(x, s.groups, s.rows, unpacked);
    }
    for_each_cpu_level([&](CpuLevel) {
      EXPECT_EQ(linear_forward(x, s.groups, s.rows, packed), want);
      EXPECT_EQ(linear_forward(x, s.groups, s.rows, unpacked), want);
    });
  }
}

// The range of a group at every level: lengths around the vector widths, NaN anywhere, signed
// zeros, and infinite values.
TEST(LinearForward, Int8GroupRangeIsTheSameAtEveryLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 1.5f);
  std::vector<std::vector<float>> groups;
  for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 33, 256}) {
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    groups.push_back(v);
    v[n - 1] = nan;
    groups.push_back(v);
    v[0] = nan;
    groups.push_back(v);
  }
  groups.push_back({-0.0f, -0.0f, 0.0f});
  groups.push_back({nan, nan});
  groups.push_back({1.0f, inf, -2.0f, 3.0f, 0.5f, 0.25f, 0.0f, 7.0f, -inf});
  for (const std::vector<float>& g : groups) {
    SCOPED_TRACE(::testing::Message() << g.size() << " values");
    GroupQuant want;
    {
      const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
      want = group_quant(g);
    }
    for_each_cpu_level([&](CpuLevel) {
      const GroupQuant got = group_quant(g);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got.scale), std::bit_cast<std::uint32_t>(want.scale));
      EXPECT_EQ(got.zero_point, want.zero_point);
    });
  }
}

TEST(LinearForward, Int8LargestSumsStayExact) {
  // Every term at its extreme: (−128 − 127) · (255 − 0) over 256 inputs.
  LinearLayer l;
  l.in = 256;
  l.out = 3;
  l.weights_i8.assign(256 * 3, -128);
  l.zero_points = {127};
  l.weight_scales = {1.0f};
  l.bias = {0.0f, 0.0f, 0.0f};
  const std::vector<float> x(256, 2.55f);
  const GroupQuant q = group_quant(x);
  ASSERT_EQ(q.zero_point, 0);
  ASSERT_EQ(quantize_u8(2.55f, q), 255);
  const auto y = linear_forward(x, 1, 1, l);
  for (float v : y) EXPECT_EQ(v, static_cast<float>(256 * -255 * 255) * q.scale);
}

}  // namespace
}  // namespace sentarill::kernels

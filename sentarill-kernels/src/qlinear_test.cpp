#include "sentarill/kernels/qlinear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sentarill/kernels/segmentation_weights.h"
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

}  // namespace
}  // namespace sentarill::kernels

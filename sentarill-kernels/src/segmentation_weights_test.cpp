/*
 * Checks the segmentation loader against small ONNX files written to a temporary directory. Most
 * tests start from float_model(), a complete set of filler weights, then replace or remove a few
 * entries to steer the loader down one path. Successful loads are checked by element positions,
 * failures by the exact error text, which also pins the lookup order. Names and shapes in
 * float_model() have to stay in step with the loader's tables, or loading stops before the part
 * under test.
 */
#include "sentarill/kernels/segmentation_weights.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "testing/onnx_builder.h"

namespace sentarill::kernels {
namespace {

using testing::ModelBuilder;

// Every initializer of the network in float form.
ModelBuilder float_model() {
  ModelBuilder b;
  b.f32_filled("ortshared_1_1_1_1_token_110", {1});
  b.f32_filled("ortshared_1_1_1_0_token_107", {1});
  b.f32_filled("/sincnet/conv1d.0/Concat_2_output_0", {80, 1, 251});
  b.f32_filled("sincnet.norm1d.0.weight", {80}).f32_filled("sincnet.norm1d.0.bias", {80});
  b.f32_filled("sincnet.conv1d.1.weight", {60, 80, 5}).f32_filled("sincnet.conv1d.1.bias", {60});
  b.f32_filled("sincnet.norm1d.1.weight", {60}).f32_filled("sincnet.norm1d.1.bias", {60});
  b.f32_filled("sincnet.conv1d.2.weight", {60, 60, 5}).f32_filled("sincnet.conv1d.2.bias", {60});
  b.f32_filled("sincnet.norm1d.2.weight", {60}).f32_filled("sincnet.norm1d.2.bias", {60});
  // Each layer's names are consecutive numbers: the bias, then W, then R, so 783 covers 783 to
  // 785. The 512 rows are four gates of 128 units; the bias has 1024 because ONNX keeps separate
  // input and recurrent halves.
  const std::pair<int, std::int64_t> lstm[] = {{783, 60}, {826, 256}, {869, 256}, {912, 256}};
  for (auto [base, in] : lstm) {
    b.f32_filled("onnx::LSTM_" + std::to_string(base + 1), {2, 512, in});
    b.f32_filled("onnx::LSTM_" + std::to_string(base + 2), {2, 512, 128});
    b.f32_filled("onnx::LSTM_" + std::to_string(base), {2, 1024});
  }
  b.f32_filled("onnx::MatMul_915", {256, 128}).f32_filled("linear.0.bias", {128});
  b.f32_filled("onnx::MatMul_916", {128, 128}).f32_filled("linear.1.bias", {128});
  b.f32_filled("onnx::MatMul_917", {128, 7}).f32_filled("ortshared_1_1_7_0_token_109", {7});
  return b;
}

KernelResult<SegmentationWeights> load(const ModelBuilder& b) {
  // Outlives the load call, as the return value is built before locals are destroyed, so the file
  // is there while it is read.
  quorlen::testing::TempDir dir;
  b.write(dir / "seg.onnx");
  return load_segmentation_model(dir / "seg.onnx");
}

std::string load_error(const ModelBuilder& b) {
  auto r = load(b);
  return r ? "(loaded)" : r.error().to_string();
}

TEST(LoadSegmentationModel, LoadsFloatWeightsInKernelLayouts) {
  ModelBuilder b = float_model();
  std::vector<float> w(2 * 512 * 60), bias(2 * 1024);
  // Each value equals its own index, so a wrong position shows up as a wrong number; the largest,
  // 61439, is still exact in a float.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<float>(i);
  b.f32("onnx::LSTM_784", {2, 512, 60}, w).f32("onnx::LSTM_783", {2, 1024}, bias);
  auto r = load(b);
  ASSERT_TRUE(r) << r.error().to_string();
  const BiLstmLayer& l = r->lstm[0];
  EXPECT_EQ(l.input, 60u);
  EXPECT_EQ(l.hidden, 128u);
  // input weights (d, i, g) = W[d][g][i]
  EXPECT_EQ(l.input_weights[(1 * 60 + 7) * 512 + 300], w[(1 * 512 + 300) * 60 + 7]);
  // Direction 1, row 5: 1029 + 1541 = 2570.
  EXPECT_EQ(l.bias[512 + 5], bias[1024 + 5] + bias[1024 + 512 + 5]);
  EXPECT_EQ(r->lstm[3].input, 256u);
  for (const LinearLayer& lin : r->linear) {
    EXPECT_FALSE(lin.weights.empty());
    EXPECT_TRUE(lin.weights_i8.empty());
  }
  EXPECT_EQ(r->linear[2].out, 7u);
  EXPECT_EQ(r->sinc_filters.size(), 80u * 251u);
}

// load_bilstm_layer indexes W as [d][g][i] whatever the file holds, so the swapped shape has to be
// recognised and undone inside get_f32_initializer. As 60 and 512 differ, the shape alone tells
// the two apart.
TEST(LoadSegmentationModel, AcceptsTransposedLstmInputWeight) {
  ModelBuilder b = float_model();
  std::vector<float> w(2 * 512 * 60), wt(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 1000);
  for (std::size_t d = 0; d < 2; ++d)
    for (std::size_t g = 0; g < 512; ++g)
      for (std::size_t i = 0; i < 60; ++i) wt[(d * 60 + i) * 512 + g] = w[(d * 512 + g) * 60 + i];
  auto plain = load(ModelBuilder(b).f32("onnx::LSTM_784", {2, 512, 60}, w));
  auto swapped = load(ModelBuilder(b).f32("onnx::LSTM_784", {2, 60, 512}, wt));
  ASSERT_TRUE(plain && swapped);
  EXPECT_EQ(plain->lstm[0].input_weights, swapped->lstm[0].input_weights);
}

TEST(LoadSegmentationModel, LoadsInt8LinearLayers) {
  ModelBuilder b = float_model();
  b.remove("onnx::MatMul_915");
  std::vector<std::int8_t> q(256 * 128);
  // Cycles through -125 to 125. The period of 251 shares no factor with 256 or 128, so a missed
  // transpose is seen: q[1157], expected below, is 28, while q[1289] is -91.
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int8_t>(i % 251 - 125);
  std::vector<float> scales(128, 0.02f);
  b.i8("onnx::MatMul_915_quantized", {256, 128}, q).f32("onnx::MatMul_915_scale", {128}, scales);
  b.i8("onnx::MatMul_915_zero_point", {128}, std::vector<std::int8_t>(128, 3));
  auto r = load(b);
  ASSERT_TRUE(r) << r.error().to_string();
  const LinearLayer& l = r->linear[0];
  EXPECT_TRUE(l.weights.empty());
  ASSERT_EQ(l.weights_i8.size(), q.size());
  EXPECT_EQ(l.weights_i8[5 * 256 + 9], q[9 * 128 + 5]);  // stored out × in
  EXPECT_EQ(l.weight_scales, scales);
  EXPECT_EQ(l.zero_points, std::vector<std::int8_t>(128, 3));
  EXPECT_FALSE(r->linear[1].weights.empty());
}

TEST(LoadSegmentationModel, ReportsTheFirstMissingWeight) {
  struct Case {
    std::string name;
    std::vector<std::string> removed;
    std::string text;
  };
  // Where a case removes several weights, the one named comes first in load order: LSTM layers,
  // front end, linear layers, with a linear bias ahead of its weight. An absent weight is printed
  // with shape [].
  const Case cases[] = {
      {"recurrent weight before later ones",
       {"onnx::LSTM_785", "onnx::LSTM_913", "sincnet.conv1d.2.bias", "linear.1.bias"},
       "weight onnx::LSTM_785 missing or has shape [], expected [2, 512, 128]"},
      {"front end before linear layers",
       {"ortshared_1_1_1_1_token_110", "onnx::MatMul_917"},
       "weight ortshared_1_1_1_1_token_110 missing or has shape [], expected [1]"},
      {"linear bias before its weight",
       {"linear.1.bias", "onnx::MatMul_916"},
       "weight linear.1.bias missing or has shape [], expected [128]"},
      {"last linear weight",
       {"onnx::MatMul_917"},
       "weight onnx::MatMul_917 missing or has shape [], expected [128, 7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b = float_model();
    for (const auto& n : c.removed) b.remove(n);
    EXPECT_EQ(load_error(b), c.text);
  }
}

TEST(LoadSegmentationModel, Int8LinearWithoutScaleFailsInTheFloatLookup) {
  ModelBuilder b = float_model();
  b.remove("onnx::MatMul_916");
  // The scale is left out, so the 8-bit lookup fails and load_linear_layer drops that failure. The
  // text checked comes from the float lookup, which names the missing scale.
  b.i8("onnx::MatMul_916_quantized", {128, 128}, std::vector<std::int8_t>(128 * 128, 1));
  EXPECT_EQ(load_error(b), "weight onnx::MatMul_916_scale missing or has shape [], expected []");
}

TEST(LoadSegmentationModel, ReportsUnreadableFile) {
  // The read error passes through unchanged, before any weight is looked up.
  auto r = load_segmentation_model("/nonexistent/seg.onnx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "failed to read /nonexistent/seg.onnx: No such file or directory");
}

}  // namespace
}  // namespace sentarill::kernels

/*
 * Checks the stored weights of an embedding model in its quantised and float forms, and a recorded
 * output. One table of convolutions drives both weight tests: a row gives the shape, and its
 * position gives the initializer names. The quantised form must hold INT8 weights with activation
 * parameters, the float form plain weights under the same names. The last test runs no model
 * itself; it reads saved reference data and checks its shape and values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sentarill/kernels/onnx_init.h"
#include "testing/reference_data.h"

namespace sentarill::kernels {
namespace {

using testing::models_dir;

// The kernel is square, so one number serves for height and width. The bias has c_out elements and
// needs no field of its own.
struct ConvRow {
  std::size_t c_out, c_in, kernel;
  int input;  // number of the input tensor input.N, 0 for none
};

// The 36 convolutions of the trunk in the order they are consumed.
const ConvRow kRows[] = {
    {32, 1, 3, 0},      {32, 32, 3, 3},     {32, 32, 3, 11},    {32, 32, 3, 19},
    {32, 32, 3, 27},    {32, 32, 3, 35},    {32, 32, 3, 43},    {64, 32, 3, 51},
    {64, 64, 3, 59},    {64, 32, 1, 51},    {64, 64, 3, 71},    {64, 64, 3, 79},
    {64, 64, 3, 87},    {64, 64, 3, 95},    {64, 64, 3, 103},   {64, 64, 3, 111},
    {128, 64, 3, 119},  {128, 128, 3, 127}, {128, 64, 1, 119},  {128, 128, 3, 139},
    {128, 128, 3, 147}, {128, 128, 3, 155}, {128, 128, 3, 163}, {128, 128, 3, 171},
    {128, 128, 3, 179}, {128, 128, 3, 187}, {128, 128, 3, 195}, {128, 128, 3, 203},
    {128, 128, 3, 211}, {256, 128, 3, 219}, {256, 256, 3, 227}, {256, 128, 1, 219},
    {256, 256, 3, 239}, {256, 256, 3, 247}, {256, 256, 3, 255}, {256, 256, 3, 263},
};

// Rank-0 scale and an INT8 zero point, as activation parameters are stored.
void expect_activation_quant(const InitializerMap& map, const std::string& name) {
  SCOPED_TRACE(name);
  // An empty Shape asks for rank 0, a scalar, which still holds one element, so index 0 is valid
  // once the assertion has passed.
  auto scale = get_f32_initializer(map, name + "_scale", Shape{});
  ASSERT_TRUE(scale) << scale.error().to_string();
  EXPECT_GT((*scale)[0], 0.0f);
  auto zp = map.find(name + "_zero_point");
  ASSERT_NE(zp, map.end());
  EXPECT_TRUE(zp->second.dims.empty());
  EXPECT_TRUE(std::holds_alternative<std::vector<std::int8_t>>(zp->second.data));
}

TEST(EmbeddingTestModel, HoldsEveryWeightInItsStoredForm) {
  auto map = read_onnx_initializers(models_dir() / "embedding_qdq.onnx");
  ASSERT_TRUE(map) << map.error().to_string();
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const ConvRow& r = kRows[i];
    SCOPED_TRACE(i);
    // Names step by three per row: row 0 is Conv_367 with bias 368, row 35 is Conv_472 with bias
    // 473. Moving or inserting a row therefore shifts every name after it.
    const std::string weight = "onnx::Conv_" + std::to_string(367 + 3 * i);
    const std::string bias = "onnx::Conv_" + std::to_string(368 + 3 * i);
    auto q = get_i8_initializer(*map, weight, Shape{r.c_out, r.c_in, r.kernel, r.kernel});
    ASSERT_TRUE(q) << q.error().to_string();
    // Weights are quantised per output channel, so there is one scale for each.
    EXPECT_EQ(q->scales.size(), r.c_out);
    EXPECT_EQ(q->zero_points, std::vector<std::int8_t>(r.c_out, 0));  // symmetric weights
    EXPECT_TRUE(get_f32_initializer(*map, bias, Shape{r.c_out}));
    // Rows may share an input: rows 7 and 9 both name input.51, the second being a 1x1
    // convolution. Only the first row has 0 and skips this check.
    if (r.input != 0) expect_activation_quant(*map, "input." + std::to_string(r.input));
  }
  EXPECT_TRUE(get_f32_initializer(*map, "model.seg_1.weight", Shape{256, 5120}));
  EXPECT_TRUE(get_f32_initializer(*map, "model.seg_1.bias", Shape{256}));
  EXPECT_TRUE(get_f32_initializer(*map, "mean_vec", Shape{256}));
  for (const char* name :
       {"onnx::Gemm_363", "onnx::Concat_361", "onnx::Concat_362", "onnx::Sub_364", "onnx::Mul_350",
        "onnx::Mul_352", "onnx::Mul_353", "onnx::Add_357", "onnx::Add_358"}) {
    expect_activation_quant(*map, name);
  }
}

TEST(EmbeddingTestModel, FloatFormHoldsThePlainWeights) {
  auto map = read_onnx_initializers(models_dir() / "embedding_f32.onnx");
  ASSERT_TRUE(map) << map.error().to_string();
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const ConvRow& r = kRows[i];
    SCOPED_TRACE(i);
    const std::string weight = "onnx::Conv_" + std::to_string(367 + 3 * i);
    // The INT8 read must fail for the same name and shape that the float read accepts next, so the
    // failure is due to the storage form.
    EXPECT_FALSE(get_i8_initializer(*map, weight, Shape{r.c_out, r.c_in, r.kernel, r.kernel}));
    EXPECT_TRUE(get_f32_initializer(*map, weight, Shape{r.c_out, r.c_in, r.kernel, r.kernel}));
    if (r.input != 0) {
      EXPECT_FALSE(map->contains("input." + std::to_string(r.input) + "_scale"));
    }
  }
}

TEST(EmbeddingTestModel, RunsInTheReferenceRuntime) {
  EXPECT_EQ(testing::read_shape("emb_qdq_t200.embs.shape"), (std::vector<std::size_t>{2, 256}));
  const auto embs = testing::read_f32("emb_qdq_t200.embs.f32");
  // Two embeddings of 256 values lie one after the other, so embs[256 + i] is the second one's
  // value i.
  ASSERT_EQ(embs.size(), 512u);
  bool differ = false;
  for (std::size_t i = 0; i < 256; ++i) {
    // The finite check must come before the comparison: NaN is unequal even to itself and would
    // set differ for two broken outputs.
    ASSERT_TRUE(std::isfinite(embs[i]) && std::isfinite(embs[256 + i]));
    differ = differ || embs[i] != embs[256 + i];
  }
  EXPECT_TRUE(differ) << "two different inputs gave the same embedding";
}

}  // namespace
}  // namespace sentarill::kernels

/*
 * Tests the loader on small variations of one synthetic model, built from the same table that the
 * loader walks. A test copies that model, changes a few initializers, writes it to a temporary
 * folder and loads it, then checks the layers or the exact error text. Two generated model files
 * cover the fully quantised and the plain float form. The last tests cover the search for a
 * compiled graph folder, steered by an environment variable, and loading when such a folder holds
 * no usable graph.
 */
#include "sentarill/kernels/embedding_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "common/testing/temp_dir.h"
#include "sentarill/kernels/resnet_graph.h"
#include "testing/onnx_builder.h"
#include "testing/reference_data.h"

namespace sentarill::kernels {
namespace {

using testing::ModelBuilder;

std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

const char* const kActivationNames[] = {"onnx::Gemm_363", "onnx::Concat_361", "onnx::Concat_362",
                                        "onnx::Sub_364",  "onnx::Mul_350",    "onnx::Mul_352",
                                        "onnx::Mul_353",  "onnx::Add_357",    "onnx::Add_358"};

void activation(ModelBuilder& b, const std::string& name, float scale, std::int8_t zero_point) {
  b.f32(name + "_scale", {}, {scale}).i8(name + "_zero_point", {}, {zero_point});
}

// Every initializer the loader reads: int8 convolution weights with per-channel scales,
// float biases, the head, and the activation parameters.
const ModelBuilder& full_model() {
  // Built once and shared as const; load_variant changes a copy, so one variant cannot leak into
  // the next.
  static const ModelBuilder b = [] {
    ModelBuilder b;
    for (const ResnetConvRow& r : kResnet34ConvTable) {
      const std::size_t k = r.c_in * r.kernel * r.kernel;
      std::vector<std::int8_t> q(r.c_out * k);
      // Cycles through −3 to 3, so neighbouring weights differ and an index that is off by one
      // shows.
      for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int8_t>(i % 7) - 3;
      std::vector<float> scales(r.c_out), bias(r.c_out);
      for (std::size_t o = 0; o < r.c_out; ++o) {
        // The scales repeat 0.01, 0.02, 0.03 over the channels, so channel 1 has 0.02, the figure
        // used in the checks below.
        scales[o] = 0.01f * static_cast<float>(1 + o % 3);
        bias[o] = 0.001f * static_cast<float>(o);
      }
      const std::string w = r.weight;
      b.i8(w + "_quantized", {i64(r.c_out), i64(r.c_in), i64(r.kernel), i64(r.kernel)}, q)
          .f32(w + "_scale", {i64(r.c_out)}, scales)
          .i8(w + "_zero_point", {i64(r.c_out)}, std::vector<std::int8_t>(r.c_out, 0))
          .f32(r.bias, {i64(r.c_out)}, bias);
      // The stem has no input name and gets no activation parameters, which is why the checks
      // treat layer 0 apart.
      if (r.input) activation(b, r.input, 0.05f, -128);
    }
    b.f32_filled("model.seg_1.weight", {256, 5120})
        .f32_filled("model.seg_1.bias", {256})
        .f32_filled("mean_vec", {256});
    for (const char* name : kActivationNames) activation(b, name, 0.02f, -128);
    return b;
  }();
  return b;
}

KernelResult<EmbeddingModel> load_variant(const std::function<void(ModelBuilder&)>& change) {
  quorlen::testing::TempDir dir;
  ModelBuilder b = full_model();
  change(b);
  b.write(dir / "embedding.onnx");
  return load_embedding_model(dir / "embedding.onnx");
}

// Walks the model in the table's row order, so entry i belongs to row i. The pointers reach into m
// and are good only while it lives and its stages are not changed.
std::vector<const ConvLayer*> layers_in_order(const EmbeddingModel& m) {
  std::vector<const ConvLayer*> out{&m.stem};
  for (const auto& stage : m.stages) {
    for (const auto& block : stage) {
      out.push_back(&block.conv1);
      out.push_back(&block.conv2);
      if (block.shortcut) out.push_back(&*block.shortcut);
    }
  }
  return out;
}

TEST(EmbeddingLoader, BuildsTheTrunkFromTheTable) {
  auto m = load_variant([](ModelBuilder&) {});
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->stages[0].size(), 3u);
  EXPECT_EQ(m->stages[1].size(), 4u);
  EXPECT_EQ(m->stages[2].size(), 6u);
  EXPECT_EQ(m->stages[3].size(), 3u);
  for (std::size_t s = 0; s < 4; ++s) {
    for (std::size_t b = 0; b < m->stages[s].size(); ++b) {
      EXPECT_EQ(m->stages[s][b].shortcut.has_value(), s > 0 && b == 0) << s << " " << b;
    }
  }
  const auto layers = layers_in_order(*m);
  // One stem, two convolutions in each of 16 blocks and three shortcuts.
  ASSERT_EQ(layers.size(), 36u);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    SCOPED_TRACE(i);
    const ResnetConvRow& r = kResnet34ConvTable[i];
    const ConvLayer& l = *layers[i];
    EXPECT_EQ(l.c_out, r.c_out);
    EXPECT_EQ(l.c_in, r.c_in);
    EXPECT_EQ(l.kernel, r.kernel);
    EXPECT_EQ(l.stride, r.stride);
    EXPECT_EQ(l.pad, r.kernel == 3 ? 1u : 0u);
    const std::size_t k = r.c_in * r.kernel * r.kernel;
    ASSERT_EQ(l.weights_i8.size(), r.c_out * k);
    // Rows are padded up to a multiple of 16: the stem's 9 weights take 16 places, while 32 × 3 ×
    // 3 = 288 fit exactly.
    EXPECT_EQ(l.row_len16, (k + 15) / 16 * 16);
    EXPECT_EQ(l.packed_rows.size(), r.c_out * l.row_len16);
    // Index k + 1 is the second weight of channel 1, so using channel 0's scale would show. With k
    // = 288, index 289 leaves 2 when divided by 7, so the stored value is −1 and the weight −0.02.
    EXPECT_FLOAT_EQ(l.weights[k + 1], static_cast<float>(l.weights_i8[k + 1]) * 0.02f);
    EXPECT_EQ(l.in_quant.has_value(), i > 0);
    // Output scales need an input scale, so the stem has none although its weights are int8.
    EXPECT_EQ(l.out_scales.size(), i > 0 ? r.c_out : 0u);
    if (i > 0) {
      EXPECT_EQ(l.in_quant->scale, 0.05f);
      EXPECT_EQ(l.in_quant->zero_point, -128);
      EXPECT_FLOAT_EQ(l.out_scales[1], 0.02f * 0.05f);
    }
  }
  EXPECT_EQ(m->seg1_weight.size(), 256u * 5120);
  ASSERT_TRUE(m->pool_quant);
  EXPECT_EQ(m->pool_quant->epsilon.scale, 0.02f);
  EXPECT_TRUE(m->gemm_quant && m->means_quant && m->stds_quant && m->head_quant);
  EXPECT_FALSE(m->graph_only);
}

TEST(EmbeddingLoader, ReadsTheVariantsItMeets) {
  // Biases stored as INT32 with a scale are dequantised.
  auto int_bias = load_variant([](ModelBuilder& b) {
    std::vector<std::int32_t> q(32);
    for (int o = 0; o < 32; ++o) q[o] = o - 10;
    b.remove("onnx::Conv_368")
        .i32("onnx::Conv_368_quantized", {32}, q)
        .f32("onnx::Conv_368_scale", {}, {0.5f});
  });
  ASSERT_TRUE(int_bias) << int_bias.error().to_string();
  // The stored value is 3 − 10 = −7, and −7 × 0.5 = −3.5.
  EXPECT_EQ(int_bias->stem.bias[3], -3.5f);

  // Four of the five pooling parameters: no quantised pooling; the rest stays.
  auto four = load_variant([](ModelBuilder& b) { b.remove("onnx::Add_358_scale"); });
  ASSERT_TRUE(four) << four.error().to_string();
  EXPECT_FALSE(four->pool_quant);
  EXPECT_TRUE(four->gemm_quant && four->head_quant);

  // A plain float weight makes a float layer that still reads a quantised input.
  auto plain = load_variant([](ModelBuilder& b) {
    // The quantised entries go first, because the loader would otherwise take them before looking
    // at the plain name.
    b.remove("onnx::Conv_370_quantized")
        .remove("onnx::Conv_370_scale")
        .remove("onnx::Conv_370_zero_point")
        .f32_filled("onnx::Conv_370", {32, 32, 3, 3});
  });
  ASSERT_TRUE(plain) << plain.error().to_string();
  const ConvLayer& f = plain->stages[0][0].conv1;
  EXPECT_TRUE(f.weights_i8.empty() && f.packed_rows.empty() && f.out_scales.empty());
  EXPECT_EQ(f.weights.size(), 32u * 32 * 9);
  EXPECT_FLOAT_EQ(f.weights[2], 0.002f);
  EXPECT_TRUE(f.in_quant);
  // The next layer is still int8: the choice is made for each layer, not for the file.
  EXPECT_FALSE(plain->stages[0][0].conv2.packed_rows.empty());

  // One stored weight scale holds for every channel.
  auto per_tensor =
      load_variant([](ModelBuilder& b) { b.f32("onnx::Conv_373_scale", {}, {0.25f}); });
  ASSERT_TRUE(per_tensor) << per_tensor.error().to_string();
  const ConvLayer& t = per_tensor->stages[0][0].conv2;
  EXPECT_EQ(t.weight_scales, std::vector<float>(32, 0.25f));
  // Looks at the last of the 32 channels, which the single scale must reach as well. Index 8933
  // leaves 1 when divided by 7, so the stored value is −2 and the weight −0.5.
  EXPECT_FLOAT_EQ(t.weights[31 * 288 + 5], static_cast<float>(t.weights_i8[31 * 288 + 5]) * 0.25f);
  EXPECT_FLOAT_EQ(t.out_scales[31], 0.25f * 0.05f);

  // Activation zero points: the low byte of an INT32, −128 for a float one, none without.
  auto zero_points = load_variant([](ModelBuilder& b) {
    // These three names feed, in turn, conv1 and conv2 of the first block and conv1 of the second,
    // which is where the results are read. 0x1FF has the low byte 0xFF, or −1.
    b.remove("input.3_zero_point").i32("input.3_zero_point", {}, {0x1FF});
    b.remove("input.11_zero_point").f32("input.11_zero_point", {}, {7.0f});
    b.remove("input.19_zero_point");
  });
  ASSERT_TRUE(zero_points) << zero_points.error().to_string();
  EXPECT_EQ(zero_points->stages[0][0].conv1.in_quant->zero_point, -1);
  EXPECT_EQ(zero_points->stages[0][0].conv2.in_quant->zero_point, -128);
  EXPECT_FALSE(zero_points->stages[0][1].conv1.in_quant);
  // The weights are still int8, but without input parameters there is nothing to make output
  // scales from.
  EXPECT_TRUE(zero_points->stages[0][1].conv1.out_scales.empty());
}

TEST(EmbeddingLoader, RefusesBrokenFiles) {
  struct Broken {
    const char* what;
    std::function<void(ModelBuilder&)> change;
    const char* text;
  };
  // The texts are compared whole, so rewording a loader message means changing it here too. An
  // initializer that is absent is reported with the shape [].
  const Broken cases[] = {
      {"no head bias", [](ModelBuilder& b) { b.remove("model.seg_1.bias"); },
       "weight model.seg_1.bias missing or has shape [], expected [256]"},
      {"float _quantized weight",
       [](ModelBuilder& b) {
         // The int8 read turns the float tensor down, and the error comes from the fallback to
         // float weights.
         b.remove("onnx::Conv_370_quantized")
             .f32_filled("onnx::Conv_370_quantized", {32, 32, 3, 3});
       },
       "not a usable sentarill kernel model: onnx::Conv_370_quantized is float, not quantized"},
      {"no stem bias", [](ModelBuilder& b) { b.remove("onnx::Conv_368"); },
       "weight onnx::Conv_368 missing or has shape [], expected [32]"},
      {"ill-shaped weight",
       [](ModelBuilder& b) {
         // 1 × 9 holds as many values as 3 × 3, so a check of the element count alone would let it
         // through.
         b.remove("onnx::Conv_472_quantized").f32_filled("onnx::Conv_472", {256, 256, 1, 9});
       },
       "weight onnx::Conv_472 missing or has shape [256, 256, 1, 9], expected [256, 256, 3, 3]"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = load_variant(c.change);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), c.text);
  }
  auto missing = load_embedding_model("/nonexistent/embedding.onnx");
  ASSERT_FALSE(missing);
  // A file that cannot be read is an Io error, which callers can tell apart from a bad model.
  EXPECT_TRUE(std::holds_alternative<KernelError::Io>(missing.error().value()));
}

TEST(EmbeddingLoader, ReadsBothGeneratedForms) {
  auto q = load_embedding_model(testing::models_dir() / "embedding_qdq.onnx");
  ASSERT_TRUE(q) << q.error().to_string();
  // Packed rows are made only for int8 weights, so this shows that no layer fell back to float.
  for (const ConvLayer* l : layers_in_order(*q)) EXPECT_FALSE(l->packed_rows.empty());
  EXPECT_TRUE(q->pool_quant && q->gemm_quant && q->head_quant);
  auto f = load_embedding_model(testing::models_dir() / "embedding_f32.onnx");
  ASSERT_TRUE(f) << f.error().to_string();
  for (const ConvLayer* l : layers_in_order(*f)) {
    EXPECT_TRUE(l->weights_i8.empty());
    EXPECT_FALSE(l->in_quant);
  }
  EXPECT_FALSE(f->pool_quant || f->gemm_quant || f->means_quant || f->stds_quant || f->head_quant);
}

// Sets or clears SENTARILL_RESNET_MLMODELC while it lives.
class ScopedMlmodelc {
 public:
  explicit ScopedMlmodelc(const std::filesystem::path* p) {
    if (p) {
      ::setenv("SENTARILL_RESNET_MLMODELC", p->c_str(), 1);
    } else {
      ::unsetenv("SENTARILL_RESNET_MLMODELC");
    }
  }
  // Leaves the variable unset whatever it held before, so the searches that follow start without a
  // setting.
  ~ScopedMlmodelc() { ::unsetenv("SENTARILL_RESNET_MLMODELC"); }
};

TEST(CompiledGraph, FindsCompiledFolders) {
  quorlen::testing::TempDir dir;
  const auto model = dir / "models" / "embedding.onnx";
  quorlen::testing::write_text(model, "");
  {
    // Runs before the sibling folder is made, so there is nothing to find yet.
    const ScopedMlmodelc none(nullptr);
    EXPECT_EQ(find_resnet_mlmodelc(model), std::nullopt);
  }
  const auto sibling = dir / "models" / "resnet34_bnns.mlmodelc";
  quorlen::testing::write_text(sibling / "model.mil", "program");
  const auto only_data = dir / "elsewhere";
  // Either file marks a compiled folder: this one has coremldata.bin and no model.mil.
  quorlen::testing::write_text(only_data / "coremldata.bin", "data");
  const auto parent = dir / "parent";
  quorlen::testing::write_text(parent / "resnet34_bnns.mlmodelc" / "model.mil", "program");
  const auto empty = dir / "empty";
  std::filesystem::create_directories(empty);
  struct Search {
    const std::filesystem::path* setting;
    std::filesystem::path found;
  };
  // In order: no setting finds the folder beside the model; a setting may name the compiled folder
  // itself or a parent that holds it; a setting that leads nowhere falls back to the sibling.
  for (const Search& s :
       {Search{nullptr, sibling}, Search{&only_data, only_data},
        Search{&parent, parent / "resnet34_bnns.mlmodelc"}, Search{&empty, sibling}}) {
    const ScopedMlmodelc setting(s.setting);
    EXPECT_EQ(find_resnet_mlmodelc(model), s.found) << (s.setting ? s.setting->string() : "");
  }
  EXPECT_FALSE(is_compiled_model_dir(empty));
  // A folder named model.mil is not a compiled model.
  std::filesystem::create_directories(empty / "model.mil");
  EXPECT_FALSE(is_compiled_model_dir(empty));
}

TEST(CompiledGraph, AFolderBesideTheModelStillLoadsTheLayers) {
  quorlen::testing::TempDir dir;
  // Written directly instead of through load_variant, because the compiled folder must lie beside
  // the model file.
  full_model().write(dir / "embedding.onnx");
  const auto folder = dir / "resnet34_bnns.mlmodelc";
  // The text is no real program, so the folder passes the search but yields no usable graph.
  quorlen::testing::write_text(folder / "model.mil", "program");
  auto m = load_embedding_model(dir / "embedding.onnx");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_FALSE(m->graph_only);
  EXPECT_FALSE(resnet_graph_available());
  // Weights are present, so the loader took the normal path and not the graph-only one, which
  // leaves them empty.
  EXPECT_FALSE(m->stem.weights.empty());
  // The failed attempt must not leave a graph file beside the folder.
  EXPECT_FALSE(std::filesystem::exists(folder.string() + ".bnnsgraph"));
  Tensor4 x;
  resize_tensor4(x, 1, 1, 80, 16);
  auto run = run_resnet_graph(dir / "embedding.onnx", x, 16);
  // Two answers in one: the result itself says that there was no error, and the bool inside says
  // whether the graph ran.
  ASSERT_TRUE(run);
  EXPECT_FALSE(*run);  // declined
}

}  // namespace
}  // namespace sentarill::kernels

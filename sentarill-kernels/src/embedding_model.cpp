/*
 * Builds an EmbeddingModel from the initializers of an ONNX file: a residual network of 36
 * convolutions, a linear head, a mean vector and the activation parameters. The convolutions are
 * read in the order of a fixed table into a flat list, then dealt out as stem, stages and blocks,
 * so the table and the stage counts must change together. A missing or misshapen weight or bias
 * ends the load with an error, while missing activation parameters only leave their field empty.
 * When a compiled graph is available, the convolutions carry their shapes and zero biases but no
 * weights.
 */
#include "sentarill/kernels/embedding_model.h"

#include <string>
#include <variant>

#include "sentarill/kernels/accelerate.h"
#include "sentarill/kernels/resnet_graph.h"

namespace sentarill::kernels {

// The columns are weight name, bias name, channels out, channels in, kernel, stride and the name
// of the input's activation parameters (null for the stem, which has none). Row order is load
// order: in a block conv1, conv2, then the shortcut if there is one. A shortcut reads the same
// input as its conv1, as with the two rows of input.51.
const std::array<ResnetConvRow, 36> kResnet34ConvTable = {{
    {"onnx::Conv_367", "onnx::Conv_368", 32, 1, 3, 1, nullptr},
    {"onnx::Conv_370", "onnx::Conv_371", 32, 32, 3, 1, "input.3"},
    {"onnx::Conv_373", "onnx::Conv_374", 32, 32, 3, 1, "input.11"},
    {"onnx::Conv_376", "onnx::Conv_377", 32, 32, 3, 1, "input.19"},
    {"onnx::Conv_379", "onnx::Conv_380", 32, 32, 3, 1, "input.27"},
    {"onnx::Conv_382", "onnx::Conv_383", 32, 32, 3, 1, "input.35"},
    {"onnx::Conv_385", "onnx::Conv_386", 32, 32, 3, 1, "input.43"},
    {"onnx::Conv_388", "onnx::Conv_389", 64, 32, 3, 2, "input.51"},
    {"onnx::Conv_391", "onnx::Conv_392", 64, 64, 3, 1, "input.59"},
    {"onnx::Conv_394", "onnx::Conv_395", 64, 32, 1, 2, "input.51"},
    {"onnx::Conv_397", "onnx::Conv_398", 64, 64, 3, 1, "input.71"},
    {"onnx::Conv_400", "onnx::Conv_401", 64, 64, 3, 1, "input.79"},
    {"onnx::Conv_403", "onnx::Conv_404", 64, 64, 3, 1, "input.87"},
    {"onnx::Conv_406", "onnx::Conv_407", 64, 64, 3, 1, "input.95"},
    {"onnx::Conv_409", "onnx::Conv_410", 64, 64, 3, 1, "input.103"},
    {"onnx::Conv_412", "onnx::Conv_413", 64, 64, 3, 1, "input.111"},
    {"onnx::Conv_415", "onnx::Conv_416", 128, 64, 3, 2, "input.119"},
    {"onnx::Conv_418", "onnx::Conv_419", 128, 128, 3, 1, "input.127"},
    {"onnx::Conv_421", "onnx::Conv_422", 128, 64, 1, 2, "input.119"},
    {"onnx::Conv_424", "onnx::Conv_425", 128, 128, 3, 1, "input.139"},
    {"onnx::Conv_427", "onnx::Conv_428", 128, 128, 3, 1, "input.147"},
    {"onnx::Conv_430", "onnx::Conv_431", 128, 128, 3, 1, "input.155"},
    {"onnx::Conv_433", "onnx::Conv_434", 128, 128, 3, 1, "input.163"},
    {"onnx::Conv_436", "onnx::Conv_437", 128, 128, 3, 1, "input.171"},
    {"onnx::Conv_439", "onnx::Conv_440", 128, 128, 3, 1, "input.179"},
    {"onnx::Conv_442", "onnx::Conv_443", 128, 128, 3, 1, "input.187"},
    {"onnx::Conv_445", "onnx::Conv_446", 128, 128, 3, 1, "input.195"},
    {"onnx::Conv_448", "onnx::Conv_449", 128, 128, 3, 1, "input.203"},
    {"onnx::Conv_451", "onnx::Conv_452", 128, 128, 3, 1, "input.211"},
    {"onnx::Conv_454", "onnx::Conv_455", 256, 128, 3, 2, "input.219"},
    {"onnx::Conv_457", "onnx::Conv_458", 256, 256, 3, 1, "input.227"},
    {"onnx::Conv_460", "onnx::Conv_461", 256, 128, 1, 2, "input.219"},
    {"onnx::Conv_463", "onnx::Conv_464", 256, 256, 3, 1, "input.239"},
    {"onnx::Conv_466", "onnx::Conv_467", 256, 256, 3, 1, "input.247"},
    {"onnx::Conv_469", "onnx::Conv_470", 256, 256, 3, 1, "input.255"},
    {"onnx::Conv_472", "onnx::Conv_473", 256, 256, 3, 1, "input.263"},
}};

namespace {

// Blocks per stage after the first (whose first block has a shortcut from stage 2 on).
constexpr std::array<std::size_t, 4> kStageBlocks = {3, 4, 6, 3};

// Prefers int8 weights and falls back to plain float ones, layer by layer, so one model may mix
// both kinds.
KernelResult<ConvLayer> load_conv_layer(const InitializerMap& map, const ResnetConvRow& row,
                                        bool graph_only) {
  ConvLayer layer;
  layer.c_out = row.c_out;
  layer.c_in = row.c_in;
  layer.kernel = row.kernel;
  layer.stride = row.stride;
  // With these pads a strided conv1 and its 1 × 1 shortcut give equal sizes, as their sum needs: a
  // height of 80 becomes (80 + 2 − 3) / 2 + 1 = 40 in one and (80 − 1) / 2 + 1 = 40 in the other.
  layer.pad = row.kernel != 1 ? 1 : 0;
  // Returns before the map is touched, so a graph-only layer also has no in_quant, and missing
  // convolution weights go unnoticed.
  if (graph_only) {
    layer.bias.assign(row.c_out, 0.0f);
    return layer;
  }
  auto bias = get_f32_initializer(map, row.bias, Shape{row.c_out});
  if (!bias) return std::unexpected(bias.error());
  layer.bias = std::move(*bias);
  const Shape shape{row.c_out, row.c_in, row.kernel, row.kernel};
  if (row.input) layer.in_quant = get_activation_quant(map, row.input);
  // A failed int8 read is not reported: the float read below is tried, and its error is the one
  // the caller sees.
  if (auto q = get_i8_initializer(map, row.weight, shape)) {
    layer.weights_i8 = std::move(q->values);
    layer.weight_scales = std::move(q->scales);
    // One stored scale is a per-tensor scale: it holds for every channel.
    if (layer.weight_scales.size() == 1 && row.c_out > 1) {
      layer.weight_scales.assign(row.c_out, layer.weight_scales[0]);
    }
    dequantize_weights_per_channel(layer.weights_i8, layer.weight_scales, layer.c_out,
                                   layer.weights);
    // Comes last, since out_scales are made from the weight scales, by now one for each channel,
    // and from in_quant.
    pack_conv_weights(layer);
    return layer;
  }
  auto weights = get_f32_initializer(map, row.weight, shape);
  if (!weights) return std::unexpected(weights.error());
  layer.weights = std::move(*weights);
  return layer;
}

}  // namespace

// Gives nothing unless both the scale and the zero point are stored; callers take that as an
// unquantised activation, not as an error.
std::optional<ActQuant> get_activation_quant(const InitializerMap& map,
                                             std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  const std::string base(*name);
  auto scale = get_f32_initializer(map, base + "_scale", Shape{});
  if (!scale || scale->empty()) return std::nullopt;
  const auto zp = map.find(base + "_zero_point");
  if (zp == map.end()) return std::nullopt;
  // Stays in force when the stored zero point is empty or neither int8 nor int32.
  std::int8_t zero_point = -128;
  if (const auto* i8 = std::get_if<std::vector<std::int8_t>>(&zp->second.data)) {
    if (!i8->empty()) zero_point = (*i8)[0];
  } else if (const auto* i32 = std::get_if<std::vector<std::int32_t>>(&zp->second.data)) {
    // Keeps the low byte and reads it as signed: 0x1FF becomes 0xFF, which is −1.
    if (!i32->empty()) zero_point = static_cast<std::int8_t>(static_cast<std::uint8_t>((*i32)[0]));
  }
  return ActQuant{(*scale)[0], zero_point};
}

KernelResult<EmbeddingModel> load_embedding_model(const std::filesystem::path& path) {
  matmul_env_init_once();
  bool graph_only = false;
  if (const auto dir = find_resnet_mlmodelc(path)) {
    compile_resnet_graph_once(*dir);
    // Asked after the compile attempt, because finding a folder does not mean that its graph can
    // be used.
    graph_only = resnet_graph_available();
  }
  // Read even with a compiled graph, since the head, the mean vector and the activation parameters
  // come from here.
  auto map = read_onnx_initializers(path);
  if (!map) return std::unexpected(map.error());

  std::vector<ConvLayer> layers;
  layers.reserve(kResnet34ConvTable.size());
  for (const ResnetConvRow& row : kResnet34ConvTable) {
    auto layer = load_conv_layer(*map, row, graph_only);
    if (!layer) return std::unexpected(layer.error());
    layers.push_back(std::move(*layer));
  }

  EmbeddingModel model;
  std::size_t next = 0;
  // Hands out the next layer by moving it, so a layer can be taken once and the calls must follow
  // the table's order.
  auto take = [&]() -> std::optional<ConvLayer> {
    if (next >= layers.size()) return std::nullopt;
    return std::move(layers[next++]);
  };
  const auto ran_out = [] {
    return std::unexpected(KernelError::bad_model("internal: ran out of convs"));
  };
  auto stem = take();
  if (!stem) return ran_out();
  model.stem = std::move(*stem);
  // Takes 1 + 2 × (3 + 4 + 6 + 3) + 3 = 36 layers with the stem and the three shortcuts, which is
  // the whole table. ran_out guards against counts that no longer agree.
  for (std::size_t s = 0; s < kStageBlocks.size(); ++s) {
    for (std::size_t b = 0; b < kStageBlocks[s]; ++b) {
      auto conv1 = take();
      auto conv2 = take();
      if (!conv1 || !conv2) return ran_out();
      ResidualBlock block{std::move(*conv1), std::move(*conv2), std::nullopt};
      // The first block of the later stages doubles the channels and strides by 2, so its input
      // needs a convolution of its own before it can be added to the output.
      if (s > 0 && b == 0) {
        block.shortcut = take();
        if (!block.shortcut) return ran_out();
      }
      model.stages[s].push_back(std::move(block));
    }
  }

  // The head and the mean vector are required, so unlike the activation parameters below, a
  // missing one fails the load.
  auto seg1_weight = get_f32_initializer(*map, "model.seg_1.weight", Shape{256, 5120});
  if (!seg1_weight) return std::unexpected(seg1_weight.error());
  auto seg1_bias = get_f32_initializer(*map, "model.seg_1.bias", Shape{256});
  if (!seg1_bias) return std::unexpected(seg1_bias.error());
  auto mean_vec = get_f32_initializer(*map, "mean_vec", Shape{256});
  if (!mean_vec) return std::unexpected(mean_vec.error());
  model.seg1_weight = std::move(*seg1_weight);
  model.seg1_bias = std::move(*seg1_bias);
  model.mean_vec = std::move(*mean_vec);

  model.gemm_quant = get_activation_quant(*map, "onnx::Gemm_363");
  model.means_quant = get_activation_quant(*map, "onnx::Concat_361");
  model.stds_quant = get_activation_quant(*map, "onnx::Concat_362");
  model.head_quant = get_activation_quant(*map, "onnx::Sub_364");
  const auto centred = get_activation_quant(*map, "onnx::Mul_350");
  const auto variance = get_activation_quant(*map, "onnx::Mul_352");
  const auto frames = get_activation_quant(*map, "onnx::Mul_353");
  const auto unbiased = get_activation_quant(*map, "onnx::Add_357");
  const auto epsilon = get_activation_quant(*map, "onnx::Add_358");
  // All five or none: one missing parameter leaves pool_quant empty and does not affect the four
  // fields set above.
  if (centred && variance && frames && unbiased && epsilon) {
    model.pool_quant = PoolQuant{*centred, *variance, *frames, *unbiased, *epsilon};
  }
  model.model_path = path;
  model.graph_only = graph_only;
  return model;
}

}  // namespace sentarill::kernels

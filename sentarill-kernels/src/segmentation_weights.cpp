/*
 * Builds the segmentation network's weights from the initializers of an ONNX file, rearranged
 * where the kernels want another layout. load_segmentation_model reads the file once into a map,
 * then fills the four LSTM layers, the front end and the three linear layers in that order. Each
 * lookup states the name and shape it expects, and the first one that cannot be met ends the load
 * with its error, so the order decides which problem is reported.
 */
#include "sentarill/kernels/segmentation_weights.h"

#include "sentarill/kernels/accelerate.h"

namespace sentarill::kernels {

// ONNX stores W as [direction][gate row][input] and R likewise with hidden units. Both are
// transposed so that one input's weights for the whole set of gate rows lie side by side.
KernelResult<BiLstmLayer> load_bilstm_layer(const InitializerMap& map, std::string_view w_name,
                                            std::string_view r_name, std::string_view b_name,
                                            std::size_t input_size, std::size_t hidden) {
  const std::size_t g4 = 4 * hidden, in = input_size;
  auto w = get_f32_initializer(map, w_name, Shape{2, g4, in});
  if (!w) return std::unexpected(std::move(w.error()));
  auto r = get_f32_initializer(map, r_name, Shape{2, g4, hidden});
  if (!r) return std::unexpected(std::move(r.error()));
  auto b = get_f32_initializer(map, b_name, Shape{2, 2 * g4});
  if (!b) return std::unexpected(std::move(b.error()));
  BiLstmLayer layer;
  layer.hidden = hidden;
  layer.input = in;
  layer.input_weights.resize(2 * in * g4);
  layer.recurrent_weights.resize(2 * hidden * g4);
  layer.bias.resize(2 * g4);
  for (std::size_t d = 0; d < 2; ++d) {
    for (std::size_t g = 0; g < g4; ++g) {
      for (std::size_t i = 0; i < in; ++i) {
        // With in = 60 and g4 = 512, the step d = 1, g = 300, i = 7 moves element 48727 of W to
        // 34604.
        layer.input_weights[(d * in + i) * g4 + g] = (*w)[(d * g4 + g) * in + i];
      }
      for (std::size_t i = 0; i < hidden; ++i) {
        layer.recurrent_weights[(d * hidden + i) * g4 + g] = (*r)[(d * g4 + g) * hidden + i];
      }
      // ONNX keeps an input bias and a recurrent bias per row. Both are added to the same gate
      // sum, so one stored total serves: for d = 1, g = 5 and g4 = 512 it is B[1029] + B[1541], at
      // index 517.
      layer.bias[d * g4 + g] = (*b)[d * 2 * g4 + g] + (*b)[d * 2 * g4 + g4 + g];
    }
  }
  pack_recurrent_panels(layer);
  return layer;
}

KernelResult<LinearLayer> load_linear_layer(const InitializerMap& map, std::string_view weight_name,
                                            std::string_view bias_name, std::size_t in,
                                            std::size_t out) {
  // Looked up before the weight, so a file lacking both reports the bias.
  auto bias = get_f32_initializer(map, bias_name, Shape{out});
  if (!bias) return std::unexpected(std::move(bias.error()));
  LinearLayer layer;
  layer.in = in;
  layer.out = out;
  layer.bias = std::move(*bias);
  // A failed 8-bit lookup is no error yet: the float lookup below decides, and its message is the
  // one returned.
  if (auto q = get_i8_initializer(map, weight_name, Shape{in, out})) {
    layer.weights_i8.resize(in * out);
    for (std::size_t j = 0; j < out; ++j) {
      // Turns in × out into out × in, giving each output a contiguous row: with 256 inputs and 128
      // outputs, value 1157 (k = 9, j = 5) goes to 1289.
      for (std::size_t k = 0; k < in; ++k) layer.weights_i8[j * in + k] = q->values[k * out + j];
    }
    layer.weight_scales = std::move(q->scales);
    layer.zero_points = std::move(q->zero_points);
    pack_linear_i8(layer);
    return layer;
  }
  auto w = get_f32_initializer(map, weight_name, Shape{in, out});
  if (!w) return std::unexpected(std::move(w.error()));
  layer.weights = std::move(*w);
  return layer;
}

KernelResult<SegmentationWeights> load_segmentation_model(const std::filesystem::path& path) {
  matmul_env_init_once();
  auto map = read_onnx_initializers(path);
  if (!map) return std::unexpected(std::move(map.error()));

  SegmentationWeights w;
  struct LstmNames {
    const char* w;
    const char* r;
    const char* b;
    std::size_t input;
  };
  // The first layer takes the 60 output channels of conv2; the later ones take 256, two directions
  // of 128 hidden units joined.
  static constexpr LstmNames kLstm[4] = {
      {"onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783", 60},
      {"onnx::LSTM_827", "onnx::LSTM_828", "onnx::LSTM_826", 256},
      {"onnx::LSTM_870", "onnx::LSTM_871", "onnx::LSTM_869", 256},
      {"onnx::LSTM_913", "onnx::LSTM_914", "onnx::LSTM_912", 256},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    auto layer = load_bilstm_layer(*map, kLstm[i].w, kLstm[i].r, kLstm[i].b, kLstm[i].input);
    if (!layer) return std::unexpected(std::move(layer.error()));
    w.lstm[i] = std::move(*layer);
  }

  struct Plain {
    std::vector<float> SegmentationWeights::*field;
    const char* name;
    Shape shape;
  };
  // Channel counts have to chain: the 80 sinc filters feed conv1's 80 inputs, and its 60 outputs
  // feed conv2.
  const Plain plain[] = {
      {&SegmentationWeights::wave_norm_weight, "ortshared_1_1_1_1_token_110", {1}},
      {&SegmentationWeights::wave_norm_bias, "ortshared_1_1_1_0_token_107", {1}},
      {&SegmentationWeights::sinc_filters, "/sincnet/conv1d.0/Concat_2_output_0", {80, 1, 251}},
      {&SegmentationWeights::norm0_weight, "sincnet.norm1d.0.weight", {80}},
      {&SegmentationWeights::norm0_bias, "sincnet.norm1d.0.bias", {80}},
      {&SegmentationWeights::conv1_weight, "sincnet.conv1d.1.weight", {60, 80, 5}},
      {&SegmentationWeights::conv1_bias, "sincnet.conv1d.1.bias", {60}},
      {&SegmentationWeights::norm1_weight, "sincnet.norm1d.1.weight", {60}},
      {&SegmentationWeights::norm1_bias, "sincnet.norm1d.1.bias", {60}},
      {&SegmentationWeights::conv2_weight, "sincnet.conv1d.2.weight", {60, 60, 5}},
      {&SegmentationWeights::conv2_bias, "sincnet.conv1d.2.bias", {60}},
      {&SegmentationWeights::norm2_weight, "sincnet.norm1d.2.weight", {60}},
      {&SegmentationWeights::norm2_bias, "sincnet.norm1d.2.bias", {60}},
  };
  for (const Plain& p : plain) {
    auto values = get_f32_initializer(*map, p.name, p.shape);
    if (!values) return std::unexpected(std::move(values.error()));
    w.*(p.field) = std::move(*values);
  }

  struct LinearNames {
    const char* weight;
    const char* bias;
    std::size_t in, out;
  };
  static constexpr LinearNames kLinear[3] = {
      {"onnx::MatMul_915", "linear.0.bias", 256, 128},
      {"onnx::MatMul_916", "linear.1.bias", 128, 128},
      {"onnx::MatMul_917", "ortshared_1_1_7_0_token_109", 128, 7},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    auto layer =
        load_linear_layer(*map, kLinear[i].weight, kLinear[i].bias, kLinear[i].in, kLinear[i].out);
    if (!layer) return std::unexpected(std::move(layer.error()));
    w.linear[i] = std::move(*layer);
  }
  return w;
}

}  // namespace sentarill::kernels

#include "sentarill/kernels/qlinear.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "sentarill/kernels/gemm.h"

namespace sentarill::kernels {

GroupQuant group_quant(std::span<const float> values) {
  float lo = 0.0f, hi = 0.0f;
  for (float v : values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  const float scale = lo < hi ? (hi - lo) / 255.0f : 1.0f;
  float z = std::nearbyint(-lo / scale);
  if (std::isnan(z)) z = 0.0f;  // an infinite range
  return GroupQuant{scale, static_cast<std::int32_t>(std::clamp(z, 0.0f, 255.0f))};
}

std::uint8_t quantize_u8(float x, GroupQuant q) {
  const float v = std::nearbyint(x / q.scale + static_cast<float>(q.zero_point));
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

std::vector<float> linear_forward(std::span<const float> x, std::size_t groups, std::size_t rows,
                                  const LinearLayer& layer) {
  const std::size_t in = layer.in, out = layer.out, total = groups * rows;
  check(x.size() >= total * in, "linear_forward: input shorter than G×R×in");
  check(layer.bias.size() == out, "linear_forward: bias must have `out` values");
  std::vector<float> y(total * out);
  if (layer.weights_i8.empty()) {
    check(layer.weights.size() >= in * out, "linear_forward: float weights shorter than in×out");
    linear_sgemm(x.first(total * in), layer.weights, layer.bias, y, total, out, in);
    return y;
  }
  check(layer.weights_i8.size() >= in * out, "linear_forward: int8 weights shorter than out×in");
  // Weights less their zero point, per output row; fits 16 bits.
  std::vector<std::int16_t> w(out * in);
  std::vector<float> ws(out);
  for (std::size_t j = 0; j < out; ++j) {
    const std::int32_t wz = layer.zero_points.size() == out ? layer.zero_points[j]
                            : layer.zero_points.empty()     ? 0
                                                            : layer.zero_points[0];
    ws[j] = layer.weight_scales.size() == out ? layer.weight_scales[j]
            : layer.weight_scales.empty()     ? 1.0f
                                              : layer.weight_scales[0];
    for (std::size_t k = 0; k < in; ++k) {
      w[j * in + k] = static_cast<std::int16_t>(layer.weights_i8[j * in + k] - wz);
    }
  }
  std::vector<std::int16_t> q(in);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const float> group = x.subspan(g * rows * in, rows * in);
    const GroupQuant gq = group_quant(group);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < in; ++k) {
        q[k] = static_cast<std::int16_t>(quantize_u8(group[r * in + k], gq) - gq.zero_point);
      }
      float* dst = y.data() + (g * rows + r) * out;
      for (std::size_t j = 0; j < out; ++j) {
        const std::int16_t* wr = w.data() + j * in;
        std::int32_t acc = 0;
        for (std::size_t k = 0; k < in; ++k) acc += std::int32_t{wr[k]} * std::int32_t{q[k]};
        dst[j] = static_cast<float>(acc) * gq.scale * ws[j] + layer.bias[j];
      }
    }
  }
  return y;
}

}  // namespace sentarill::kernels

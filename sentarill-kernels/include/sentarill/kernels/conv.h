#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sentarill/kernels/seq1d.h"

namespace sentarill::kernels {

// Dense f32 tensor of N × C × H × W, row-major. The embedding network keeps mel bins as the
// height and frames as the width.
struct Tensor4 {
  std::size_t n = 0;
  std::size_t c = 0;
  std::size_t h = 0;
  std::size_t w = 0;
  FloatBuffer data;
};

// Sets the four sizes and the length N·C·H·W (saturating). The storage grows only when it is
// too small and existing values are not cleared.
void resize_tensor4(Tensor4& t, std::size_t n, std::size_t c, std::size_t h, std::size_t w);

// Quantisation parameters of one activation tensor.
struct ActQuant {
  float scale = 1.0f;
  std::int8_t zero_point = 0;
};

// A new number on every call, never 0: it names one layer's weights in the filter cache for
// the life of the process, so a layer made after another was released never meets the
// other's filters. Every ConvLayer gets one when it is made; a copy keeps it, so a copy whose
// weights are then changed needs a new one.
std::uint64_t next_conv_weights_id();

// One 2-D convolution of the embedding network. Integer layers carry symmetric int8 weights
// with one scale per output channel (a channel without a scale counts as 1.0), their
// dequantised copy in `weights`, and the packed form the integer kernels read.
struct ConvLayer {
  std::vector<float> weights;               // c_out × c_in × kernel × kernel
  std::vector<std::int8_t> weights_i8;      // the same order; empty for float layers
  std::vector<float> weight_scales;         // per output channel; empty for float layers
  std::vector<float> bias;                  // c_out values
  std::vector<std::int8_t> packed_rows;     // c_out rows of row_len16 bytes
  std::vector<std::int32_t> row_sums;       // per output channel, the sum of its weights
  std::vector<std::int8_t> direct_weights;  // packed_rows as the direct kernels read them
  std::vector<float> out_scales;            // integer accumulator → output value
  std::vector<float> folded_bias;           // bias with the input zero point folded in
  std::optional<ActQuant> in_quant;         // of the layer's input tensor
  std::size_t c_out = 0;
  std::size_t c_in = 0;
  std::size_t kernel = 0;
  std::size_t stride = 1;
  std::size_t pad = 0;
  std::size_t row_len16 = 0;  // K = c_in·kernel² rounded up to a multiple of 16
  std::uint64_t weights_id = next_conv_weights_id();
};

// Fills packed_rows, row_sums, direct_weights and row_len16 from weights_i8, then out_scales
// and folded_bias when in_quant is present.
void pack_conv_weights(ConvLayer& layer);

// ((H + 2·pad − kernel) / stride + 1, the same for W).
std::pair<std::size_t, std::size_t> conv_output_size(const ConvLayer& layer, std::size_t h,
                                                     std::size_t w);

// A scale below 1e-12 in magnitude counts as 1.0.
float effective_scale(float scale);

// clamp(round(x / s) + z, −128, 127), ties away from zero; s is taken as given (callers pass
// effective_scale). NaN quantises like 0.
std::int8_t quantize_value(float x, float s, std::int32_t z);

// (quantize(x) − z) · s with the effective scale.
float qdq(float x, ActQuant q);

// QDQ of a float slice in place.
void fake_quantize_slice(std::span<float> values, float scale, std::int8_t zero_point);

// out[o·chunk + j] = weights_i8[o·chunk + j] · scale(o) with chunk = length / max(c_out, 1);
// nothing is written when the length is below c_out.
void dequantize_weights_per_channel(std::span<const std::int8_t> weights_i8,
                                    std::span<const float> weight_scales, std::size_t c_out,
                                    std::vector<float>& out);

// Runs one layer on input (N × c_in × H × W) into output, resized to N × c_out × Ho × Wo:
// the integer convolution when the layer and the processor allow it, else the float one on
// the quantise-dequantised input.
void conv2d_forward(const ConvLayer& layer, const Tensor4& input, Tensor4& output, bool relu);

// The integer attempt: true when it wrote the output (already sized by the caller).
bool conv2d_try_i8(const ConvLayer& layer, const Tensor4& input, Tensor4& output, bool relu);

// x = max(x + residual, 0) (NaN gives 0); with `quant`, also the quantisation of the new x
// into this thread's integer input buffer, marked for the next integer convolution. With
// `quant` the residual must be at least as long as x.
void residual_add_relu(Tensor4& x, const Tensor4& residual, std::optional<ActQuant> quant);

// The vector form of the fused step over the shortest of the lengths: v = x (+ residual),
// v = max(v, 0) (NaN gives 0), x = v, out = quantised v. False, doing nothing, unless the
// processor has AVX-512 F, BW and VL.
bool relu_quantize_avx512(std::span<float> x, std::optional<std::span<const float>> residual,
                          std::span<std::int8_t> out, float scale, std::int8_t zero_point);

}  // namespace sentarill::kernels

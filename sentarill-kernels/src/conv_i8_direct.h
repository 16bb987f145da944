#pragma once

// Direct 3 × 3 integer convolution over a channel-quad layout. Each group of four input
// channels is one padded plane of 4-byte pixels (the four channels' bytes, made unsigned), so
// the four weights of one multiply-accumulate step meet sixteen neighbouring pixels in one
// 64-byte load, with no per-tile gather. Output pixels are counted over the padded width: a
// step of sixteen may run across a row end, and the lanes of the two padding columns are
// dropped in the output step. The sums are the exact ones of every other kernel.

#include <cstddef>
#include <cstdint>

#include "sentarill/kernels/conv.h"

namespace sentarill::kernels {

// Output channels of one weight block of `direct_weights`.
inline constexpr std::size_t kDirectChannels = 8;

// Fills layer.direct_weights from packed_rows for 3 × 3 layers with pad 1 (empty otherwise):
// blocks of kDirectChannels output channels (zero weights beyond c_out); in a block, for each
// group of four input channels and each tap (kernel row, kernel column), the block's channels
// in order, each as the four weights of that group's channels (zero beyond c_in).
void pack_direct_weights(ConvLayer& layer);

// The output step of the direct kernels; pointers at the image's first value.
struct DirectStep {
  const float* scales;
  const float* bias;
  bool relu;
  bool epilogue;
  float epi_scale;  // effective
  std::int32_t epi_zero;
  float* out;
  std::int8_t* dest;
  std::size_t plane;  // Ho × Wo
  // Channels below `fused_channels` and columns below `fused_columns` take the output step as
  // one fused multiply-add; the others as a product and a sum.
  std::size_t fused_channels;
  std::size_t fused_columns;
};

// Bytes of the channel-quad form of one c_in × H × W image for a 3 × 3 pad 1 stride 1 layer.
std::size_t channel_quad_bytes(std::size_t c_in, std::size_t h, std::size_t w);

// One image of quantised input (c_in × H × W bytes) into its channel-quad form: plane g holds
// channels 4g .. 4g + 3 over (H + 2) × (W + 2) pixels, the zero point all round.
void to_channel_quads(const std::int8_t* in, std::size_t c_in, std::size_t h, std::size_t w,
                      std::int8_t zero_point, std::uint8_t* quads);

// Output channels [o0, o1) and rows [y0, y1) of a 3 × 3 pad 1 stride 1 layer from one image in
// channel-quad form. Needs AVX-512 VNNI and direct_weights.
void direct_conv3x3_s1(const ConvLayer& layer, const std::uint8_t* quads, std::size_t h,
                       std::size_t w, const DirectStep& st, std::size_t o0, std::size_t o1,
                       std::size_t y0, std::size_t y1);

}  // namespace sentarill::kernels

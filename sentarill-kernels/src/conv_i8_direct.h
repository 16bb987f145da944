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

// The sum of output channel o's weights (row_sums when it has them).
std::int32_t row_sum_of(const ConvLayer& layer, std::size_t o);

// Whether the direct kernels serve the layer's shape: 3 × 3 pad 1 at stride 0, 1 or 2, and
// 1 × 1 pad 0 at stride 2.
bool direct_shape(const ConvLayer& layer);

// Fills layer.direct_weights from packed_rows for the shapes above (empty otherwise): blocks
// of kDirectChannels output channels (zero weights beyond c_out); in a block, for each group
// of four input channels and each tap (kernel row, kernel column), the block's channels in
// order, each as the four weights of that group's channels (zero beyond c_in).
void pack_direct_weights(ConvLayer& layer);

// Where one image's channel-quad form keeps its taps. At stride 1 a group is one plane of
// (H + 2) × (W + 2) pixels, the zero point all round. At stride 2 a group is four phase
// planes (even or odd padded row × even or odd padded column) of (Ho + 1) × (Wo + 1) pixels,
// so that every tap of neighbouring output pixels is again one contiguous run.
struct DirectGeometry {
  std::size_t taps;         // 9, or 1 for 1 × 1
  std::size_t offsets[9];   // bytes from an output pixel's first tap byte, per tap
  std::size_t group_bytes;  // one group of four input channels
  std::size_t groups;
  std::size_t flat_width;  // output pixels per row in the flat count (Wo + 2 or Wo + 1)
  std::size_t ho, wo;
  std::size_t plane_pixels;  // per plane, with slack for the last step's reads
  std::size_t stride;
};

DirectGeometry direct_geometry(const ConvLayer& layer, std::size_t h, std::size_t w);

// Bytes of one image's channel-quad form.
inline std::size_t direct_input_bytes(const DirectGeometry& g) { return g.groups * g.group_bytes; }

// One image of quantised input (c_in × H × W bytes) into its channel-quad form, the bytes made
// unsigned; outside the input and beyond c_in the zero point.
void to_channel_quads(const std::int8_t* in, std::size_t c_in, std::size_t h, std::size_t w,
                      std::int8_t zero_point, const DirectGeometry& g, std::uint8_t* quads);

// The output step shared by every integer kernel; pointers are at the image's first value.
struct OutputStep {
  const float* scales;
  const float* bias;
  bool relu;
  bool epilogue;
  float epi_scale;  // effective
  std::int32_t epi_zero;
  float* out;
  std::int8_t* dest;
  std::size_t plane;  // Ho × Wo
};

// The direct kernels' output step.
struct DirectStep : OutputStep {
  // Channels below `fused_channels` and columns below `fused_columns` take the output step as
  // one fused multiply-add; the others as a product and a sum.
  std::size_t fused_channels;
  std::size_t fused_columns;
};

// Output channels [o0, o1) and rows [y0, y1) from one image in channel-quad form. Needs
// AVX-512 VNNI and direct_weights.
void direct_conv(const ConvLayer& layer, const std::uint8_t* quads, const DirectGeometry& g,
                 const DirectStep& st, std::size_t o0, std::size_t o1, std::size_t y0,
                 std::size_t y1);

}  // namespace sentarill::kernels

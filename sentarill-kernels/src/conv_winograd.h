#pragma once

// The 3 × 3 stride-1 float convolution by Winograd's F(4 × 4, 3 × 3): 36 products a 6 × 6 tile
// of input in place of 144 for its 4 × 4 outputs.

#include <optional>
#include <span>

#include "sentarill/kernels/conv.h"

namespace sentarill::kernels {

// Whether the transform runs this layer: at the avx2 and avxvnni levels (AVX-512 keeps
// oneDNN's kernels), 3 × 3 pad 1 stride 1, at least 16 channels in and out, a multiple of 4
// out; SENTARILL_NO_WINOGRAD present (read once per process) turns it off.
bool winograd_serves(const ConvLayer& layer, const Tensor4& input);

// input (N × c_in × H × W) with `weights` (c_out × c_in × 3 × 3, transformed once per
// weights_id and channel counts) and the layer's bias into output (already N × c_out × H × W),
// ReLU after when asked; with input_qdq, on the quantise-dequantised input, made as the input
// is copied. False, writing nothing, unless winograd_serves.
bool conv3x3_winograd(const ConvLayer& layer, const Tensor4& input, std::span<const float> weights,
                      Tensor4& output, bool relu, std::optional<ActQuant> input_qdq = std::nullopt);

// Turns the transform off while it lives, so tests of the filters reach them on every layer.
// Not for use while convolutions run elsewhere.
class ScopedWinogradOff {
 public:
  ScopedWinogradOff();
  ~ScopedWinogradOff();
  ScopedWinogradOff(const ScopedWinogradOff&) = delete;
  ScopedWinogradOff& operator=(const ScopedWinogradOff&) = delete;
};

}  // namespace sentarill::kernels

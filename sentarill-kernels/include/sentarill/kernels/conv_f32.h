#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sentarill/kernels/conv.h"

namespace sentarill::kernels {

// The float 2-D convolution: through a cached accelerator filter, or im2col and the matrix
// product when that is switched off (SENTARILL_NO_BNNS present), not possible or failing.
// `weights` (c_out × c_in × kernel²) may live in a per-thread buffer: a filter copies them when
// it is created and is found again by the layer's weights_id. output must already be
// N × c_out × Ho × Wo. Never fails.
void conv2d_f32(const ConvLayer& layer, const Tensor4& input, std::span<const float> weights,
                Tensor4& output, std::size_t ho, std::size_t wo, bool relu);

// Process-wide filter counters, never reset: filters created (successfully or not), idle
// filters reused, and the time spent creating them.
struct BnnsConvStats {
  std::uint64_t creates = 0;
  std::uint64_t hits = 0;
  std::uint64_t create_ns = 0;
};
BnnsConvStats bnns_conv_stats();

// Whether the float 3 × 3 stride-1 convolutions run the Winograd transform (the avx2 and
// avxvnni levels, unless SENTARILL_NO_WINOGRAD), each on its caller's thread alone.
bool winograd_convolutions();

}  // namespace sentarill::kernels

#pragma once

#include <cstddef>
#include <span>

#include "sentarill/kernels/seq1d.h"

namespace sentarill::kernels {

// True when every filter of the bank (c_out × k) equals its mirror image exactly.
bool symmetric_bank(std::span<const float> weights, std::size_t c_out, std::size_t k);

// The convolution of a one-channel input (AVX-512F, or AVX2 and FMA) without a column matrix:
// each item is split once into its `stride` phases, so that one tap of neighbouring outputs is
// one contiguous load; 8 filters × 48 positions (AVX2: 4 × 24) stay in registers over all taps. A
// symmetric bank adds the two mirrored inputs of a tap pair first and multiplies once. out becomes
// N × c_out × L with L = (T − k) / stride + 1, or with `pool3` N × c_out × ((L − 3) / 3 + 1)
// holding the max-pool of three (NaN passed over); `absolute` stores |value| (before the
// pool). bias holds c_out values.
void conv1d_phases(const Tensor3& x, std::span<const float> weights, std::span<const float> bias,
                   std::size_t c_out, std::size_t k, std::size_t stride, bool absolute, bool pool3,
                   Tensor3& out);

// The stride-1 convolution of an input of any number of channels (AVX-512F, or AVX2 and FMA):
// 6 filters × 48 positions (AVX2: 4 × 24) stay in registers while each sum adds channel after
// channel, tap after tap.
// weights are c_out × C × k; out, `absolute` and `pool3` as for conv1d_phases with stride 1.
void conv1d_channels(const Tensor3& x, std::span<const float> weights, std::span<const float> bias,
                     std::size_t c_out, std::size_t k, bool absolute, bool pool3, Tensor3& out);

}  // namespace sentarill::kernels

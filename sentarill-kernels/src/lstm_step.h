#pragma once

#include <cstddef>
#include <span>

#include "sentarill/kernels/lstm.h"

namespace sentarill::kernels {

// One recurrent step of b sequences of one direction. g (b × 4H) holds the step's input
// projection and is work space afterwards; h_prev (b × H) are the previous hidden states; c
// (b × H) the cell states, updated; h_next (b × H) receives the new hidden states. With
// AVX-512F, or AVX2 and FMA, and packed panels the step runs on the panel kernel, whose sums
// for a sequence run in one order whatever b; otherwise on gemm_accumulate and the gate step.
void lstm_step(const BiLstmLayer& layer, std::size_t direction, std::span<float> g,
               std::span<const float> h_prev, std::span<float> h_next, std::span<float> c,
               std::size_t b);

}  // namespace sentarill::kernels

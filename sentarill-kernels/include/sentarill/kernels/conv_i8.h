#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sentarill/kernels/conv.h"

namespace sentarill::kernels {

// Quantises every output value straight into `dest` (one byte per output value, at the
// output's index) instead of writing floats. Only 3 × 3 pad 1 layers at stride 1 and 2 take it.
struct I8Epilogue {
  bool enabled = false;
  std::span<std::int8_t> dest;
  float scale = 1.0f;
  float zero_point = 0.0f;  // a whole number
};

// The integer convolution of N images of quantised input (N × c_in × H × W bytes) with the
// layer's packed weights into output (already N × c_out × Ho × Wo, unless the epilogue is
// on). False, writing nothing, when the layer is not served (K = 0 or row_len16 < K).
// Large 3 × 3 layers are split over the convolution pool.
bool conv2d_i8_dispatch(const ConvLayer& layer, std::size_t n, std::size_t h, std::size_t w,
                        std::span<const std::int8_t> input, Tensor4& output, bool relu,
                        const I8Epilogue& epilogue);

// Whether integer convolution runs: SENTARILL_NO_I8_CONV present turns it off, else
// SENTARILL_I8_CONV present turns it on (both read once per process), else it runs exactly
// when the processor has AVX-512 F, BW, VL and VNNI.
bool i8_conv_enabled();

// The four-feature test; it also picks the 4 × 16 block scheme over row dot products.
bool avx512_vnni_available();

// SENTARILL_CONV_THREADS, read at each call: a decimal unsigned number (a leading plus is
// accepted); unset, invalid or 0 gives 1.
std::size_t conv_threads_env();

}  // namespace sentarill::kernels

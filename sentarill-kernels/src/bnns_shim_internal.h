#pragma once

#include "sentarill/kernels/bnns_shim.h"

namespace sentarill::kernels {

// sr_bnns_conv_create, with Winograd's transform tried first for 3 × 3 stride-1 filters only
// when `try_winograd` is set (the shim always sets it); tests make direct filters to compare.
sr_bnns_filter* create_conv_filter(bool try_winograd, int32_t c_in, int32_t h, int32_t w,
                                   int32_t c_out, int32_t kernel, int32_t stride, int32_t pad,
                                   int32_t relu, int32_t threads, const float* weights,
                                   const float* bias);

// The library's name for the implementation a filter runs ("" for a null filter).
const char* conv_filter_implementation(const sr_bnns_filter* filter);

}  // namespace sentarill::kernels

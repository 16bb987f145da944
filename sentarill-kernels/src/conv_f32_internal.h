#pragma once

// What the float convolution's tests look at and replace.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sentarill/kernels/bnns_shim.h"

namespace sentarill::kernels {

// The shim calls the filter cache makes.
struct BnnsConvOps {
  sr_bnns_filter* (*create)(int32_t c_in, int32_t h, int32_t w, int32_t c_out, int32_t kernel,
                            int32_t stride, int32_t pad, int32_t relu, int32_t threads,
                            const float* weights, const float* bias);
  int32_t (*apply)(sr_bnns_filter* filter, const float* input, float* output);
  int32_t (*apply_n)(sr_bnns_filter* filter, uint64_t count, const float* input, uint64_t in_stride,
                     float* output, uint64_t out_stride);
  void (*destroy)(sr_bnns_filter* filter);
};

// Replaces the shim calls while it lives. Not for use while convolutions run elsewhere.
class ScopedBnnsConvOps {
 public:
  explicit ScopedBnnsConvOps(const BnnsConvOps& ops);
  ~ScopedBnnsConvOps();
  ScopedBnnsConvOps(const ScopedBnnsConvOps&) = delete;
  ScopedBnnsConvOps& operator=(const ScopedBnnsConvOps&) = delete;

 private:
  const BnnsConvOps* previous_;
  BnnsConvOps ops_;
};

// SENTARILL_BNNS_THREADS as text: a decimal 32-bit integer with an optional sign, used when it
// is not negative.
std::optional<int32_t> parse_bnns_threads(const char* text);

// The thread count a filter for an H × W input gets (the setting, else 2 from 8000 values on).
int32_t bnns_filter_threads(std::size_t h, std::size_t w);

// Keys in the cache's filter map.
std::size_t bnns_cache_key_count();

}  // namespace sentarill::kernels

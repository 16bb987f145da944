#pragma once

#include <cstddef>

namespace quorlen::audio {

// Elementwise single-precision functions over arrays. The vector forms are the C
// library's (libmvec, 8 lanes, within 4 ulp of the exact result); machines without
// AVX2 and FMA get the scalar functions. in and out may be the same array.
struct FloatMath {
  void (*log)(const float* in, float* out, size_t n);
  void (*exp)(const float* in, float* out, size_t n);
  void (*sin_cos)(const float* in, float* sin_out, float* cos_out, size_t n);
};

// The fastest set this processor runs; chosen once.
const FloatMath& float_math();
// The scalar set, for comparison.
const FloatMath& scalar_float_math();

}  // namespace quorlen::audio

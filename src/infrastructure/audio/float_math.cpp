/*
 * Provides log, exp and sine with cosine over float arrays in two interchangeable sets, one
 * calling the scalar library functions and one the 8-lane vector functions. Callers get a table of
 * function pointers from float_math, which picks the set at run time by what the processor
 * supports. Results of the two sets may differ in the last bits.
 */
#include "infrastructure/audio/float_math.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// The C library's 8-lane vector functions (libmvec, x86-64 vector ABI).
extern "C" {
__m256 _ZGVdN8v_logf(__m256);
__m256 _ZGVdN8v_expf(__m256);
__m256 _ZGVdN8v_sinf(__m256);
__m256 _ZGVdN8v_cosf(__m256);
}

namespace quorlen::audio {
namespace {

constexpr size_t kLanes = 8;

void scalar_log(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
}

void scalar_exp(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

void scalar_sin_cos(const float* in, float* sin_out, float* cos_out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Copied first, because an output may be the same array as in.
    const float x = in[i];
    sin_out[i] = std::sin(x);
    cos_out[i] = std::cos(x);
  }
}

// Runs f over whole vectors, then over the tail padded with ones (a value every
// function takes without a fault).
__attribute__((target("avx2,fma"))) inline void each_vector(const float* in, float* out, size_t n,
                                                            __m256 (*f)(__m256)) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) _mm256_storeu_ps(out + i, f(_mm256_loadu_ps(in + i)));
  if (i == n) return;
  // For n = 13 one whole vector covers 0 to 7; the tail then holds the last five values and three
  // ones, and only five results are copied out.
  alignas(32) float tail[kLanes];
  std::fill(tail, tail + kLanes, 1.0f);
  std::copy(in + i, in + n, tail);
  _mm256_store_ps(tail, f(_mm256_load_ps(tail)));
  std::copy(tail, tail + (n - i), out + i);
}

__attribute__((target("avx2,fma"))) void vector_log(const float* in, float* out, size_t n) {
  each_vector(in, out, n, _ZGVdN8v_logf);
}

__attribute__((target("avx2,fma"))) void vector_exp(const float* in, float* out, size_t n) {
  each_vector(in, out, n, _ZGVdN8v_expf);
}

__attribute__((target("avx2,fma"))) void vector_sin_cos(const float* in, float* sin_out,
                                                        float* cos_out, size_t n) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256 x = _mm256_loadu_ps(in + i);
    // Both results come from x, which is loaded before either store, so writing over in does no
    // harm.
    const __m256 c = _ZGVdN8v_cosf(x);
    _mm256_storeu_ps(sin_out + i, _ZGVdN8v_sinf(x));
    _mm256_storeu_ps(cos_out + i, c);
  }
  if (i == n) return;
  alignas(32) float tail[kLanes];
  std::fill(tail, tail + kLanes, 0.0f);
  std::copy(in + i, in + n, tail);
  const __m256 x = _mm256_load_ps(tail);
  const __m256 c = _ZGVdN8v_cosf(x);
  _mm256_store_ps(tail, _ZGVdN8v_sinf(x));
  std::copy(tail, tail + (n - i), sin_out + i);
  _mm256_store_ps(tail, c);
  std::copy(tail, tail + (n - i), cos_out + i);
}

constexpr FloatMath kScalar{scalar_log, scalar_exp, scalar_sin_cos};
constexpr FloatMath kVector{vector_log, vector_exp, vector_sin_cos};

}  // namespace

const FloatMath& float_math() {
  // The vector set uses AVX2 and FMA instructions, so both must be present; without them a call
  // would end in an illegal instruction.
  static const FloatMath& chosen =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? kVector : kScalar;
  return chosen;
}

const FloatMath& scalar_float_math() { return kScalar; }

}  // namespace quorlen::audio

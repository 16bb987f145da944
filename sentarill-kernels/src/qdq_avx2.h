#pragma once

// The quantise and quantise-dequantise rules on eight floats, bit for bit the scalar
// quantize_value and qdq: truncate x / s plus 0.49999997 with its sign, NaN as 0, clamp, add
// the zero point, clamp to −128 .. 127; qdq then gives (q − z) · s. `s` is the effective
// scale. Callers check the processor first.

// GCC 12's AVX-512 headers (which immintrin.h brings in) trip its own uninitialised-value
// warnings where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#ifndef SR_AVX2
#define SR_AVX2 __attribute__((target("avx2,fma")))
#endif

namespace sentarill::kernels {

// The quantised values of eight floats as 32-bit integers: quantize_value's rule.
SR_AVX2 inline __m256i quantize_avx2(__m256 x, float s, std::int32_t z) {
  __m256 t = _mm256_div_ps(x, _mm256_set1_ps(s));
  const __m256 sign = _mm256_and_ps(t, _mm256_set1_ps(-0.0f));
  t = _mm256_add_ps(t, _mm256_or_ps(_mm256_set1_ps(0.49999997f), sign));
  t = _mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  t = _mm256_and_ps(t, _mm256_cmp_ps(t, t, _CMP_ORD_Q));  // NaN as 0
  t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-1024.0f)), _mm256_set1_ps(1024.0f));
  const __m256i q = _mm256_add_epi32(_mm256_cvttps_epi32(t), _mm256_set1_epi32(z));
  return _mm256_min_epi32(_mm256_max_epi32(q, _mm256_set1_epi32(-128)), _mm256_set1_epi32(127));
}

SR_AVX2 inline __m256 qdq_avx2(__m256 x, float s, std::int32_t z) {
  const __m256i q = quantize_avx2(x, s, z);
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(q, _mm256_set1_epi32(z))),
                       _mm256_set1_ps(s));
}

// Eight values already within −128 .. 127 as bytes at `out`.
SR_AVX2 inline void store_8_bytes(std::int8_t* out, __m256i q) {
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(w, w));
}

}  // namespace sentarill::kernels

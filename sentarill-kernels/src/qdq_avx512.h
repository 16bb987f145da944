#pragma once

// The quantise and quantise-dequantise rules on sixteen floats, bit for bit the scalar
// quantize_value and qdq: truncate x / s plus 0.49999997 with its sign, NaN as 0, clamp, add
// the zero point, clamp to −128 .. 127; qdq then gives (q − z) · s. `s` is the effective
// scale. Callers check the processor first.

// GCC 12's AVX-512 headers trip its own uninitialised-value warnings where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

namespace sentarill::kernels {

// The quantised values of sixteen floats as 32-bit integers: quantize_value's rule.
__attribute__((target("avx512f"))) inline __m512i quantize_avx512(__m512 x, float s,
                                                                  std::int32_t z) {
  __m512 t = _mm512_div_ps(x, _mm512_set1_ps(s));
  const __m512i sign = _mm512_and_si512(_mm512_castps_si512(t), _mm512_set1_epi32(INT32_MIN));
  t = _mm512_add_ps(t, _mm512_castsi512_ps(_mm512_or_si512(
                           _mm512_castps_si512(_mm512_set1_ps(0.49999997f)), sign)));
  t = _mm512_roundscale_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  t = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), t);
  t = _mm512_min_ps(_mm512_max_ps(t, _mm512_set1_ps(-1024.0f)), _mm512_set1_ps(1024.0f));
  const __m512i q = _mm512_add_epi32(_mm512_cvttps_epi32(t), _mm512_set1_epi32(z));
  return _mm512_min_epi32(_mm512_max_epi32(q, _mm512_set1_epi32(-128)), _mm512_set1_epi32(127));
}

__attribute__((target("avx512f"))) inline __m512 qdq_avx512(__m512 x, float s, std::int32_t z) {
  const __m512i q = quantize_avx512(x, s, z);
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(q, _mm512_set1_epi32(z))),
                       _mm512_set1_ps(s));
}

}  // namespace sentarill::kernels

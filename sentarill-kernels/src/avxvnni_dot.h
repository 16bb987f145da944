#pragma once

// The 256-bit byte dot product of the avxvnni level. A build with SENTARILL_EMULATE_AVXVNNI
// computes it exactly from AVX2 instructions and reports the feature wherever AVX2 is, so
// that the level's kernels can be tested on processors without it.

// GCC 12's AVX-512 headers trip its own uninitialised-value warnings where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#if defined(SENTARILL_EMULATE_AVXVNNI)
#define SR_AVXVNNI_TARGET "avx2,fma"
#else
#define SR_AVXVNNI_TARGET "avx2,fma,avxvnni"
#endif

namespace sentarill::kernels {

// acc + the sums of four products of u's unsigned and s's signed bytes in each 32-bit lane,
// wrapping as vpdpbusd does.
__attribute__((target(SR_AVXVNNI_TARGET))) inline __m256i dpbusd256(__m256i acc, __m256i u,
                                                                    __m256i s) {
#if defined(SENTARILL_EMULATE_AVXVNNI)
  // Even and odd bytes widened to 16 bits: each product fits, and vpmaddwd adds each pair of
  // them into 32 bits without the saturation of vpmaddubsw.
  const __m256i low_byte = _mm256_set1_epi16(0x00ff);
  const __m256i u_even = _mm256_and_si256(u, low_byte), u_odd = _mm256_srli_epi16(u, 8);
  const __m256i s_even = _mm256_srai_epi16(_mm256_slli_epi16(s, 8), 8);
  const __m256i s_odd = _mm256_srai_epi16(s, 8);
  return _mm256_add_epi32(
      acc, _mm256_add_epi32(_mm256_madd_epi16(u_even, s_even), _mm256_madd_epi16(u_odd, s_odd)));
#else
  return _mm256_dpbusd_avx_epi32(acc, u, s);
#endif
}

// Whether the processor has the avxvnni level's byte dot product (CPUID leaf 7 sub-leaf 1,
// EAX bit 4), or, emulating it, AVX2.
bool avxvnni_present();

}  // namespace sentarill::kernels

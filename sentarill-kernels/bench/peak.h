#pragma once

// A level's multiply-add peak on the calling core: short loops of independent float
// multiply-adds and of the 8-bit multiply-add sequence that level's kernels use, timed in the
// benchmark's own run so that a network's rate reads as a fraction of what this core reaches.

// g++ 12 takes the undefined upper halves inside its AVX-512 reductions for uninitialised reads.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "sentarill/kernels/cpu_features.h"

namespace bench {

// Keeps the compiler from taking a value as known, so each use is computed again.
#define BENCH_OPAQUE(v) asm volatile("" : "+x"(v))

// Multiply-adds per second.
struct Peaks {
  double float_macs = 0;
  double int8_macs = 0;
  const char* float_form = "";
  const char* int8_form = "";
};

namespace peak_detail {

constexpr int kIterations = 1 << 20;

template <typename Loop>
double rate(Loop&& loop, double macs_per_iteration) {
  const auto start = std::chrono::steady_clock::now();
  const float sink = loop(kIterations);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  volatile float keep = sink;
  (void)keep;
  return macs_per_iteration * kIterations / s;
}

// Twelve chains: enough to cover the multiply-add latency on two units.
__attribute__((target("avx2,fma"))) inline float fma_avx2(int n) {
  __m256 a = _mm256_set1_ps(0.9999999f), b = _mm256_set1_ps(1e-7f);
  __m256 acc[12];
  _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm256_set1_ps(1.0f);
  for (int i = 0; i < n; ++i) {
    BENCH_OPAQUE(a);
    _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm256_fmadd_ps(x, a, b);
  }
  __m256 s = acc[0];
  _Pragma("GCC unroll 16") for (int k = 1; k < 12; ++k) s = _mm256_add_ps(s, acc[k]);
  return _mm256_cvtss_f32(s);
}

__attribute__((target("avx512f"))) inline float fma_avx512(int n) {
  __m512 a = _mm512_set1_ps(0.9999999f), b = _mm512_set1_ps(1e-7f);
  __m512 acc[12];
  _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm512_set1_ps(1.0f);
  for (int i = 0; i < n; ++i) {
    BENCH_OPAQUE(a);
    _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm512_fmadd_ps(x, a, b);
  }
  __m512 s = acc[0];
  _Pragma("GCC unroll 16") for (int k = 1; k < 12; ++k) s = _mm512_add_ps(s, acc[k]);
  return _mm512_reduce_add_ps(s);
}

// Without FMA: a product and a sum of four lanes.
inline float mul_add_sse(int n) {
  __m128 a = _mm_set1_ps(0.9999999f), b = _mm_set1_ps(1e-7f);
  __m128 acc[12];
  _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm_set1_ps(1.0f);
  for (int i = 0; i < n; ++i) {
    BENCH_OPAQUE(a);
    _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm_add_ps(_mm_mul_ps(x, a), b);
  }
  __m128 s = acc[0];
  _Pragma("GCC unroll 16") for (int k = 1; k < 12; ++k) s = _mm_add_ps(s, acc[k]);
  return _mm_cvtss_f32(s);
}

// vpmaddubsw, vpmaddwd with ones, vpaddd: 32 byte products a sequence.
__attribute__((target("avx2"))) inline float maddubs_avx2(int n) {
  __m256i u = _mm256_set1_epi8(3), s = _mm256_set1_epi8(-2);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[6];
  _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm256_setzero_si256();
  for (int i = 0; i < n; ++i) {
    _Pragma("GCC unroll 16") for (auto& x : acc) {
      BENCH_OPAQUE(u);
      x = _mm256_add_epi32(x, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), ones));
    }
  }
  __m256i t = acc[0];
  _Pragma("GCC unroll 16") for (int k = 1; k < 6; ++k) t = _mm256_add_epi32(t, acc[k]);
  return static_cast<float>(_mm256_extract_epi32(t, 0));
}

__attribute__((target("avx512f,avx512bw"))) inline float maddubs_avx512(int n) {
  __m512i u = _mm512_set1_epi8(3), s = _mm512_set1_epi8(-2);
  const __m512i ones = _mm512_set1_epi16(1);
  __m512i acc[8];
  _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm512_setzero_si512();
  for (int i = 0; i < n; ++i) {
    _Pragma("GCC unroll 16") for (auto& x : acc) {
      BENCH_OPAQUE(u);
      x = _mm512_add_epi32(x, _mm512_madd_epi16(_mm512_maddubs_epi16(u, s), ones));
    }
  }
  return static_cast<float>(_mm512_reduce_add_epi32(acc[0]) + _mm512_reduce_add_epi32(acc[7]));
}

// 256-bit vpdpbusd.
__attribute__((target("avx2,avxvnni"))) inline float dpbusd_avxvnni(int n) {
  __m256i u = _mm256_set1_epi8(3), s = _mm256_set1_epi8(-2);
  __m256i acc[8];
  _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm256_setzero_si256();
  for (int i = 0; i < n; ++i) {
    BENCH_OPAQUE(u);
    _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm256_dpbusd_avx_epi32(x, u, s);
  }
  __m256i t = acc[0];
  _Pragma("GCC unroll 16") for (int k = 1; k < 8; ++k) t = _mm256_add_epi32(t, acc[k]);
  return static_cast<float>(_mm256_extract_epi32(t, 0));
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline float dpbusd_avx512(int n) {
  __m512i u = _mm512_set1_epi8(3), s = _mm512_set1_epi8(-2);
  __m512i acc[8];
  _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm512_setzero_si512();
  for (int i = 0; i < n; ++i) {
    BENCH_OPAQUE(u);
    _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm512_dpbusd_epi32(x, u, s);
  }
  return static_cast<float>(_mm512_reduce_add_epi32(acc[0]) + _mm512_reduce_add_epi32(acc[7]));
}

// pmaddwd on 16-bit values, 8 products an instruction.
inline float madd_sse2(int n) {
  __m128i u = _mm_set1_epi16(3), s = _mm_set1_epi16(-2);
  __m128i acc[8];
  _Pragma("GCC unroll 16") for (auto& x : acc) x = _mm_setzero_si128();
  for (int i = 0; i < n; ++i) {
    _Pragma("GCC unroll 16") for (auto& x : acc) {
      BENCH_OPAQUE(u);
      x = _mm_add_epi32(x, _mm_madd_epi16(u, s));
    }
  }
  __m128i t = acc[0];
  _Pragma("GCC unroll 16") for (int k = 1; k < 8; ++k) t = _mm_add_epi32(t, acc[k]);
  return static_cast<float>(_mm_cvtsi128_si32(t));
}

}  // namespace peak_detail

// Keeps the highest of each peak over the run.
inline void keep_best(Peaks& into, const Peaks& p) {
  into.float_macs = std::max(into.float_macs, p.float_macs);
  into.int8_macs = std::max(into.int8_macs, p.int8_macs);
  into.float_form = p.float_form;
  into.int8_form = p.int8_form;
}

// The peaks at the level the kernels run now: the best of three tries of about 1 M
// iterations each.
inline Peaks measure_peaks() {
  using namespace peak_detail;
  using sentarill::kernels::CpuLevel;
  const sentarill::kernels::CpuFeatures f = sentarill::kernels::cpu_features();
  const CpuLevel level = sentarill::kernels::level_of(f);
  Peaks best;
  for (int t = 0; t < 3; ++t) {
    Peaks p;
    if (level >= CpuLevel::kAvx512) {
      p.float_macs = rate(fma_avx512, 12 * 16);
      p.float_form = "vfmadd zmm";
      if (f.avx512vnni) {
        p.int8_macs = rate(dpbusd_avx512, 8 * 64);
        p.int8_form = "vpdpbusd zmm";
      } else {
        p.int8_macs = rate(maddubs_avx512, 8 * 64);
        p.int8_form = "vpmaddubsw+vpmaddwd+vpaddd zmm";
      }
    } else if (level >= CpuLevel::kAvx2) {
      p.float_macs = rate(fma_avx2, 12 * 8);
      p.float_form = "vfmadd ymm";
      if (level >= CpuLevel::kAvxVnni) {
        p.int8_macs = rate(dpbusd_avxvnni, 8 * 32);
        p.int8_form = "vpdpbusd ymm";
      } else {
        p.int8_macs = rate(maddubs_avx2, 6 * 32);
        p.int8_form = "vpmaddubsw+vpmaddwd+vpaddd ymm";
      }
    } else {
      p.float_macs = rate(mul_add_sse, 12 * 4);
      p.float_form = "mulps+addps xmm";
      p.int8_macs = rate(madd_sse2, 8 * 8);
      p.int8_form = "pmaddwd+paddd xmm";
    }
    keep_best(best, p);
  }
  return best;
}

inline void print_peaks(const Peaks& p) {
  std::printf("peak float %.2f GMAC/s (%s), peak int8 %.2f GMAC/s (%s)\n", p.float_macs * 1e-9,
              p.float_form, p.int8_macs * 1e-9, p.int8_form);
}

// "<label>: <macs> GMAC <unit>, <rate> GMAC/s, <f> of the float peak, <g> of the int8 peak"
// for `macs` multiply-adds done in `seconds`.
inline void print_fraction(const char* label, double macs, double seconds, const Peaks& p,
                           const char* unit) {
  const double r = macs / seconds;
  std::printf("%s: %.3f GMAC %s, %.2f GMAC/s, %.3f of the float peak, %.3f of the int8 peak\n",
              label, macs * 1e-9, unit, r * 1e-9, r / p.float_macs, r / p.int8_macs);
}

}  // namespace bench

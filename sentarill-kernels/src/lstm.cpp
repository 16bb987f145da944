#include "sentarill/kernels/lstm.h"

// GCC 12 warns on the undefined registers inside its own AVX-512 intrinsics (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>

#include "check.h"
#include "lstm_step.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/gemm.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

struct LstmBuffers {
  std::vector<float> projection;  // T·B × 4H
  std::vector<float> h;           // B × H, the previous step's hidden states
  std::vector<float> h_next;      // B × H
  std::vector<float> c;           // B × H
};

using LstmScratch = ThreadScratch<LstmBuffers>;

std::size_t panel_count(std::size_t hidden) {
  return (hidden + kLstmPanelUnits - 1) / kLstmPanelUnits;
}

// Floats of one direction's panels.
std::size_t panel_floats(std::size_t hidden) {
  return panel_count(hidden) * hidden * 4 * kLstmPanelUnits;
}

// Gate step of units j0..j1 of one sequence; g holds the gate values with `stride` between
// the gate blocks.
void gates_scalar(const float* g, std::size_t stride, float* h, float* c, std::size_t j0,
                  std::size_t j1) {
  for (std::size_t j = j0; j < j1; ++j) {
    const float i = lstm_sigmoid(g[j]);
    const float o = lstm_sigmoid(g[stride + j]);
    const float f = lstm_sigmoid(g[2 * stride + j]);
    const float cand = std::tanh(g[3 * stride + j]);
    c[j] = i * cand + f * c[j];
    h[j] = o * std::tanh(c[j]);
  }
}

// gates_scalar kept out of line: inlined into a function built for FMA its products may be
// fused into its sums, differently at each call site, and the AVX2 kernel's tails must agree
// bit for bit whatever the batch.
__attribute__((noinline)) void gates_scalar_outlined(const float* g, std::size_t stride, float* h,
                                                     float* c, std::size_t j0, std::size_t j1) {
  gates_scalar(g, stride, h, c, j0, j1);
}

// exp with the argument clamped to ±87; Cody-Waite reduction and a degree-6 polynomial.
__attribute__((target("avx512f"))) __m512 exp512(__m512 x) {
  // Operand order keeps NaN: max/min return their second operand when either is NaN.
  x = _mm512_min_ps(_mm512_set1_ps(87.0f), _mm512_max_ps(_mm512_set1_ps(-87.0f), x));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

__attribute__((target("avx512f"))) __m512 sigmoid512(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 e =
      exp512(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_max_ps(_mm512_set1_ps(-40.0f), x)));
  const __m512 s = _mm512_div_ps(one, _mm512_add_ps(one, e));
  const __mmask16 big = _mm512_cmp_ps_mask(x, _mm512_set1_ps(40.0f), _CMP_GT_OQ);
  return _mm512_mask_blend_ps(big, s, one);
}

// Polynomial for |x| < 0.625, 1 − 2 / (exp(2|x|) + 1) with the sign of x above.
__attribute__((target("avx512f"))) __m512 tanh512(__m512 x) {
  const __m512 ax = _mm512_abs_ps(x);
  const __m512 z = _mm512_mul_ps(x, x);
  __m512 p = _mm512_set1_ps(-5.70498872745e-3f);
  p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(2.06390887954e-2f));
  p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(-5.37397155531e-2f));
  p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(1.33314422036e-1f));
  p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(-3.33332819422e-1f));
  const __m512 small = _mm512_fmadd_ps(_mm512_mul_ps(p, z), x, x);
  const __m512 e = exp512(_mm512_add_ps(ax, ax));
  const __m512 one = _mm512_set1_ps(1.0f);
  __m512 large = _mm512_sub_ps(one, _mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(e, one)));
  const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
  large = _mm512_mask_sub_ps(large, negative, _mm512_setzero_ps(), large);
  const __mmask16 is_small = _mm512_cmp_ps_mask(ax, _mm512_set1_ps(0.625f), _CMP_LT_OQ);
  return _mm512_mask_blend_ps(is_small, large, small);
}

// The cell and hidden values of 16 units from their four gate sums; c holds the old cell
// values and receives the new ones.
__attribute__((target("avx512f"))) inline __m512 gate16(__m512 gi, __m512 go, __m512 gf, __m512 gc,
                                                        __m512& c) {
  const __m512 i = sigmoid512(gi);
  const __m512 o = sigmoid512(go);
  const __m512 f = sigmoid512(gf);
  const __m512 cand = tanh512(gc);
  c = _mm512_add_ps(_mm512_mul_ps(i, cand), _mm512_mul_ps(f, c));
  return _mm512_mul_ps(o, tanh512(c));
}

// Units 0..16·⌊H/16⌋ sixteen at a time; returns the first unit left for the scalar code.
__attribute__((target("avx512f"))) std::size_t gates_avx512(const float* g, float* h, float* c,
                                                            std::size_t hidden) {
  std::size_t j = 0;
  for (; j + 16 <= hidden; j += 16) {
    __m512 cell = _mm512_loadu_ps(c + j);
    const __m512 hn =
        gate16(_mm512_loadu_ps(g + j), _mm512_loadu_ps(g + hidden + j),
               _mm512_loadu_ps(g + 2 * hidden + j), _mm512_loadu_ps(g + 3 * hidden + j), cell);
    _mm512_storeu_ps(c + j, cell);
    _mm512_storeu_ps(h + j, hn);
  }
  return j;
}

// One direction's share of a step for the panel kernel. Sequence r reads its previous hidden
// state at h_prev + r·prev_stride and writes the new one at h_next + r·next_stride, so the
// layer can read and write the rows of its output in place.
struct StepIo {
  const float* panels;  // the direction's ⌈H/16⌉ panels
  const float* g;       // B × 4H gate sums of the step, the input projection
  const float* bias;    // 4H values added to g, or null when g holds them already
  const float* h_prev;
  std::size_t prev_stride;
  float* h_next;
  std::size_t next_stride;
  float* c;  // B × H cell states, updated
  // The next step's gate sums, fetched into the cache during this step; null for none.
  const float* g_next = nullptr;
};

// The panel kernel: R sequences (from r0) × Q panels (from p0), 4·R·Q vectors of gate sums
// held in registers over the whole product, then the gate step on them. Each sum starts
// from the projection (plus the bias when the product left it out) and adds h[k]·w[k] for k
// ascending, one fused multiply-add each, so a sequence's values never depend on R, Q or the
// batch around it.
template <std::size_t R, std::size_t Q>
__attribute__((target("avx512f"))) void panel_block(const StepIo& io, std::size_t hidden,
                                                    std::size_t p0, std::size_t r0) {
  constexpr std::size_t kCols = 4 * kLstmPanelUnits;
  // The panels stream from the second-level cache; asking 8 rows ahead keeps the loads fed.
  constexpr std::size_t kPrefetchRows = 8;
  const std::size_t g4 = 4 * hidden, panel_size = hidden * kCols;
  __m512 acc[R][Q][4];
  for (std::size_t q = 0; q < Q; ++q) {
    const std::size_t u0 = (p0 + q) * kLstmPanelUnits;
    const std::size_t valid = std::min(kLstmPanelUnits, hidden - u0);
    const __mmask16 mask = static_cast<__mmask16>((1u << valid) - 1);
    for (std::size_t r = 0; r < R; ++r) {
      const float* gr = io.g + (r0 + r) * g4 + u0;
      for (std::size_t gate = 0; gate < 4; ++gate) {
        acc[r][q][gate] = _mm512_maskz_loadu_ps(mask, gr + gate * hidden);
        if (io.bias) {
          acc[r][q][gate] = _mm512_add_ps(
              acc[r][q][gate], _mm512_maskz_loadu_ps(mask, io.bias + u0 + gate * hidden));
        }
      }
    }
  }
  const float* base = io.panels + p0 * panel_size;
  const float* hp[R];
  for (std::size_t r = 0; r < R; ++r) hp[r] = io.h_prev + (r0 + r) * io.prev_stride;
  for (std::size_t k = 0; k < hidden; ++k) {
    __m512 hk[R];
    for (std::size_t r = 0; r < R; ++r) hk[r] = _mm512_set1_ps(hp[r][k]);
    for (std::size_t q = 0; q < Q; ++q) {
      const float* w = base + q * panel_size + k * kCols;
      for (std::size_t gate = 0; gate < 4; ++gate) {
        _mm_prefetch(
            reinterpret_cast<const char*>(w + kPrefetchRows * kCols + gate * kLstmPanelUnits),
            _MM_HINT_T0);
        const __m512 wv = _mm512_load_ps(w + gate * kLstmPanelUnits);
        for (std::size_t r = 0; r < R; ++r) {
          acc[r][q][gate] = _mm512_fmadd_ps(hk[r], wv, acc[r][q][gate]);
        }
      }
    }
  }
  for (std::size_t q = 0; q < Q; ++q) {
    const std::size_t u0 = (p0 + q) * kLstmPanelUnits;
    const std::size_t valid = std::min(kLstmPanelUnits, hidden - u0);
    for (std::size_t r = 0; r < R; ++r) {
      float* cr = io.c + (r0 + r) * hidden + u0;
      float* hr = io.h_next + (r0 + r) * io.next_stride + u0;
      if (valid == kLstmPanelUnits) {
        __m512 cell = _mm512_loadu_ps(cr);
        const __m512 hn = gate16(acc[r][q][0], acc[r][q][1], acc[r][q][2], acc[r][q][3], cell);
        _mm512_storeu_ps(cr, cell);
        _mm512_storeu_ps(hr, hn);
      } else {
        // The units past the last full 16 take the ordinary gate code.
        alignas(64) float sums[4 * kLstmPanelUnits];
        for (std::size_t gate = 0; gate < 4; ++gate) {
          _mm512_store_ps(sums + gate * kLstmPanelUnits, acc[r][q][gate]);
        }
        gates_scalar(sums, kLstmPanelUnits, hr, cr, 0, valid);
      }
    }
  }
}

// Rows r0..r0+R over every panel, Q panels at a time while Q remain; `backwards` takes the
// groups last to first. Panels are independent, so their order changes no value.
template <std::size_t R, std::size_t Q>
__attribute__((target("avx512f"))) void panel_rows(const StepIo& io, std::size_t hidden,
                                                   std::size_t r0, bool backwards) {
  const std::size_t count = panel_count(hidden), full = count / Q * Q;
  if (!backwards) {
    for (std::size_t p = 0; p < full; p += Q) panel_block<R, Q>(io, hidden, p, r0);
    for (std::size_t p = full; p < count; ++p) panel_block<R, 1>(io, hidden, p, r0);
    return;
  }
  for (std::size_t p = count; p > full; --p) panel_block<R, 1>(io, hidden, p - 1, r0);
  for (std::size_t p = full; p > 0; p -= Q) panel_block<R, Q>(io, hidden, p - Q, r0);
}

// Up to four sequences: one pass over the panels; two take two panels at a time so that 16
// vectors of sums stay busy, one sequence a panel at a time, which measured faster than four
// here. More sequences: panel by panel, each panel (H × 64 floats) read for every block of
// four rows while it is still in the first-level cache. The layer alternates `backwards`
// from step to step, so a step starts on the panel the step before ended on, still in the
// first-level cache.
__attribute__((target("avx512f"))) void packed_step(const StepIo& io, std::size_t hidden,
                                                    std::size_t b, bool backwards) {
  switch (b) {
    case 4:
      panel_rows<4, 1>(io, hidden, 0, backwards);
      return;
    case 3:
      panel_rows<3, 1>(io, hidden, 0, backwards);
      return;
    case 2:
      panel_rows<2, 2>(io, hidden, 0, backwards);
      return;
    case 1:
      panel_rows<1, 1>(io, hidden, 0, backwards);
      return;
    default:
      break;
  }
  const std::size_t full = b / 4 * 4, count = panel_count(hidden);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = backwards ? count - 1 - i : i;
    for (std::size_t r = 0; r < full; r += 4) panel_block<4, 1>(io, hidden, p, r);
    switch (b - full) {
      case 3:
        panel_block<3, 1>(io, hidden, p, full);
        break;
      case 2:
        panel_block<2, 1>(io, hidden, p, full);
        break;
      case 1:
        panel_block<1, 1>(io, hidden, p, full);
        break;
      default:
        break;
    }
  }
}

// The AVX2 + FMA forms: the same formulas and sums, 8 units to a vector.

// exp512's steps; 2^n is built in the exponent field, exact for the clamped range. The forms
// below take N vectors at once, step by step, so that their long chains of dependent
// instructions overlap.
template <std::size_t N>
__attribute__((target("avx2,fma"))) inline void exp256(__m256 (&x)[N]) {
  __m256 n[N], r[N], p[N];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    x[v] = _mm256_min_ps(_mm256_set1_ps(87.0f), _mm256_max_ps(_mm256_set1_ps(-87.0f), x[v]));
    n[v] = _mm256_round_ps(_mm256_mul_ps(x[v], _mm256_set1_ps(1.44269504088896341f)),
                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    r[v] = _mm256_fnmadd_ps(n[v], _mm256_set1_ps(0.693359375f), x[v]);
    r[v] = _mm256_fnmadd_ps(n[v], _mm256_set1_ps(-2.12194440e-4f), r[v]);
    p[v] = _mm256_set1_ps(1.9875691500e-4f);
  }
  for (const float coefficient :
       {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f}) {
#pragma GCC unroll 8
    for (std::size_t v = 0; v < N; ++v) {
      p[v] = _mm256_fmadd_ps(p[v], r[v], _mm256_set1_ps(coefficient));
    }
  }
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    p[v] =
        _mm256_fmadd_ps(p[v], _mm256_mul_ps(r[v], r[v]), _mm256_add_ps(r[v], _mm256_set1_ps(1.0f)));
    const __m256i two_n =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n[v]), _mm256_set1_epi32(127)), 23);
    x[v] = _mm256_mul_ps(p[v], _mm256_castsi256_ps(two_n));
  }
}

template <std::size_t N>
__attribute__((target("avx2,fma"))) inline void sigmoid256(__m256 (&x)[N]) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 e[N];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    e[v] = _mm256_sub_ps(_mm256_setzero_ps(), _mm256_max_ps(_mm256_set1_ps(-40.0f), x[v]));
  }
  exp256(e);
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    const __m256 s = _mm256_div_ps(one, _mm256_add_ps(one, e[v]));
    x[v] = _mm256_blendv_ps(s, one, _mm256_cmp_ps(x[v], _mm256_set1_ps(40.0f), _CMP_GT_OQ));
  }
}

template <std::size_t N>
__attribute__((target("avx2,fma"))) inline void tanh256(__m256 (&x)[N]) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 ax[N], small[N], e[N];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    ax[v] = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x[v]);
    const __m256 z = _mm256_mul_ps(x[v], x[v]);
    __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
    small[v] = _mm256_fmadd_ps(_mm256_mul_ps(p, z), x[v], x[v]);
    e[v] = _mm256_add_ps(ax[v], ax[v]);
  }
  exp256(e);
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    __m256 large =
        _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e[v], one)));
    const __m256 negative = _mm256_cmp_ps(x[v], _mm256_setzero_ps(), _CMP_LT_OQ);
    large = _mm256_blendv_ps(large, _mm256_sub_ps(_mm256_setzero_ps(), large), negative);
    x[v] =
        _mm256_blendv_ps(large, small[v], _mm256_cmp_ps(ax[v], _mm256_set1_ps(0.625f), _CMP_LT_OQ));
  }
}

// The gate step of N vectors of 8 units: g[v] holds the i, o, f and c sums of vector v, c[v]
// the old cell values, replaced by the new ones; the new hidden values are returned in h.
template <std::size_t N>
__attribute__((target("avx2,fma"))) inline void gate8(__m256 (&g)[N][4], __m256 (&c)[N],
                                                      __m256 (&h)[N]) {
  __m256 sig[3 * N];  // i, o and f of each vector
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    sig[3 * v] = g[v][0];
    sig[3 * v + 1] = g[v][1];
    sig[3 * v + 2] = g[v][2];
    h[v] = g[v][3];
  }
  sigmoid256(sig);
  tanh256(h);
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) {
    c[v] = _mm256_add_ps(_mm256_mul_ps(sig[3 * v], h[v]), _mm256_mul_ps(sig[3 * v + 2], c[v]));
    h[v] = c[v];
  }
  tanh256(h);
#pragma GCC unroll 8
  for (std::size_t v = 0; v < N; ++v) h[v] = _mm256_mul_ps(sig[3 * v + 1], h[v]);
}

// One vector's gate step.
__attribute__((target("avx2,fma"))) inline __m256 gate8(__m256 gi, __m256 go, __m256 gf, __m256 gc,
                                                        __m256& c) {
  __m256 g[1][4] = {{gi, go, gf, gc}}, cell[1] = {c}, h[1];
  gate8(g, cell, h);
  c = cell[0];
  return h[0];
}

// Units 0..8·⌊H/8⌋ eight at a time; returns the first unit left for the scalar code.
__attribute__((target("avx2,fma"))) std::size_t gates_avx2(const float* g, float* h, float* c,
                                                           std::size_t hidden) {
  std::size_t j = 0;
  for (; j + 8 <= hidden; j += 8) {
    __m256 cell = _mm256_loadu_ps(c + j);
    const __m256 hn =
        gate8(_mm256_loadu_ps(g + j), _mm256_loadu_ps(g + hidden + j),
              _mm256_loadu_ps(g + 2 * hidden + j), _mm256_loadu_ps(g + 3 * hidden + j), cell);
    _mm256_storeu_ps(c + j, cell);
    _mm256_storeu_ps(h + j, hn);
  }
  return j;
}

// Lanes below n set, for the masked loads of a part-filled half panel.
__attribute__((target("avx2,fma"))) inline __m256i lanes_below8(std::size_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The first n (at most 8) floats at p, zeros after: a plain load when all 8 are there, as the
// masked load measured slow on AMD processors where it starts each step's sums.
__attribute__((target("avx2,fma"))) inline __m256 load_lanes(const float* p, std::size_t n) {
  return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, lanes_below8(n));
}

// panel_block with 8-unit halves of a panel: R sequences (from r0) × N halves (from half h0
// of panel p), 4·R·N vectors of sums in registers (at most 12 of the 16), each sum in the
// order panel_block uses, so a sequence's values again never depend on R, N or the batch.
// The small loops are unrolled by force: an array of sums indexed in a loop stays in memory.
template <std::size_t R, std::size_t N>
__attribute__((target("avx2,fma"))) void half_block(const StepIo& io, std::size_t hidden,
                                                    std::size_t p, std::size_t h0, std::size_t r0) {
  constexpr std::size_t kCols = 4 * kLstmPanelUnits, kHalf = kLstmPanelUnits / 2;
  constexpr std::size_t kPrefetchRows = 8;
  const std::size_t g4 = 4 * hidden, panel_size = hidden * kCols;
  __m256 acc[R][N][4];
  std::size_t valid[N];
#pragma GCC unroll 4
  for (std::size_t q = 0; q < N; ++q) {
    const std::size_t u0 = p * kLstmPanelUnits + (h0 + q) * kHalf;
    valid[q] = u0 < hidden ? std::min(kHalf, hidden - u0) : 0;
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      const float* gr = io.g + (r0 + r) * g4 + u0;
#pragma GCC unroll 4
      for (std::size_t gate = 0; gate < 4; ++gate) {
        acc[r][q][gate] = load_lanes(gr + gate * hidden, valid[q]);
        if (io.bias) {
          acc[r][q][gate] =
              _mm256_add_ps(acc[r][q][gate], load_lanes(io.bias + u0 + gate * hidden, valid[q]));
        }
      }
    }
  }
  const float* base = io.panels + p * panel_size + h0 * kHalf;
  const float* hp[R];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) hp[r] = io.h_prev + (r0 + r) * io.prev_stride;
  for (std::size_t k = 0; k < hidden; ++k) {
    const float* w = base + k * kCols;
    if (h0 == 0) {
#pragma GCC unroll 4
      for (std::size_t gate = 0; gate < 4; ++gate) {
        _mm_prefetch(
            reinterpret_cast<const char*>(w + kPrefetchRows * kCols + gate * kLstmPanelUnits),
            _MM_HINT_T0);
      }
    }
    __m256 hk[R];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) hk[r] = _mm256_broadcast_ss(hp[r] + k);
#pragma GCC unroll 4
    for (std::size_t q = 0; q < N; ++q) {
#pragma GCC unroll 4
      for (std::size_t gate = 0; gate < 4; ++gate) {
        const __m256 wv = _mm256_load_ps(w + gate * kLstmPanelUnits + q * kHalf);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < R; ++r) {
          acc[r][q][gate] = _mm256_fmadd_ps(hk[r], wv, acc[r][q][gate]);
        }
      }
    }
  }
  if (valid[N - 1] == kHalf) {
    // Every half whole: all R·N gate steps at once.
    __m256 sums[R * N][4], cell[R * N], hn[R * N];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < R * N; ++v) {
      const std::size_t r = v / N, q = v % N;
#pragma GCC unroll 4
      for (std::size_t gate = 0; gate < 4; ++gate) sums[v][gate] = acc[r][q][gate];
      cell[v] = _mm256_loadu_ps(io.c + (r0 + r) * hidden + p * kLstmPanelUnits + (h0 + q) * kHalf);
    }
    gate8(sums, cell, hn);
#pragma GCC unroll 8
    for (std::size_t v = 0; v < R * N; ++v) {
      const std::size_t r = v / N, u0 = p * kLstmPanelUnits + (h0 + v % N) * kHalf;
      _mm256_storeu_ps(io.c + (r0 + r) * hidden + u0, cell[v]);
      _mm256_storeu_ps(io.h_next + (r0 + r) * io.next_stride + u0, hn[v]);
    }
    return;
  }
#pragma GCC unroll 4
  for (std::size_t q = 0; q < N; ++q) {
    const std::size_t u0 = p * kLstmPanelUnits + (h0 + q) * kHalf;
    if (valid[q] == 0) continue;
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      float* cr = io.c + (r0 + r) * hidden + u0;
      float* hr = io.h_next + (r0 + r) * io.next_stride + u0;
      if (valid[q] == kHalf) {
        __m256 cell = _mm256_loadu_ps(cr);
        const __m256 hn = gate8(acc[r][q][0], acc[r][q][1], acc[r][q][2], acc[r][q][3], cell);
        _mm256_storeu_ps(cr, cell);
        _mm256_storeu_ps(hr, hn);
      } else {
        alignas(32) float sums[4 * kHalf];
#pragma GCC unroll 4
        for (std::size_t gate = 0; gate < 4; ++gate) {
          _mm256_store_ps(sums + gate * kHalf, acc[r][q][gate]);
        }
        gates_scalar_outlined(sums, kHalf, hr, cr, 0, valid[q]);
      }
    }
  }
}

// The sums of R sequences (from r0) for the G vectors v0..v0+G of panel p, vector v being the
// 8 units of half v % 2 of gate v / 2, in the order panel_block uses; written to sums, 8
// vectors of 8 floats per sequence. A block of G vectors reads only their cache lines of the
// panel, so the blocks of a step together read each line about once.
template <std::size_t R, std::size_t G>
__attribute__((target("avx2,fma"))) void sums_block(const StepIo& io, std::size_t hidden,
                                                    std::size_t p, std::size_t v0, std::size_t r0,
                                                    float* sums) {
  constexpr std::size_t kCols = 4 * kLstmPanelUnits, kHalf = kLstmPanelUnits / 2;
  const std::size_t g4 = 4 * hidden, panel_size = hidden * kCols;
  __m256 acc[R][G];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < G; ++q) {
    const std::size_t gate = (v0 + q) / 2, u0 = p * kLstmPanelUnits + (v0 + q) % 2 * kHalf;
    const std::size_t valid = u0 < hidden ? hidden - u0 : 0;
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      acc[r][q] = load_lanes(io.g + (r0 + r) * g4 + gate * hidden + u0, valid);
      if (io.bias) {
        acc[r][q] = _mm256_add_ps(acc[r][q], load_lanes(io.bias + gate * hidden + u0, valid));
      }
    }
  }
  const float* base = io.panels + p * panel_size;
  const float* hp[R];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) hp[r] = io.h_prev + (r0 + r) * io.prev_stride;
  for (std::size_t k = 0; k < hidden; ++k) {
    const float* w = base + k * kCols;
    if constexpr (R * G + G + 1 <= 16) {
      // The weights first, then one broadcast at a time: R·G sums, G weights and one
      // broadcast fill the 16 registers at 4 × 3.
      __m256 wv[G];
#pragma GCC unroll 8
      for (std::size_t q = 0; q < G; ++q) {
        const std::size_t v = v0 + q;
        wv[q] = _mm256_load_ps(w + v / 2 * kLstmPanelUnits + v % 2 * kHalf);
      }
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) {
        const __m256 hk = _mm256_broadcast_ss(hp[r] + k);
#pragma GCC unroll 8
        for (std::size_t q = 0; q < G; ++q) acc[r][q] = _mm256_fmadd_ps(hk, wv[q], acc[r][q]);
      }
    } else {
      __m256 hk[R];
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) hk[r] = _mm256_broadcast_ss(hp[r] + k);
#pragma GCC unroll 8
      for (std::size_t q = 0; q < G; ++q) {
        const std::size_t v = v0 + q;
        const __m256 wv = _mm256_load_ps(w + v / 2 * kLstmPanelUnits + v % 2 * kHalf);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < R; ++r) acc[r][q] = _mm256_fmadd_ps(hk[r], wv, acc[r][q]);
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t q = 0; q < G; ++q) {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      _mm256_store_ps(sums + (r * 8 + v0 + q) * kHalf, acc[r][q]);
    }
  }
}

// The gate step of n sequences (from r0) of panel p on their sums.
__attribute__((target("avx2,fma"))) void gates_from_sums(const StepIo& io, std::size_t hidden,
                                                         std::size_t p, std::size_t r0,
                                                         std::size_t n, const float* sums) {
  constexpr std::size_t kHalf = kLstmPanelUnits / 2;
  std::size_t r = 0;
  // A whole panel: both halves of a sequence at once, which measured faster than one or four.
  if ((p + 1) * kLstmPanelUnits <= hidden) {
    for (; r < n; ++r) {
      __m256 g[2][4], cell[2], h[2];
      float* cr = io.c + (r0 + r) * hidden + p * kLstmPanelUnits;
      float* hr = io.h_next + (r0 + r) * io.next_stride + p * kLstmPanelUnits;
#pragma GCC unroll 2
      for (std::size_t half = 0; half < 2; ++half) {
        const float* s = sums + (r * 8 + half) * kHalf;  // gate g at s + 2g·8
#pragma GCC unroll 4
        for (std::size_t gate = 0; gate < 4; ++gate) {
          g[half][gate] = _mm256_load_ps(s + 2 * gate * kHalf);
        }
        cell[half] = _mm256_loadu_ps(cr + half * kHalf);
      }
      gate8(g, cell, h);
#pragma GCC unroll 2
      for (std::size_t half = 0; half < 2; ++half) {
        _mm256_storeu_ps(cr + half * kHalf, cell[half]);
        _mm256_storeu_ps(hr + half * kHalf, h[half]);
      }
    }
  }
  for (; r < n; ++r) {
    for (std::size_t half = 0; half < 2; ++half) {
      const std::size_t u0 = p * kLstmPanelUnits + half * kHalf;
      if (u0 >= hidden) break;
      const std::size_t valid = std::min(kHalf, hidden - u0);
      const float* s = sums + (r * 8 + half) * kHalf;  // gate g at s + 2g·8
      float* cr = io.c + (r0 + r) * hidden + u0;
      float* hr = io.h_next + (r0 + r) * io.next_stride + u0;
      if (valid == kHalf) {
        __m256 cell = _mm256_loadu_ps(cr);
        const __m256 hn = gate8(_mm256_load_ps(s), _mm256_load_ps(s + 2 * kHalf),
                                _mm256_load_ps(s + 4 * kHalf), _mm256_load_ps(s + 6 * kHalf), cell);
        _mm256_storeu_ps(cr, cell);
        _mm256_storeu_ps(hr, hn);
      } else {
        gates_scalar_outlined(s, 2 * kHalf, hr, cr, 0, valid);
      }
    }
  }
}

// Rows r0..r0+n (n ≤ 4) of panel p. One sequence takes all 8 vectors of sums in one pass and
// its gate step at once. More go through the sums buffer in blocks whose sums stay in the
// 16 registers: three or two sequences × 4 vectors, twice; four sequences × 3, 3 and 2
// vectors, the weights loaded before the broadcasts so that 12 sums fit.
__attribute__((target("avx2,fma"))) void panel_avx2(const StepIo& io, std::size_t hidden,
                                                    std::size_t p, std::size_t r0, std::size_t n) {
  if (n == 1) {
    half_block<1, 2>(io, hidden, p, 0, r0);
    return;
  }
  alignas(32) float sums[4 * 4 * kLstmPanelUnits];
  switch (n) {
    case 4:
      sums_block<4, 3>(io, hidden, p, 0, r0, sums);
      sums_block<4, 3>(io, hidden, p, 3, r0, sums);
      sums_block<4, 2>(io, hidden, p, 6, r0, sums);
      break;
    case 3:
      sums_block<3, 4>(io, hidden, p, 0, r0, sums);
      sums_block<3, 4>(io, hidden, p, 4, r0, sums);
      break;
    default:
      sums_block<2, 4>(io, hidden, p, 0, r0, sums);
      sums_block<2, 4>(io, hidden, p, 4, r0, sums);
      break;
  }
  gates_from_sums(io, hidden, p, r0, n, sums);
}

// packed_step's order on AVX2: panel after panel, `backwards` last to first; each panel
// (H × 64 floats, the first-level cache) serves every sequence in blocks of at most 4 before
// the next is read, five left as 3 + 2 rather than 4 + 1.
__attribute__((target("avx2,fma"))) void packed_step_avx2(const StepIo& io, std::size_t hidden,
                                                          std::size_t b, bool backwards) {
  const std::size_t count = panel_count(hidden);
  // The projection is far larger than the caches: each panel asks for its share of the next
  // step's sums, 16 floats a line.
  const std::size_t lines = io.g_next ? (b * 4 * hidden + 15) / 16 : 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t l = i * lines / count; l < (i + 1) * lines / count; ++l) {
      _mm_prefetch(reinterpret_cast<const char*>(io.g_next + l * 16), _MM_HINT_T0);
    }
    const std::size_t p = backwards ? count - 1 - i : i;
    for (std::size_t r = 0; r < b;) {
      const std::size_t n = b - r == 5 ? 3 : std::min<std::size_t>(4, b - r);
      panel_avx2(io, hidden, p, r, n);
      r += n;
    }
  }
}

bool has_panels(const BiLstmLayer& layer) {
  return layer.recurrent_panels.size() == 2 * panel_floats(layer.hidden);
}

// The vector form of the step the processor runs.
enum class StepForm { kPortable, kAvx2, kAvx512 };

StepForm step_form() {
  const CpuFeatures features = cpu_features();
  if (features.avx512f) return StepForm::kAvx512;
  if (level_of(features) >= CpuLevel::kAvx2) return StepForm::kAvx2;
  return StepForm::kPortable;
}

void run_packed_step(StepForm form, const StepIo& io, std::size_t hidden, std::size_t b,
                     bool backwards) {
  if (form == StepForm::kAvx512) {
    packed_step(io, hidden, b, backwards);
  } else {
    packed_step_avx2(io, hidden, b, backwards);
  }
}

}  // namespace

float lstm_sigmoid(float x) {
  if (x > 40.0f) return 1.0f;
  return 1.0f / (1.0f + std::exp(-std::max(x, -40.0f)));
}

void pack_recurrent_panels(BiLstmLayer& layer) {
  const std::size_t hid = layer.hidden, g4 = 4 * hid, count = panel_count(hid);
  check(layer.recurrent_weights.size() >= 2 * hid * g4,
        "lstm: recurrent weights shorter than 2×H×4H");
  layer.recurrent_panels.assign(2 * panel_floats(hid), 0.0f);
  for (std::size_t d = 0; d < 2; ++d) {
    for (std::size_t p = 0; p < count; ++p) {
      float* panel = layer.recurrent_panels.data() + (d * count + p) * hid * 4 * kLstmPanelUnits;
      for (std::size_t k = 0; k < hid; ++k) {
        const float* src = layer.recurrent_weights.data() + (d * hid + k) * g4;
        for (std::size_t gate = 0; gate < 4; ++gate) {
          for (std::size_t u = 0; u < kLstmPanelUnits && p * kLstmPanelUnits + u < hid; ++u) {
            panel[(k * 4 + gate) * kLstmPanelUnits + u] = src[gate * hid + p * kLstmPanelUnits + u];
          }
        }
      }
    }
  }
}

void lstm_step(const BiLstmLayer& layer, std::size_t direction, std::span<float> g,
               std::span<const float> h_prev, std::span<float> h_next, std::span<float> c,
               std::size_t b) {
  const std::size_t hid = layer.hidden, g4 = 4 * hid;
  check(direction < 2, "lstm: direction must be 0 or 1");
  check(g.size() >= b * g4 && h_prev.size() >= b * hid && h_next.size() >= b * hid &&
            c.size() >= b * hid,
        "lstm: step buffers shorter than their shapes");
  const StepForm form = step_form();
  if (form != StepForm::kPortable && has_panels(layer)) {
    const StepIo io{layer.recurrent_panels.data() + direction * panel_floats(hid),
                    g.data(),
                    nullptr,
                    h_prev.data(),
                    hid,
                    h_next.data(),
                    hid,
                    c.data()};
    run_packed_step(form, io, hid, b, false);
    return;
  }
  check(layer.recurrent_weights.size() >= 2 * hid * g4,
        "lstm: recurrent weights shorter than 2×H×4H");
  const std::span<const float> rh(layer.recurrent_weights.data() + direction * hid * g4, hid * g4);
  gemm_accumulate(h_prev.first(b * hid), rh, g.first(b * g4), b, g4, hid);
  for (std::size_t seq = 0; seq < b; ++seq) {
    const float* gs = g.data() + seq * g4;
    float* hs = h_next.data() + seq * hid;
    float* cs = c.data() + seq * hid;
    const std::size_t done = form == StepForm::kAvx512 ? gates_avx512(gs, hs, cs, hid)
                             : form == StepForm::kAvx2 ? gates_avx2(gs, hs, cs, hid)
                                                       : 0;
    gates_scalar(gs, hid, hs, cs, done, hid);
  }
}

namespace {

void check_layer(const BiLstmLayer& layer, std::span<const float> x, std::size_t t, std::size_t b,
                 std::size_t out_size) {
  const std::size_t hid = layer.hidden, in = layer.input, g4 = 4 * hid;
  check(layer.input_weights.size() >= 2 * in * g4 &&
            layer.recurrent_weights.size() >= 2 * hid * g4 && layer.bias.size() >= 2 * g4,
        "lstm: layer weights do not match its sizes");
  check(x.size() >= t * b * in, "lstm: input shorter than T×B×I");
  check(out_size >= t * b * 2 * hid, "lstm: output shorter than T×B×2H");
}

// G = x · Wx_d for all T·B rows into `projection`, plus b_d `with_bias`.
void project(const BiLstmLayer& layer, std::span<const float> x, std::size_t rows,
             std::size_t direction, bool with_bias, std::span<float> projection) {
  const std::size_t in = layer.input, g4 = 4 * layer.hidden;
  const std::span<const float> wx(layer.input_weights.data() + direction * in * g4, in * g4);
  const std::span<const float> bias(layer.bias.data() + direction * g4, g4);
  if (with_bias) {
    linear_sgemm(x.first(rows * in), wx, bias, projection.first(rows * g4), rows, g4, in);
  } else {
    gemm_product(x.first(rows * in), wx, projection.first(rows * g4), rows, g4, in);
  }
}

// The panel kernel's share of direction d at its step `step`, `first` when no step came
// before: the previous hidden states are then the zeros, else the output rows of the step
// before (after, reversed), and the new ones go straight into the output rows. g holds the
// product without the bias; the kernel adds it as it loads the sums, which spares the
// product a pass that fills its output with the bias.
StepIo step_io(const BiLstmLayer& layer, std::size_t direction, const float* g, const float* zeros,
               float* c, float* out, std::size_t b, std::size_t t, std::size_t step, bool reverse,
               bool first) {
  const std::size_t hid = layer.hidden, row = 2 * hid;
  const std::size_t before = reverse ? step + 1 : step - 1;
  const bool last = reverse ? step == 0 : step + 1 == t;
  const std::size_t next = reverse ? step - 1 : step + 1;
  return StepIo{layer.recurrent_panels.data() + direction * panel_floats(hid),
                g + step * b * 4 * hid,
                layer.bias.data() + direction * 4 * hid,
                first ? zeros : out + before * b * row + direction * hid,
                first ? hid : row,
                out + step * b * row + direction * hid,
                row,
                c,
                last ? nullptr : g + next * b * 4 * hid};
}

}  // namespace

void lstm_direction_forward(const BiLstmLayer& layer, std::span<const float> x, std::size_t t,
                            std::size_t b, std::size_t direction, bool reverse,
                            std::span<float> out) {
  const std::size_t hid = layer.hidden, g4 = 4 * hid;
  check(direction < 2, "lstm: direction must be 0 or 1");
  check_layer(layer, x, t, b, out.size());

  auto scratch = LstmScratch::borrow("lstm scratch re-entered");
  if (scratch->projection.size() < t * b * g4) scratch->projection.resize(t * b * g4);
  const StepForm form = step_form();
  const bool packed = form != StepForm::kPortable && has_panels(layer);
  project(layer, x, t * b, direction, !packed, scratch->projection);
  scratch->h.assign(b * hid, 0.0f);
  scratch->c.assign(b * hid, 0.0f);
  if (packed) {
    for (std::size_t s = 0; s < t; ++s) {
      const std::size_t step = reverse ? t - 1 - s : s;
      run_packed_step(form,
                      step_io(layer, direction, scratch->projection.data(), scratch->h.data(),
                              scratch->c.data(), out.data(), b, t, step, reverse, s == 0),
                      hid, b, s % 2 == 1);
    }
    return;
  }
  scratch->h_next.resize(b * hid);
  for (std::size_t s = 0; s < t; ++s) {
    const std::size_t step = reverse ? t - 1 - s : s;
    const std::span<float> g(scratch->projection.data() + step * b * g4, b * g4);
    lstm_step(layer, direction, g, scratch->h, scratch->h_next, scratch->c, b);
    for (std::size_t seq = 0; seq < b; ++seq) {
      const float* hs = scratch->h_next.data() + seq * hid;
      std::copy(hs, hs + hid, out.data() + (step * b + seq) * 2 * hid + direction * hid);
    }
    scratch->h.swap(scratch->h_next);
  }
}

void bilstm_layer_forward(const BiLstmLayer& layer, std::span<const float> x, std::size_t t,
                          std::size_t b, std::vector<float>& out) {
  // Every value is written by one of the two directions, so the old contents need no clearing.
  out.resize(t * b * 2 * layer.hidden);
  lstm_direction_forward(layer, x, t, b, 0, false, out);
  lstm_direction_forward(layer, x, t, b, 1, true, out);
}

}  // namespace sentarill::kernels

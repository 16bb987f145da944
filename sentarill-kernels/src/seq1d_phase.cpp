#include "seq1d_phase.h"

// GCC 12 warns on the undefined registers inside its own AVX-512 intrinsics (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstdint>
#include <vector>

#include "check.h"
#include "sentarill/kernels/cpu_features.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

constexpr std::size_t kFilters = 8;            // filters per register block
constexpr std::size_t kVectors = 3;            // vectors of 16 positions per filter
constexpr std::size_t kBlock = 16 * kVectors;  // positions per block, a multiple of 3

struct PhaseBuffers {
  std::vector<float> phases;         // stride × M: phase φ holds x[m·stride + φ]
  std::vector<float> bank;           // per group of 8 filters: taps × 8 weights
  std::vector<float> bias;           // per group of 8 filters: 8 values
  std::vector<std::size_t> offsets;  // per tap j: where x[p·stride + j] sits, less p
  std::vector<float> folded;         // one block's folded taps: x[a] + x[b], tap after tap
  std::vector<std::size_t> folded_offsets;
};

using PhaseScratch = ThreadScratch<PhaseBuffers>;

__mmask16 lanes_below(std::size_t start, std::size_t limit) {
  if (start >= limit) return 0;
  const std::size_t n = limit - start;
  return n >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

// The pooled values of 48 positions held in three vectors: lanes t of the answer are the
// positions 3t + o for o = 0, 1, 2, compared left to right; a NaN is passed over.
__attribute__((target("avx512f"))) __m512 pool3(__m512 v0, __m512 v1, __m512 v2) {
  const __m512i three_t =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(3));
  __m512 m = _mm512_setzero_ps();
  for (int o = 0; o < 3; ++o) {
    const __m512i idx = _mm512_add_epi32(three_t, _mm512_set1_epi32(o));
    const __mmask16 high = _mm512_cmpge_epi32_mask(idx, _mm512_set1_epi32(32));
    const __m512 low_part = _mm512_permutex2var_ps(v0, idx, v1);
    const __m512 v = _mm512_mask_blend_ps(high, low_part, _mm512_permutexvar_ps(idx, v2));
    if (o == 0) {
      m = v;
    } else {
      const __mmask16 take =
          _mm512_cmp_ps_mask(v, m, _CMP_GT_OQ) | _mm512_cmp_ps_mask(m, m, _CMP_UNORD_Q);
      m = _mm512_mask_blend_ps(take, m, v);
    }
  }
  return m;
}

// acc[f][v] += w[f] · xs[v] for the 8 filters of one tap.
__attribute__((target("avx512f"))) inline void add_tap(__m512 (&acc)[kFilters][kVectors],
                                                       const __m512 (&xs)[kVectors],
                                                       const float* w) {
  for (std::size_t f = 0; f < kFilters; ++f) {
    const __m512 wv = _mm512_set1_ps(w[f]);
    for (std::size_t v = 0; v < kVectors; ++v) acc[f][v] = _mm512_fmadd_ps(wv, xs[v], acc[f][v]);
  }
}

// Stores the 3 vectors of sums of one filter: |value| with `absolute`, then either the 48
// values or, with kPool, their 16 pooled values.
template <bool kPool>
__attribute__((target("avx512f"))) inline void store_block(__m512 (&acc)[kVectors], bool absolute,
                                                           float* row, std::size_t p0,
                                                           std::size_t limit) {
  if (absolute) {
    for (std::size_t v = 0; v < kVectors; ++v) acc[v] = _mm512_abs_ps(acc[v]);
  }
  if constexpr (kPool) {
    const std::size_t t0 = p0 / 3;
    _mm512_mask_storeu_ps(row + t0, lanes_below(t0, limit), pool3(acc[0], acc[1], acc[2]));
  } else {
    for (std::size_t v = 0; v < kVectors; ++v) {
      const std::size_t at = p0 + 16 * v;
      _mm512_mask_storeu_ps(row + at, lanes_below(at, limit), acc[v]);
    }
  }
}

// One block of 48 positions from p0 for 8 filters. base + offsets[j] + p − p0 is
// x[p·stride + j].
// rows[f] is filter f's output row, null for the padding filters of the last group; limit is
// the row's length.
template <bool kFolded, bool kPool>
__attribute__((target("avx512f"))) void conv_block(const float* base, const std::size_t* offsets,
                                                   std::size_t k, const float* w, const float* bias,
                                                   bool absolute, float* const* rows,
                                                   std::size_t p0, std::size_t limit) {
  __m512 acc[kFilters][kVectors];
  for (std::size_t f = 0; f < kFilters; ++f) {
    for (std::size_t v = 0; v < kVectors; ++v) acc[f][v] = _mm512_set1_ps(bias[f]);
  }
  if constexpr (kFolded) {
    const std::size_t half = k / 2;
    for (std::size_t j = 0; j < half; ++j) {
      const float* a = base + offsets[j];
      const float* b = base + offsets[k - 1 - j];
      __m512 xs[kVectors];
      for (std::size_t v = 0; v < kVectors; ++v) {
        xs[v] = _mm512_add_ps(_mm512_loadu_ps(a + 16 * v), _mm512_loadu_ps(b + 16 * v));
      }
      add_tap(acc, xs, w + j * kFilters);
    }
    if (k % 2 == 1) {
      const float* a = base + offsets[half];
      __m512 xs[kVectors];
      for (std::size_t v = 0; v < kVectors; ++v) xs[v] = _mm512_loadu_ps(a + 16 * v);
      add_tap(acc, xs, w + half * kFilters);
    }
  } else {
    for (std::size_t j = 0; j < k; ++j) {
      const float* a = base + offsets[j];
      __m512 xs[kVectors];
      for (std::size_t v = 0; v < kVectors; ++v) xs[v] = _mm512_loadu_ps(a + 16 * v);
      add_tap(acc, xs, w + j * kFilters);
    }
  }
  for (std::size_t f = 0; f < kFilters; ++f) {
    if (rows[f]) store_block<kPool>(acc[f], absolute, rows[f], p0, limit);
  }
}

using BlockFn = void (*)(const float*, const std::size_t*, std::size_t, const float*, const float*,
                         bool, float* const*, std::size_t, std::size_t);

constexpr std::size_t kChannelFilters = 6;  // filters per register block of the channel kernel

// One block of 48 positions from p0 for 6 filters of a stride-1 convolution over c_in
// channels of t_in samples each: sums start from the bias and add channel after channel, tap
// after tap. w holds per channel and tap the 6 filters' weights. With kTail the loads stop at
// the end of each input row (the positions past the output are not stored).
template <bool kPool, bool kTail>
__attribute__((target("avx512f"))) void channel_block(const float* x, std::size_t c_in,
                                                      std::size_t t_in, std::size_t k,
                                                      const float* w, const float* bias,
                                                      bool absolute, float* const* rows,
                                                      std::size_t p0, std::size_t limit) {
  __m512 acc[kChannelFilters][kVectors];
  for (std::size_t f = 0; f < kChannelFilters; ++f) {
    for (std::size_t v = 0; v < kVectors; ++v) acc[f][v] = _mm512_set1_ps(bias[f]);
  }
  for (std::size_t ch = 0; ch < c_in; ++ch) {
    const float* row = x + ch * t_in;
    for (std::size_t j = 0; j < k; ++j) {
      __m512 xs[kVectors];
      for (std::size_t v = 0; v < kVectors; ++v) {
        const std::size_t at = p0 + j + 16 * v;
        xs[v] = kTail ? _mm512_maskz_loadu_ps(lanes_below(at, t_in), row + at)
                      : _mm512_loadu_ps(row + at);
      }
      const float* wf = w + (ch * k + j) * kChannelFilters;
      for (std::size_t f = 0; f < kChannelFilters; ++f) {
        const __m512 wv = _mm512_set1_ps(wf[f]);
        for (std::size_t v = 0; v < kVectors; ++v) {
          acc[f][v] = _mm512_fmadd_ps(wv, xs[v], acc[f][v]);
        }
      }
    }
  }
  for (std::size_t f = 0; f < kChannelFilters; ++f) {
    if (rows[f]) store_block<kPool>(acc[f], absolute, rows[f], p0, limit);
  }
}

using ChannelBlockFn = void (*)(const float*, std::size_t, std::size_t, std::size_t, const float*,
                                const float*, bool, float* const*, std::size_t, std::size_t);

// The AVX2 + FMA forms: 4 filters × 3 vectors of 8 positions, 12 sums of the 16 registers.
// Their small loops are unrolled by force and the sums go out by value: an array of sums that
// is indexed in a loop or referenced stays in memory.
constexpr std::size_t kFilters8 = 4;
constexpr std::size_t kBlock8 = 8 * kVectors;  // 24 positions, a multiple of 3

__attribute__((target("avx2,fma"))) inline __m256 lanes_below8(std::size_t start,
                                                               std::size_t limit) {
  const int n = start >= limit ? 0 : static_cast<int>(std::min<std::size_t>(8, limit - start));
  return _mm256_castsi256_ps(
      _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

// pool3 on 24 positions in three vectors: lane t takes positions 3t, 3t + 1, 3t + 2.
__attribute__((target("avx2,fma"))) __m256 pool3_8(__m256 v0, __m256 v1, __m256 v2) {
  __m256 m = _mm256_setzero_ps();
  for (int o = 0; o < 3; ++o) {
    const __m256i idx =
        _mm256_add_epi32(_mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21), _mm256_set1_epi32(o));
    const __m256i lane = _mm256_and_si256(idx, _mm256_set1_epi32(7));
    const __m256 second = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, _mm256_set1_epi32(7)));
    const __m256 third = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, _mm256_set1_epi32(15)));
    __m256 v = _mm256_blendv_ps(_mm256_permutevar8x32_ps(v0, lane),
                                _mm256_permutevar8x32_ps(v1, lane), second);
    v = _mm256_blendv_ps(v, _mm256_permutevar8x32_ps(v2, lane), third);
    if (o == 0) {
      m = v;
    } else {
      const __m256 take =
          _mm256_or_ps(_mm256_cmp_ps(v, m, _CMP_GT_OQ), _mm256_cmp_ps(m, m, _CMP_UNORD_Q));
      m = _mm256_blendv_ps(m, v, take);
    }
  }
  return m;
}

struct Sums8 {
  __m256 v[kVectors];
};

template <bool kPool>
__attribute__((target("avx2,fma"))) inline void store_block8(Sums8 acc, bool absolute, float* row,
                                                             std::size_t p0, std::size_t limit) {
  if (absolute) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) {
      acc.v[v] = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), acc.v[v]);
    }
  }
  if constexpr (kPool) {
    const std::size_t t0 = p0 / 3;
    _mm256_maskstore_ps(row + t0, _mm256_castps_si256(lanes_below8(t0, limit)),
                        pool3_8(acc.v[0], acc.v[1], acc.v[2]));
  } else {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) {
      const std::size_t at = p0 + 8 * v;
      _mm256_maskstore_ps(row + at, _mm256_castps_si256(lanes_below8(at, limit)), acc.v[v]);
    }
  }
}

__attribute__((target("avx2,fma"), always_inline)) inline void add_tap8(
    __m256 (&acc)[kFilters8][kVectors], const __m256 (&xs)[kVectors], const float* w) {
#pragma GCC unroll 4
  for (std::size_t f = 0; f < kFilters8; ++f) {
    const __m256 wv = _mm256_broadcast_ss(w + f);
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) acc[f][v] = _mm256_fmadd_ps(wv, xs[v], acc[f][v]);
  }
}

// conv_block's unfolded form on 24 positions from p0 for 4 filters; a folded bank comes
// to it as the block's pairs of taps already added (fold_block8).
template <bool kPool>
__attribute__((target("avx2,fma"))) void conv_block8(const float* base, const std::size_t* offsets,
                                                     std::size_t k, const float* w,
                                                     const float* bias, bool absolute,
                                                     float* const* rows, std::size_t p0,
                                                     std::size_t limit) {
  __m256 acc[kFilters8][kVectors];
#pragma GCC unroll 4
  for (std::size_t f = 0; f < kFilters8; ++f) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) acc[f][v] = _mm256_set1_ps(bias[f]);
  }
  for (std::size_t j = 0; j < k; ++j) {
    const float* a = base + offsets[j];
    __m256 xs[kVectors];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) xs[v] = _mm256_loadu_ps(a + 8 * v);
    add_tap8(acc, xs, w + j * kFilters8);
  }
#pragma GCC unroll 4
  for (std::size_t f = 0; f < kFilters8; ++f) {
    if (rows[f]) {
      store_block8<kPool>(Sums8{{acc[f][0], acc[f][1], acc[f][2]}}, absolute, rows[f], p0, limit);
    }
  }
}

// channel_block on 24 positions from p0 for 4 filters.
template <bool kPool, bool kTail>
__attribute__((target("avx2,fma"))) void channel_block8(const float* x, std::size_t c_in,
                                                        std::size_t t_in, std::size_t k,
                                                        const float* w, const float* bias,
                                                        bool absolute, float* const* rows,
                                                        std::size_t p0, std::size_t limit) {
  __m256 acc[kFilters8][kVectors];
#pragma GCC unroll 4
  for (std::size_t f = 0; f < kFilters8; ++f) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) acc[f][v] = _mm256_set1_ps(bias[f]);
  }
  for (std::size_t ch = 0; ch < c_in; ++ch) {
    const float* row = x + ch * t_in;
    for (std::size_t j = 0; j < k; ++j) {
      __m256 xs[kVectors];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < kVectors; ++v) {
        const std::size_t at = p0 + j + 8 * v;
        xs[v] = kTail ? _mm256_maskload_ps(row + at, _mm256_castps_si256(lanes_below8(at, t_in)))
                      : _mm256_loadu_ps(row + at);
      }
      add_tap8(acc, xs, w + (ch * k + j) * kFilters8);
    }
  }
#pragma GCC unroll 4
  for (std::size_t f = 0; f < kFilters8; ++f) {
    if (rows[f]) {
      store_block8<kPool>(Sums8{{acc[f][0], acc[f][1], acc[f][2]}}, absolute, rows[f], p0, limit);
    }
  }
}

// The folded taps of the 24 positions from base: x[j] + x[k − 1 − j] for j < k / 2, then
// the middle tap of an odd k, 24 values a tap, in conv_block's order and additions.
__attribute__((target("avx2,fma"))) void fold_block8(const float* base, const std::size_t* offsets,
                                                     std::size_t k, float* out) {
  const std::size_t half = k / 2;
  for (std::size_t j = 0; j < half; ++j) {
    const float* a = base + offsets[j];
    const float* b = base + offsets[k - 1 - j];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) {
      _mm256_store_ps(out + j * kBlock8 + 8 * v,
                      _mm256_add_ps(_mm256_loadu_ps(a + 8 * v), _mm256_loadu_ps(b + 8 * v)));
    }
  }
  if (k % 2 == 1) {
    const float* a = base + offsets[half];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) {
      _mm256_store_ps(out + half * kBlock8 + 8 * v, _mm256_loadu_ps(a + 8 * v));
    }
  }
}

// What a vector form needs: its filters per block, positions per block and block kernels.
struct PhaseForm {
  std::size_t filters;
  std::size_t block;
  BlockFn conv[2][2];  // [folded][pool]
  // A folded bank's pairs of taps are added once a block (fold_block8) for all its groups,
  // which then run conv[false]: with 4 filters a group, each group adding them cost more.
  bool fold_first;
};

struct ChannelForm {
  std::size_t filters;
  std::size_t block;
  ChannelBlockFn fn[2][2];  // [pool][tail]
};

PhaseForm phase_form() {
  if (cpu_features().avx512f) {
    return {kFilters,
            kBlock,
            {{&conv_block<false, false>, &conv_block<false, true>},
             {&conv_block<true, false>, &conv_block<true, true>}},
            false};
  }
  return {kFilters8, kBlock8, {{&conv_block8<false>, &conv_block8<true>}, {}}, true};
}

ChannelForm channel_form() {
  if (cpu_features().avx512f) {
    return {kChannelFilters,
            kBlock,
            {{&channel_block<false, false>, &channel_block<false, true>},
             {&channel_block<true, false>, &channel_block<true, true>}}};
  }
  return {kFilters8,
          kBlock8,
          {{&channel_block8<false, false>, &channel_block8<false, true>},
           {&channel_block8<true, false>, &channel_block8<true, true>}}};
}

}  // namespace

bool symmetric_bank(std::span<const float> weights, std::size_t c_out, std::size_t k) {
  check(weights.size() >= c_out * k, "conv1d: weights shorter than c_out×k");
  for (std::size_t o = 0; o < c_out; ++o) {
    const float* w = weights.data() + o * k;
    for (std::size_t j = 0; j < k / 2; ++j) {
      if (!(w[j] == w[k - 1 - j])) return false;
    }
  }
  return true;
}

void conv1d_phases(const Tensor3& x, std::span<const float> weights, std::span<const float> bias,
                   std::size_t c_out, std::size_t k, std::size_t stride, bool absolute, bool pool3,
                   Tensor3& out) {
  check(x.c == 1, "conv1d_phases: needs one input channel");
  check(k >= 1 && stride >= 1 && x.t >= k, "conv1d_phases: needs T >= k >= 1 and stride >= 1");
  check(weights.size() >= c_out * k && bias.size() >= c_out,
        "conv1d_phases: weights or bias shorter than the bank");
  const std::size_t positions = (x.t - k) / stride + 1;
  check(!pool3 || positions >= 3, "conv1d_phases: pooling needs three positions");
  const std::size_t out_len = pool3 ? (positions - 3) / 3 + 1 : positions;
  const std::size_t needed = pool3 ? 3 * out_len : positions;
  const PhaseForm form = phase_form();
  const std::size_t filters = form.filters, block_len = form.block;
  const std::size_t blocks = (needed + block_len - 1) / block_len;
  // Every block reads up to (k − 1) / stride past its last position, zeros past the input.
  const std::size_t phase_len = blocks * block_len + (k - 1) / stride + 1;
  out.reshape(x.n, c_out, out_len);

  auto scratch = PhaseScratch::borrow("conv1d phase scratch re-entered");
  const bool folded = symmetric_bank(weights, c_out, k);
  const std::size_t taps = folded ? k / 2 + k % 2 : k;
  const std::size_t groups = (c_out + filters - 1) / filters;
  scratch->bank.assign(groups * taps * filters, 0.0f);
  scratch->bias.assign(groups * filters, 0.0f);
  for (std::size_t o = 0; o < c_out; ++o) {
    const std::size_t g = o / filters, f = o % filters;
    for (std::size_t j = 0; j < taps; ++j) {
      scratch->bank[(g * taps + j) * filters + f] = weights[o * k + j];
    }
    scratch->bias[o] = bias[o];
  }
  scratch->offsets.resize(k);
  for (std::size_t j = 0; j < k; ++j) {
    scratch->offsets[j] = (j % stride) * phase_len + j / stride;
  }
  if (scratch->phases.size() < stride * phase_len) scratch->phases.resize(stride * phase_len);

  const bool fold_once = folded && form.fold_first;
  if (fold_once) {
    scratch->folded.resize(taps * block_len + 8);
    scratch->folded_offsets.resize(taps);
    for (std::size_t j = 0; j < taps; ++j) scratch->folded_offsets[j] = j * block_len;
  }
  // 32-byte aligned: each tap's vectors are whole in their cache lines.
  float* const folded_block =
      fold_once ? scratch->folded.data() +
                      (8 - reinterpret_cast<std::uintptr_t>(scratch->folded.data()) / 4 % 8) % 8
                : nullptr;
  const BlockFn block = form.conv[folded && !fold_once][pool3];
  for (std::size_t item = 0; item < x.n; ++item) {
    const float* src = x.data.data() + item * x.t;
    for (std::size_t phase = 0; phase < stride; ++phase) {
      float* dst = scratch->phases.data() + phase * phase_len;
      std::size_t m = 0;
      for (; m * stride + phase < x.t && m < phase_len; ++m) dst[m] = src[m * stride + phase];
      std::fill(dst + m, dst + phase_len, 0.0f);
    }
    for (std::size_t p0 = 0; p0 < blocks * block_len; p0 += block_len) {
      const float* base = scratch->phases.data() + p0;
      const std::size_t* offsets = scratch->offsets.data();
      std::size_t block_taps = k;
      if (fold_once) {
        fold_block8(base, offsets, k, folded_block);
        base = folded_block;
        offsets = scratch->folded_offsets.data();
        block_taps = taps;
      }
      for (std::size_t g = 0; g < groups; ++g) {
        float* rows[kFilters];
        for (std::size_t f = 0; f < filters; ++f) {
          const std::size_t o = g * filters + f;
          rows[f] = o < c_out ? out.data.data() + (item * c_out + o) * out_len : nullptr;
        }
        block(base, offsets, block_taps, scratch->bank.data() + g * taps * filters,
              scratch->bias.data() + g * filters, absolute, rows, p0, out_len);
      }
    }
  }
}

void conv1d_channels(const Tensor3& x, std::span<const float> weights, std::span<const float> bias,
                     std::size_t c_out, std::size_t k, bool absolute, bool pool3, Tensor3& out) {
  check(k >= 1 && x.t >= k, "conv1d_channels: needs T >= k >= 1");
  check(weights.size() >= c_out * x.c * k && bias.size() >= c_out,
        "conv1d_channels: weights or bias shorter than the bank");
  const std::size_t positions = x.t - k + 1;
  check(!pool3 || positions >= 3, "conv1d_channels: pooling needs three positions");
  const std::size_t out_len = pool3 ? (positions - 3) / 3 + 1 : positions;
  const std::size_t needed = pool3 ? 3 * out_len : positions;
  const ChannelForm form = channel_form();
  const std::size_t filters = form.filters, block_len = form.block;
  const std::size_t blocks = (needed + block_len - 1) / block_len;
  out.reshape(x.n, c_out, out_len);

  auto scratch = PhaseScratch::borrow("conv1d channel scratch re-entered");
  const std::size_t groups = (c_out + filters - 1) / filters;
  const std::size_t per_group = x.c * k * filters;
  scratch->bank.assign(groups * per_group, 0.0f);
  scratch->bias.assign(groups * filters, 0.0f);
  for (std::size_t o = 0; o < c_out; ++o) {
    const std::size_t g = o / filters, f = o % filters;
    for (std::size_t tap = 0; tap < x.c * k; ++tap) {
      scratch->bank[g * per_group + tap * filters + f] = weights[o * x.c * k + tap];
    }
    scratch->bias[o] = bias[o];
  }
  const ChannelBlockFn body = form.fn[pool3][false];
  const ChannelBlockFn tail = form.fn[pool3][true];
  for (std::size_t item = 0; item < x.n; ++item) {
    const float* src = x.data.data() + item * x.c * x.t;
    for (std::size_t p0 = 0; p0 < blocks * block_len; p0 += block_len) {
      // A block reads up to k − 1 samples past its last position.
      const ChannelBlockFn block = p0 + block_len + k - 1 <= x.t ? body : tail;
      for (std::size_t g = 0; g < groups; ++g) {
        float* rows[kChannelFilters];
        for (std::size_t f = 0; f < filters; ++f) {
          const std::size_t o = g * filters + f;
          rows[f] = o < c_out ? out.data.data() + (item * c_out + o) * out_len : nullptr;
        }
        block(src, x.c, x.t, k, scratch->bank.data() + g * per_group,
              scratch->bias.data() + g * filters, absolute, rows, p0, out_len);
      }
    }
  }
}

}  // namespace sentarill::kernels

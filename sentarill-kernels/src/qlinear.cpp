/*
 * Applies a linear layer to groups of rows, with float weights or with int8 weights against inputs
 * quantised on the fly. linear_forward hands float weights to linear_sgemm; for int8 weights it
 * picks one of three vector drivers or a scalar loop by processor features and input count. Each
 * group gets one scale and zero point from its own range, its rows are quantised, and integer dot
 * products are corrected for both zero points before being scaled to floats. The vector drivers
 * read the layout pack_linear_i8 builds, and an unpacked layer is packed into thread scratch
 * during the call. The forms repeat the same rounding rule and order of float steps, so a change
 * to one needs the same change in the others.
 */
#include "sentarill/kernels/qlinear.h"

// GCC 12 warns on the undefined registers inside its own AVX-512 intrinsics (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>

#include "avxvnni_dot.h"
#include "check.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/gemm.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

// Also the width the packed weights are padded to, so the 8-lane kernels depend on it too: they
// step through half of a 16-output line at a time.
constexpr std::size_t kLanes = 16;

// Past this many inputs the int32 sums of the vector kernel could leave 32 bits.
constexpr std::size_t kVnniMaxInputs = 32768;

// The drivers only ever grow q, q16 and sums, so their sizes may exceed what the current group
// needs and say nothing about it. Stale content does no harm because each group's rows, padding
// and sums are rewritten before a kernel reads them.
struct VnniBuffers {
  AlignedVector<std::uint8_t> q;   // the group's rows as bytes, each padded to a multiple of 4
  std::vector<std::uint16_t> q16;  // the same as 16-bit values, for the AVX2 product
  std::vector<std::int32_t> sums;  // per row: the sum of its bytes
  LinearLayer packed;              // weights packed here for a layer that came unpacked
};

using VnniScratch = ThreadScratch<VnniBuffers>;

// Four is the number of inputs one vpdpbusd lane consumes, so 5 inputs take 8 bytes and 8 inputs
// stay at 8.
std::size_t padded_inputs(std::size_t in) { return (in + 3) / 4 * 4; }
// Rounds up to whole 16-lane vectors: 17 outputs are packed as 32. Only the packed weights have
// this width; the per-output arrays and the result keep `out` entries.
std::size_t padded_outputs(std::size_t out) { return (out + kLanes - 1) / kLanes * kLanes; }

// One entry per output is used as it stands, an empty list means 0, and a list of another length
// gives its first entry to every output.
std::int32_t weight_zero_point(const LinearLayer& layer, std::size_t j) {
  return layer.zero_points.size() == layer.out ? layer.zero_points[j]
         : layer.zero_points.empty()           ? 0
                                               : layer.zero_points[0];
}

// Same choice as weight_zero_point, except that an empty list means a scale of 1, which leaves the
// product unchanged.
float weight_scale(const LinearLayer& layer, std::size_t j) {
  return layer.weight_scales.size() == layer.out ? layer.weight_scales[j]
         : layer.weight_scales.empty()           ? 1.0f
                                                 : layer.weight_scales[0];
}

// Each output's weight zero point and scale, as the packed kernels read them.
struct OutputQuant {
  std::vector<std::int32_t> zero_points;
  std::vector<float> scales;
};

// Spreads a shared or absent value over all outputs, so the kernels can load a vector of them at
// any output offset without asking which case applies.
OutputQuant output_quant(const LinearLayer& layer) {
  OutputQuant q{std::vector<std::int32_t>(layer.out), std::vector<float>(layer.out)};
  for (std::size_t j = 0; j < layer.out; ++j) {
    q.zero_points[j] = weight_zero_point(layer, j);
    q.scales[j] = weight_scale(layer, j);
  }
  return q;
}

// Callers pass lo <= 0 <= hi, which puts the zero point within 0 to 255. For lo = -1 and hi = 3
// the scale is 4/255 and 63.75 rounds to a zero point of 64; -1 then maps to 0 and 3 to 255. When
// both ends are 0, the scale is 1, which avoids dividing by zero.
GroupQuant quant_from_range(float lo, float hi) {
  const float scale = lo < hi ? (hi - lo) / 255.0f : 1.0f;
  float z = std::nearbyint(-lo / scale);
  // An infinite lo makes the scale infinite as well, and their quotient is NaN. It has to go
  // before the cast, since clamp would let NaN through and converting it to an integer is
  // undefined.
  if (std::isnan(z)) z = 0.0f;  // an infinite range
  return GroupQuant{scale, static_cast<std::int32_t>(std::clamp(z, 0.0f, 255.0f))};
}

// Min and max are exact whatever the order; min/max return their second operand when the
// first is NaN, which passes NaN over.
__attribute__((target("avx512f"))) GroupQuant group_quant_avx512(std::span<const float> values) {
  // Starting from 0 rather than from the first value keeps 0 inside the range, and gives an empty
  // span the range 0 to 0.
  __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes) {
    const __m512 v = _mm512_loadu_ps(values.data() + i);
    lo = _mm512_min_ps(v, lo);
    hi = _mm512_max_ps(v, hi);
  }
  const std::size_t rest = values.size() - i;
  if (rest > 0) {
    // With 3 values left the mask is 0b111. The masked-off lanes are not read from memory, so the
    // load cannot run past the span, and they come in as 0, which the range already contains.
    const __m512 v =
        _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << rest) - 1), values.data() + i);
    lo = _mm512_min_ps(v, lo);
    hi = _mm512_max_ps(v, hi);
  }
  return quant_from_range(_mm512_reduce_min_ps(lo), _mm512_reduce_max_ps(hi));
}

// quantize_u8 on 16 values: x / s + z rounded to even, NaN to 0, clamped to 0…255; one
// value per 32-bit lane.
__attribute__((target("avx512f"))) __m512i quantize16(__m512 x, __m512 scale, __m512 zero) {
  // Divide, add the zero point, then round, in the same order as quantize_u8. Rounding before the
  // addition would settle ties differently when the zero point is odd.
  const __m512 v = _mm512_add_ps(_mm512_div_ps(x, scale), zero);
  __m512 r = _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The value must be the first operand of max, because a NaN there yields the second operand, 0.
  // Clamping before the conversion also brings infinities to 0 or 255.
  r = _mm512_min_ps(_mm512_max_ps(r, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
  return _mm512_cvtps_epi32(r);
}

// The group's rows as bytes (zeros in the padding) and each row's byte sum.
__attribute__((target("avx512f"))) void quantize_rows(const float* x, std::size_t rows,
                                                      std::size_t in, GroupQuant gq,
                                                      std::uint8_t* q, std::int32_t* sums) {
  const std::size_t kp = padded_inputs(in);
  const __m512 scale = _mm512_set1_ps(gq.scale);
  const __m512 zero = _mm512_set1_ps(static_cast<float>(gq.zero_point));
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = x + r * in;
    std::uint8_t* dst = q + r * kp;
    __m512i total = _mm512_setzero_si512();
    for (std::size_t k = 0; k < kp; k += kLanes) {
      // n counts the real inputs in this step and width the bytes to write, padding included. For
      // in = 17, kp is 20, so the step at k = 16 has n = 1 and width = 4.
      const std::size_t n = std::min(kLanes, in - std::min(in, k));
      const std::size_t width = std::min(kLanes, kp - k);
      const __mmask16 valid = static_cast<__mmask16>((1u << n) - 1);
      // The second masking matters: a lane loaded as 0.0 quantises to the zero point, not to 0.
      // Left in place, it would add the zero point to the row sum for inputs that do not exist,
      // while the correction counts only `in` inputs.
      const __m512i qi = _mm512_maskz_mov_epi32(
          valid, quantize16(_mm512_maskz_loadu_ps(valid, src + k), scale, zero));
      // The write mask stops at kp, so the last step touches neither the next row nor memory past
      // the buffer.
      _mm512_mask_cvtusepi32_storeu_epi8(dst + k, static_cast<__mmask16>((1u << width) - 1), qi);
      total = _mm512_add_epi32(total, qi);
    }
    sums[r] = _mm512_reduce_add_epi32(total);
  }
}

// R rows × V vectors of 16 outputs from output vector v0: the byte products by vpdpbusd,
// then acc − wz·Σq − z·Σw + K·z·wz, which is Σ (w − wz)·(q − z) exactly, and the float
// epilogue in the scalar order: float(acc) · s · ws + bias, no fused steps.
template <std::size_t R, std::size_t V>
__attribute__((target("avx512f,avx512vnni"))) void vnni_block(
    const std::uint8_t* q, const std::int32_t* row_sums, std::size_t kp, const std::int8_t* w,
    std::size_t out_pad, std::size_t v0, const std::int32_t* wz, const std::int32_t* wsum,
    const float* ws, const float* bias, std::size_t in, GroupQuant gq, float* y, std::size_t out) {
  // At the largest size, 4 by 4, these are 16 sums, which with four broadcasts and one weight
  // vector fit in the 32 AVX-512 registers.
  __m512i acc[R][V];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_si512();
  }
  for (std::size_t k4 = 0; k4 < kp / 4; ++k4) {
    // Packed weights come in lines of out_pad outputs per four inputs, with four bytes per output.
    // This is the index rule of pack_linear_i8 and must change along with it.
    const std::int8_t* wk = w + (k4 * out_pad + v0 * kLanes) * 4;
    __m512i qb[R];
    for (std::size_t r = 0; r < R; ++r) {
      // Four consecutive input bytes are repeated in every lane, where each lane meets the four
      // weights of its own output. Copying through memcpy avoids alignment and aliasing trouble.
      std::int32_t four;
      __builtin_memcpy(&four, q + r * kp + k4 * 4, 4);
      qb[r] = _mm512_set1_epi32(four);
    }
    for (std::size_t v = 0; v < V; ++v) {
      // The aligned load needs vnni_weights to start on a 64-byte boundary. The offset keeps that
      // alignment, because out_pad is a multiple of 16 and each output takes four bytes.
      const __m512i wv = _mm512_load_si512(wk + v * kLanes * 4);
      // The operand order is fixed by the instruction: the input bytes are read as unsigned, the
      // weights as signed.
      for (std::size_t r = 0; r < R; ++r) acc[r][v] = _mm512_dpbusd_epi32(acc[r][v], qb[r], wv);
    }
  }
  const __m512i z = _mm512_set1_epi32(gq.zero_point);
  // Uses the real input count, not kp: padded positions hold zero in both the rows and the
  // weights, so they add nothing to the sums being corrected.
  const __m512i kz = _mm512_set1_epi32(static_cast<std::int32_t>(in) * gq.zero_point);
  const __m512 scale = _mm512_set1_ps(gq.scale);
  // The explicit-rounding forms keep each multiplication and addition a separately rounded step,
  // where plain vector operators could be contracted into a fused one and change the last bit.
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  for (std::size_t v = 0; v < V; ++v) {
    const std::size_t j0 = (v0 + v) * kLanes;
    // The per-output arrays hold `out` entries, not out_pad, so the last vector must be masked on
    // load as well as on store. With out = 20, the vector at j0 = 16 gets 0b1111.
    const __mmask16 mask = static_cast<__mmask16>((1u << std::min(kLanes, out - j0)) - 1);
    const __m512i wzv = _mm512_maskz_loadu_epi32(mask, wz + j0);
    const __m512i wsumv = _mm512_maskz_loadu_epi32(mask, wsum + j0);
    const __m512 wsv = _mm512_maskz_loadu_ps(mask, ws + j0);
    const __m512 bv = _mm512_maskz_loadu_ps(mask, bias + j0);
    // −z·Σw + K·z·wz, the same for every row.
    const __m512i common =
        _mm512_sub_epi32(_mm512_mullo_epi32(kz, wzv), _mm512_mullo_epi32(z, wsumv));
    for (std::size_t r = 0; r < R; ++r) {
      // Take weights 3 and -2 with wz = 1, and bytes 10 and 20 with z = 5. The raw sum is -10,
      // wz·Σq is 30 and common is 10 - 5 = 5, so the result is -35. Directly, 2·5 + (-3)·15 is
      // also -35.
      const __m512i qsum = _mm512_set1_epi32(row_sums[r]);
      const __m512i exact =
          _mm512_add_epi32(_mm512_sub_epi32(acc[r][v], _mm512_mullo_epi32(wzv, qsum)), common);
      const __m512 f = _mm512_mul_round_ps(
          _mm512_mul_round_ps(_mm512_cvtepi32_ps(exact), scale, kRound), wsv, kRound);
      // Result rows lie `out` floats apart with no padding, so an unmasked store would spill into
      // the next row or past the end of y.
      _mm512_mask_storeu_ps(y + r * out + j0, mask, _mm512_add_round_ps(f, bv, kRound));
    }
  }
}

using VnniFn = void (*)(const std::uint8_t*, const std::int32_t*, std::size_t, const std::int8_t*,
                        std::size_t, std::size_t, const std::int32_t*, const std::int32_t*,
                        const float*, const float*, std::size_t, GroupQuant, float*, std::size_t);

// Each size is its own instantiation, so the loops over rows and vectors have constant bounds.
// Entry V - 1 handles V vectors.
template <std::size_t R>
constexpr VnniFn kVnniRow[4] = {&vnni_block<R, 1>, &vnni_block<R, 2>, &vnni_block<R, 3>,
                                &vnni_block<R, 4>};
// Indexed by rows - 1, then vectors - 1; both counts must lie within 1 to 4.
constexpr const VnniFn* kVnni[4] = {kVnniRow<1>, kVnniRow<2>, kVnniRow<3>, kVnniRow<4>};

// The 8-bit layer on vpdpbusd; the layer is packed.
void linear_vnni(std::span<const float> x, std::size_t groups, std::size_t rows,
                 const LinearLayer& layer, std::span<float> y, VnniBuffers& buffers) {
  const std::size_t in = layer.in, out = layer.out, kp = padded_inputs(in),
                    out_pad = padded_outputs(out), vectors = out_pad / kLanes;
  const OutputQuant oq = output_quant(layer);
  if (buffers.q.size() < rows * kp) buffers.q.resize(rows * kp);
  if (buffers.sums.size() < rows) buffers.sums.resize(rows);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const float> group = x.subspan(g * rows * in, rows * in);
    // The range covers all rows of the group, so one row's values influence how its neighbours are
    // rounded. Splitting a group differently can therefore change the results.
    const GroupQuant gq = group_quant(group);
    quantize_rows(group.data(), rows, in, gq, buffers.q.data(), buffers.sums.data());
    float* yg = y.data() + g * rows * out;
    // Rows form the inner loop, so the same strip of up to 64 outputs' weights serves the whole
    // group before the next strip is read.
    for (std::size_t v0 = 0; v0 < vectors; v0 += 4) {
      const std::size_t nv = std::min<std::size_t>(4, vectors - v0);
      for (std::size_t r = 0; r < rows; r += 4) {
        const std::size_t nr = std::min<std::size_t>(4, rows - r);
        kVnni[nr - 1][nv - 1](buffers.q.data() + r * kp, buffers.sums.data() + r, kp,
                              layer.vnni_weights.data(), out_pad, v0, oq.zero_points.data(),
                              layer.weight_sums.data(), oq.scales.data(), layer.bias.data(), in, gq,
                              yg + r * out, out);
      }
    }
  }
}

// The AVX2 + FMA forms.

__attribute__((target("avx2,fma"))) inline __m256i lanes_below8(std::size_t n) {
  // Lane i is all ones when i < n, so n = 3 enables lanes 0 to 2. Capping n at 8 first keeps the
  // cast to int in range for large counts.
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<std::size_t>(n, 8))),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// group_quant_avx512 on 8 lanes; the tail's masked lanes read as 0, which the range holds.
__attribute__((target("avx2,fma"))) GroupQuant group_quant_avx2(std::span<const float> values) {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= values.size(); i += 8) {
    const __m256 v = _mm256_loadu_ps(values.data() + i);
    lo = _mm256_min_ps(v, lo);
    hi = _mm256_max_ps(v, hi);
  }
  if (i < values.size()) {
    const __m256 v = _mm256_maskload_ps(values.data() + i, lanes_below8(values.size() - i));
    lo = _mm256_min_ps(v, lo);
    hi = _mm256_max_ps(v, hi);
  }
  alignas(32) float l[8], h[8];
  _mm256_store_ps(l, lo);
  _mm256_store_ps(h, hi);
  float low = l[0], high = h[0];
  // Plain std::min and std::max suffice here, because the vector steps never let a NaN into lo or
  // hi.
  for (int k = 1; k < 8; ++k) {
    low = std::min(low, l[k]);
    high = std::max(high, h[k]);
  }
  return quant_from_range(low, high);
}

// quantize_u8 on 8 values, one per 32-bit lane: max returns its second operand, 0, for NaN.
__attribute__((target("avx2,fma"))) __m256i quantize8(__m256 x, __m256 scale, __m256 zero) {
  const __m256 v = _mm256_add_ps(_mm256_div_ps(x, scale), zero);
  __m256 r = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_cvtps_epi32(r);
}

// The group's rows as 16-bit values of the bytes (zeros in the padding to a multiple of 4),
// and as the bytes themselves when `bytes` is given, and each row's sum.
__attribute__((target("avx2,fma"))) void quantize_rows_avx2(const float* x, std::size_t rows,
                                                            std::size_t in, GroupQuant gq,
                                                            std::uint16_t* q, std::int32_t* sums,
                                                            std::uint8_t* bytes = nullptr) {
  const std::size_t kp = padded_inputs(in);
  const __m256 scale = _mm256_set1_ps(gq.scale);
  const __m256 zero = _mm256_set1_ps(static_cast<float>(gq.zero_point));
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = x + r * in;
    std::uint16_t* dst = q + r * kp;
    __m256i total = _mm256_setzero_si256();
    std::size_t k = 0;
    // Only whole groups of eight go through the vector path. With in = 13, eight inputs are done
    // here, five by the scalar loop and three zeros fill the row up to 16.
    for (; k + 8 <= in; k += 8) {
      const __m256i qi = quantize8(_mm256_loadu_ps(src + k), scale, zero);
      total = _mm256_add_epi32(total, qi);
      // Packing the two 128-bit halves against each other keeps the eight values in order; a
      // 256-bit pack would interleave its halves and need a permute.
      const __m128i words =
          _mm_packus_epi32(_mm256_castsi256_si128(qi), _mm256_extracti128_si256(qi, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), words);
    }
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    std::int32_t sum = 0;
    for (std::int32_t v : lanes) sum += v;
    for (; k < in; ++k) {
      // quantize_u8 follows the same rule as quantize8, so a value's result does not depend on
      // whether it falls in the tail.
      dst[k] = quantize_u8(src[k], gq);
      sum += dst[k];
    }
    for (; k < kp; ++k) dst[k] = 0;
    sums[r] = sum;
    // The bytes are narrowed from the 16-bit row just written, so a caller that wants bytes must
    // still supply the 16-bit buffer.
    if (bytes) {
      for (k = 0; k < kp; ++k) bytes[r * kp + k] = static_cast<std::uint8_t>(dst[k]);
    }
  }
}

// vnni_block on AVX2: R rows × 8 outputs from output j0. The packed bytes of 4 inputs × 4
// outputs widen to 16 bits, and _mm256_madd_epi16 with the row's 4 values (as 16 bits) gives
// each output two exact partial sums; they are added pairwise at the end. Then the same
// integer correction and float epilogue as vnni_block, the products kept apart from the sum.
template <std::size_t R>
__attribute__((target("avx2,fma"))) void madd_block(
    const std::uint16_t* q, const std::int32_t* row_sums, std::size_t kp, const std::int8_t* w,
    std::size_t out_pad, std::size_t j0, const std::int32_t* wz, const std::int32_t* wsum,
    const float* ws, const float* bias, std::size_t in, GroupQuant gq, float* y, std::size_t out) {
  // lo gathers outputs j0 to j0 + 3 and hi the next four, each output holding two neighbouring
  // partial sums until the horizontal add.
  __m256i lo[R], hi[R];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_si256();
  for (std::size_t k4 = 0; k4 < kp / 4; ++k4) {
    const std::int8_t* wk = w + (k4 * out_pad + j0) * 4;
    // These are 16-byte aligned loads, which hold as long as vnni_weights is aligned and j0 is a
    // multiple of 8.
    const __m256i w_lo = _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(wk)));
    const __m256i w_hi =
        _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(wk + 16)));
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      std::int64_t four;
      // Eight bytes are four 16-bit inputs, repeated so that each output's four widened weights
      // meet the same four values.
      __builtin_memcpy(&four, q + r * kp + k4 * 4, 8);
      const __m256i qv = _mm256_set1_epi64x(four);
      // Each pair of products is at most 2·255·128 = 65280 in size. That fits easily in 32 bits
      // but would saturate in the 16-bit results of the byte multiply-add, which is why both sides
      // are widened first.
      lo[r] = _mm256_add_epi32(lo[r], _mm256_madd_epi16(w_lo, qv));
      hi[r] = _mm256_add_epi32(hi[r], _mm256_madd_epi16(w_hi, qv));
    }
  }
  const __m256i mask = lanes_below8(out - j0);
  const __m256i z = _mm256_set1_epi32(gq.zero_point);
  const __m256i kz = _mm256_set1_epi32(static_cast<std::int32_t>(in) * gq.zero_point);
  const __m256 scale = _mm256_set1_ps(gq.scale);
  const __m256i wzv = _mm256_maskload_epi32(wz + j0, mask);
  const __m256i wsumv = _mm256_maskload_epi32(wsum + j0, mask);
  const __m256 wsv = _mm256_maskload_ps(ws + j0, mask);
  const __m256 bv = _mm256_maskload_ps(bias + j0, mask);
  const __m256i common =
      _mm256_sub_epi32(_mm256_mullo_epi32(kz, wzv), _mm256_mullo_epi32(z, wsumv));
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
    // Lanes (o0 o1 o4 o5 | o2 o3 o6 o7), put in order.
    const __m256i acc = _mm256_permute4x64_epi64(_mm256_hadd_epi32(lo[r], hi[r]), 0xD8);
    const __m256i qsum = _mm256_set1_epi32(row_sums[r]);
    const __m256i exact =
        _mm256_add_epi32(_mm256_sub_epi32(acc, _mm256_mullo_epi32(wzv, qsum)), common);
    __m256 f = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(exact), scale), wsv);
    asm("" : "+x"(f));  // keeps the compiler from fusing the product into the sum
    _mm256_maskstore_ps(y + r * out + j0, mask, _mm256_add_ps(f, bv));
  }
}

// vnni_block on the 256-bit vpdpbusd: R rows × V vectors of 8 outputs from output j0, with
// the bytes quantize_rows_avx2 writes beside its 16-bit values; the epilogue of madd_block.
template <std::size_t R, std::size_t V>
__attribute__((target(SR_AVXVNNI_TARGET))) void avxvnni_block(
    const std::uint8_t* q, const std::int32_t* row_sums, std::size_t kp, const std::int8_t* w,
    std::size_t out_pad, std::size_t j0, const std::int32_t* wz, const std::int32_t* wsum,
    const float* ws, const float* bias, std::size_t in, GroupQuant gq, float* y, std::size_t out) {
  __m256i acc[R][V];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_si256();
  }
  for (std::size_t k4 = 0; k4 < kp / 4; ++k4) {
    // The packed lines are laid out for 16 outputs, but since each output owns four adjacent
    // bytes, a 256-bit kernel can start at any multiple of 8 within a line.
    const std::int8_t* wk = w + (k4 * out_pad + j0) * 4;
    __m256i qb[R];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      std::int32_t four;
      __builtin_memcpy(&four, q + r * kp + k4 * 4, 4);
      qb[r] = _mm256_set1_epi32(four);
    }
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wk + v * 32));
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) {
        acc[r][v] = dpbusd256(acc[r][v], qb[r], wv);
      }
    }
  }
  const __m256i z = _mm256_set1_epi32(gq.zero_point);
  const __m256i kz = _mm256_set1_epi32(static_cast<std::int32_t>(in) * gq.zero_point);
  const __m256 scale = _mm256_set1_ps(gq.scale);
#pragma GCC unroll 2
  for (std::size_t v = 0; v < V; ++v) {
    const std::size_t j = j0 + v * 8;
    // Leaves before out - j, which is unsigned, could wrap and enable lanes that have no output.
    if (j >= out) break;
    const __m256i mask = lanes_below8(out - j);
    const __m256i wzv = _mm256_maskload_epi32(wz + j, mask);
    const __m256i wsumv = _mm256_maskload_epi32(wsum + j, mask);
    const __m256 wsv = _mm256_maskload_ps(ws + j, mask);
    const __m256 bv = _mm256_maskload_ps(bias + j, mask);
    const __m256i common =
        _mm256_sub_epi32(_mm256_mullo_epi32(kz, wzv), _mm256_mullo_epi32(z, wsumv));
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      const __m256i qsum = _mm256_set1_epi32(row_sums[r]);
      const __m256i exact =
          _mm256_add_epi32(_mm256_sub_epi32(acc[r][v], _mm256_mullo_epi32(wzv, qsum)), common);
      __m256 f = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(exact), scale), wsv);
      asm("" : "+x"(f));  // keeps the compiler from fusing the product into the sum
      _mm256_maskstore_ps(y + r * out + j, mask, _mm256_add_ps(f, bv));
    }
  }
}

using AvxVnniFn = void (*)(const std::uint8_t*, const std::int32_t*, std::size_t,
                           const std::int8_t*, std::size_t, std::size_t, const std::int32_t*,
                           const std::int32_t*, const float*, const float*, std::size_t, GroupQuant,
                           float*, std::size_t);

// Four rows by two vectors hold eight sums, four broadcasts and a load in the 16 registers.
constexpr AvxVnniFn kAvxVnni[4][2] = {{&avxvnni_block<1, 1>, &avxvnni_block<1, 2>},
                                      {&avxvnni_block<2, 1>, &avxvnni_block<2, 2>},
                                      {&avxvnni_block<3, 1>, &avxvnni_block<3, 2>},
                                      {&avxvnni_block<4, 1>, &avxvnni_block<4, 2>}};

using MaddFn = void (*)(const std::uint16_t*, const std::int32_t*, std::size_t, const std::int8_t*,
                        std::size_t, std::size_t, const std::int32_t*, const std::int32_t*,
                        const float*, const float*, std::size_t, GroupQuant, float*, std::size_t);

// Indexed by rows - 1. The width is fixed at 8 outputs, so unlike the other tables there is no
// second index.
constexpr MaddFn kMadd[4] = {&madd_block<1>, &madd_block<2>, &madd_block<3>, &madd_block<4>};

// The 8-bit layer on 16-bit products; the layer is packed.
void linear_madd(std::span<const float> x, std::size_t groups, std::size_t rows,
                 const LinearLayer& layer, std::span<float> y, VnniBuffers& buffers) {
  const std::size_t in = layer.in, out = layer.out, kp = padded_inputs(in),
                    out_pad = padded_outputs(out);
  const OutputQuant oq = output_quant(layer);
  if (buffers.q16.size() < rows * kp) buffers.q16.resize(rows * kp);
  if (buffers.sums.size() < rows) buffers.sums.resize(rows);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const float> group = x.subspan(g * rows * in, rows * in);
    const GroupQuant gq = group_quant(group);
    quantize_rows_avx2(group.data(), rows, in, gq, buffers.q16.data(), buffers.sums.data());
    float* yg = y.data() + g * rows * out;
    // The last step may cover fewer than 8 real outputs. Its weight loads stay within the padded
    // line, and the mask in madd_block limits the per-output loads and the stores.
    for (std::size_t j0 = 0; j0 < out; j0 += 8) {
      for (std::size_t r = 0; r < rows; r += 4) {
        const std::size_t nr = std::min<std::size_t>(4, rows - r);
        kMadd[nr - 1](buffers.q16.data() + r * kp, buffers.sums.data() + r, kp,
                      layer.vnni_weights.data(), out_pad, j0, oq.zero_points.data(),
                      layer.weight_sums.data(), oq.scales.data(), layer.bias.data(), in, gq,
                      yg + r * out, out);
      }
    }
  }
}

// The 8-bit layer on the 256-bit vpdpbusd; the layer is packed.
void linear_avxvnni(std::span<const float> x, std::size_t groups, std::size_t rows,
                    const LinearLayer& layer, std::span<float> y, VnniBuffers& buffers) {
  const std::size_t in = layer.in, out = layer.out, kp = padded_inputs(in),
                    out_pad = padded_outputs(out);
  const OutputQuant oq = output_quant(layer);
  // The kernel reads only the bytes, yet q16 is needed too because quantize_rows_avx2 writes it
  // first.
  if (buffers.q16.size() < rows * kp) buffers.q16.resize(rows * kp);
  if (buffers.q.size() < rows * kp) buffers.q.resize(rows * kp);
  if (buffers.sums.size() < rows) buffers.sums.resize(rows);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const float> group = x.subspan(g * rows * in, rows * in);
    const GroupQuant gq = group_quant(group);
    quantize_rows_avx2(group.data(), rows, in, gq, buffers.q16.data(), buffers.sums.data(),
                       buffers.q.data());
    float* yg = y.data() + g * rows * out;
    for (std::size_t j0 = 0; j0 < out; j0 += 16) {
      // The second vector is used only if it holds a real output: with 20 outputs, the step at j0
      // = 16 has 4 left and takes one vector.
      const std::size_t nv = out - j0 > 8 ? 2 : 1;
      for (std::size_t r = 0; r < rows; r += 4) {
        const std::size_t nr = std::min<std::size_t>(4, rows - r);
        kAvxVnni[nr - 1][nv - 1](buffers.q.data() + r * kp, buffers.sums.data() + r, kp,
                                 layer.vnni_weights.data(), out_pad, j0, oq.zero_points.data(),
                                 layer.weight_sums.data(), oq.scales.data(), layer.bias.data(), in,
                                 gq, yg + r * out, out);
      }
    }
  }
}

// Compares sizes only, not contents. Anyone who changes weights_i8 after packing must call
// pack_linear_i8 again, or the vector kernels keep using the old weights.
bool packed_for_vnni(const LinearLayer& layer) {
  return layer.vnni_weights.size() == padded_inputs(layer.in) * padded_outputs(layer.out) &&
         layer.weight_sums.size() == layer.out;
}

}  // namespace

// All three paths give the range the same meaning: it includes 0 and passes over NaN. An empty
// span yields scale 1 and zero point 0.
GroupQuant group_quant(std::span<const float> values) {
  const CpuFeatures features = cpu_features();
  if (features.avx512f) return group_quant_avx512(values);
  if (level_of(features) >= CpuLevel::kAvx2) return group_quant_avx2(values);
  float lo = 0.0f, hi = 0.0f;
  for (float v : values) {
    // Both comparisons are false for NaN, which is how this path skips it.
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return quant_from_range(lo, hi);
}

// With scale 0.5 and zero point 10, 1.25 becomes 12.5 and rounds to the even 12. This agrees with
// the vector forms under the default rounding mode, which nearbyint follows and they fix
// explicitly.
std::uint8_t quantize_u8(float x, GroupQuant q) {
  const float v = std::nearbyint(x / q.scale + static_cast<float>(q.zero_point));
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Fills the packed copy and the sums but leaves weights_i8 in place. linear_forward still needs
// it, since an empty weights_i8 selects the float path.
void pack_linear_i8(LinearLayer& layer) {
  const std::size_t in = layer.in, out = layer.out, out_pad = padded_outputs(out);
  check(layer.weights_i8.size() >= in * out, "linear: int8 weights shorter than out×in");
  // Assigning zeros clears any earlier packing and sets the padding, which must be zero to
  // contribute nothing to the dot products.
  layer.vnni_weights.assign(padded_inputs(in) * out_pad, 0);
  layer.weight_sums.assign(out, 0);
  for (std::size_t j = 0; j < out; ++j) {
    for (std::size_t k = 0; k < in; ++k) {
      const std::int8_t w = layer.weights_i8[j * in + k];
      // Groups of four inputs form lines, and within a line each output has four adjacent bytes.
      // With out_pad = 32, input 5 of output 2 lands at (1·32 + 2)·4 + 1 = 137.
      layer.vnni_weights[((k / 4) * out_pad + j) * 4 + k % 4] = w;
      layer.weight_sums[j] += w;
    }
  }
}

// Input and result are row-major, group after group, with `in` and `out` values per row. For int8
// weights the split into groups matters, because each group is quantised on its own; the float
// path just sees groups·rows rows.
std::vector<float> linear_forward(std::span<const float> x, std::size_t groups, std::size_t rows,
                                  const LinearLayer& layer) {
  const std::size_t in = layer.in, out = layer.out, total = groups * rows;
  check(x.size() >= total * in, "linear_forward: input shorter than G×R×in");
  check(layer.bias.size() == out, "linear_forward: bias must have `out` values");
  std::vector<float> y(total * out);
  if (layer.weights_i8.empty()) {
    check(layer.weights.size() >= in * out, "linear_forward: float weights shorter than in×out");
    linear_sgemm(x.first(total * in), layer.weights, layer.bias, y, total, out, in);
    return y;
  }
  check(layer.weights_i8.size() >= in * out, "linear_forward: int8 weights shorter than out×in");
  const CpuFeatures features = cpu_features();
  const bool vnni = features.avx512f && features.avx512vnni;
  // An AVX-512 processor may lack the 256-bit form: the feature itself decides.
  const bool avxvnni = !vnni && features.avxvnni && level_of(features) >= CpuLevel::kAvxVnni;
  const bool madd = !vnni && !avxvnni && level_of(features) >= CpuLevel::kAvx2;
  // With zero points in the int8 range, each corrected factor is at most 255 in size, so 32768
  // inputs give at most 32768·255·255 = 2130739200, just under the int32 limit of 2147483647.
  // Intermediate terms may wrap, but the final sum is still exact.
  if ((vnni || avxvnni || madd) && in <= kVnniMaxInputs) {
    // The borrow must outlive the kernel call, since `packed` may point into the scratch and the
    // kernels use its buffers.
    auto scratch = VnniScratch::borrow("linear scratch re-entered");
    const LinearLayer* packed = &layer;
    // An unpacked layer pays for a copy and a packing on each call; packing it once beforehand
    // with pack_linear_i8 avoids both.
    if (!packed_for_vnni(layer)) {
      LinearLayer& p = scratch->packed;
      p.in = in;
      p.out = out;
      p.weights_i8.assign(layer.weights_i8.begin(), layer.weights_i8.begin() + in * out);
      // Needs in, out and weights_i8 set first. The scratch layer is reused, so scales, zero
      // points and bias are also replaced, or values from a previous layer would remain.
      pack_linear_i8(p);
      p.weight_scales = layer.weight_scales;
      p.zero_points = layer.zero_points;
      p.bias = layer.bias;
      packed = &p;
    }
    if (vnni) {
      linear_vnni(x.first(total * in), groups, rows, *packed, y, *scratch);
    } else if (avxvnni) {
      linear_avxvnni(x.first(total * in), groups, rows, *packed, y, *scratch);
    } else {
      linear_madd(x.first(total * in), groups, rows, *packed, y, *scratch);
    }
    return y;
  }
  // Weights less their zero point, per output row; fits 16 bits.
  std::vector<std::int16_t> w(out * in);
  std::vector<float> ws(out);
  for (std::size_t j = 0; j < out; ++j) {
    const std::int32_t wz = weight_zero_point(layer, j);
    ws[j] = weight_scale(layer, j);
    for (std::size_t k = 0; k < in; ++k) {
      w[j * in + k] = static_cast<std::int16_t>(layer.weights_i8[j * in + k] - wz);
    }
  }
  std::vector<std::int16_t> q(in);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const float> group = x.subspan(g * rows * in, rows * in);
    const GroupQuant gq = group_quant(group);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < in; ++k) {
        // Subtracting the zero points up front on both sides makes the dot product exact without
        // the sum corrections of the packed kernels; the difference lies within -255 to 255.
        q[k] = static_cast<std::int16_t>(quantize_u8(group[r * in + k], gq) - gq.zero_point);
      }
      float* dst = y.data() + (g * rows + r) * out;
      for (std::size_t j = 0; j < out; ++j) {
        const std::int16_t* wr = w.data() + j * in;
        std::int32_t acc = 0;
        for (std::size_t k = 0; k < in; ++k) acc += std::int32_t{wr[k]} * std::int32_t{q[k]};
        // Input scale first, then weight scale, then bias, as in the vector kernels; another order
        // could round differently.
        dst[j] = static_cast<float>(acc) * gq.scale * ws[j] + layer.bias[j];
      }
    }
  }
  return y;
}

}  // namespace sentarill::kernels

#include "conv_i8_direct.h"

// GCC 12's AVX-512 headers trip its own uninitialised-value warnings where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstring>
#include <vector>

#include "check.h"
#include "thread_scratch.h"

#define SR_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

namespace sentarill::kernels {
namespace {

constexpr std::size_t kTaps = 9;
// Pixels of slack after each plane: a step of the last row reads up to 2·(W + 2) + 17 pixels
// past its first output pixel.
constexpr std::size_t kPlaneSlack = 32;

std::size_t plane_pixels(std::size_t h, std::size_t w) { return (h + 2) * (w + 2) + kPlaneSlack; }

// One step of sixteen output pixels: which lanes are written, which of them take the fused
// output step, and where the first written lane goes.
struct BlockInfo {
  std::size_t dest;
  std::uint16_t valid;
  std::uint16_t fused;
};

struct DirectBlocks {
  std::vector<BlockInfo> blocks;
};

// Four rows of 16 bytes into 16 pixels × 4 bytes, made unsigned.
SR_VNNI inline void interleave_store(const std::int8_t* r0, const std::int8_t* r1,
                                     const std::int8_t* r2, const std::int8_t* r3,
                                     std::uint8_t* dst) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r3));
  const __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
  const __m128i cd_lo = _mm_unpacklo_epi8(c, d), cd_hi = _mm_unpackhi_epi8(c, d);
  __m512i v = _mm512_castsi128_si512(_mm_unpacklo_epi16(ab_lo, cd_lo));
  v = _mm512_inserti32x4(v, _mm_unpackhi_epi16(ab_lo, cd_lo), 1);
  v = _mm512_inserti32x4(v, _mm_unpacklo_epi16(ab_hi, cd_hi), 2);
  v = _mm512_inserti32x4(v, _mm_unpackhi_epi16(ab_hi, cd_hi), 3);
  _mm512_storeu_si512(dst, _mm512_xor_si512(v, _mm512_set1_epi8(static_cast<char>(0x80))));
}

SR_VNNI void direct_store(const DirectStep& st, std::size_t o, const BlockInfo& bi, __m512i acc) {
  const __m512 a = _mm512_cvtepi32_ps(acc);
  const __m512 scale = _mm512_set1_ps(st.scales[o]);
  const __m512 bias = _mm512_set1_ps(st.bias[o]);
  const __mmask16 fused = o < st.fused_channels ? bi.fused : 0;
  __m512 v;
  if (fused == bi.valid) {
    v = _mm512_fmadd_ps(a, scale, bias);
  } else {
    v = _mm512_add_ps(_mm512_mul_ps(a, scale), bias);
    if (fused) v = _mm512_mask_blend_ps(fused, v, _mm512_fmadd_ps(a, scale, bias));
  }
  if (st.relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
  const __mmask16 count = static_cast<__mmask16>((1u << __builtin_popcount(bi.valid)) - 1);
  if (!st.epilogue) {
    _mm512_mask_storeu_ps(st.out + o * st.plane + bi.dest, count,
                          _mm512_maskz_compress_ps(bi.valid, v));
    return;
  }
  // The scalar rule: truncate v / s plus 0.49999997 with v's sign.
  __m512 t = _mm512_div_ps(v, _mm512_set1_ps(st.epi_scale));
  const __m512i sign = _mm512_and_si512(_mm512_castps_si512(t), _mm512_set1_epi32(INT32_MIN));
  t = _mm512_add_ps(t, _mm512_castsi512_ps(_mm512_or_si512(
                           _mm512_castps_si512(_mm512_set1_ps(0.49999997f)), sign)));
  t = _mm512_roundscale_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  t = _mm512_min_ps(_mm512_max_ps(t, _mm512_set1_ps(-1024.0f)), _mm512_set1_ps(1024.0f));
  __m512i q = _mm512_add_epi32(_mm512_cvttps_epi32(t), _mm512_set1_epi32(st.epi_zero));
  q = _mm512_min_epi32(_mm512_max_epi32(q, _mm512_set1_epi32(-128)), _mm512_set1_epi32(127));
  _mm_mask_storeu_epi8(st.dest + o * st.plane + bi.dest, count,
                       _mm512_cvtsepi32_epi8(_mm512_maskz_compress_epi32(bi.valid, q)));
}

// kDirectChannels channels × B steps of sixteen pixels from `act` (the first step's first
// pixel in plane 0), over every group and tap; then the output step for channels [o0, o1) of
// the block starting at channel `ob`.
template <std::size_t B>
SR_VNNI void direct_tile(const std::uint8_t* act, std::size_t groups, std::size_t plane_bytes,
                         std::size_t row_bytes, const std::int8_t* w, const std::int32_t* fix,
                         std::size_t ob, std::size_t o0, std::size_t o1, const BlockInfo* bi,
                         const DirectStep& st) {
  constexpr std::size_t C = kDirectChannels;
  __m512i acc[C][B];
#pragma GCC unroll 8
  for (std::size_t c = 0; c < C; ++c) {
#pragma GCC unroll 4
    for (std::size_t b = 0; b < B; ++b) acc[c][b] = _mm512_setzero_si512();
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* r0 = act + g * plane_bytes;
#pragma GCC unroll 3
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint8_t* r = r0 + i * row_bytes;
#pragma GCC unroll 3
      for (std::size_t j = 0; j < 3; ++j) {
        __m512i a[B];
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) a[b] = _mm512_loadu_si512(r + 4 * j + 64 * b);
#pragma GCC unroll 8
        for (std::size_t c = 0; c < C; ++c) {
          std::int32_t q;
          std::memcpy(&q, w + 4 * c, 4);
          const __m512i wq = _mm512_set1_epi32(q);
#pragma GCC unroll 4
          for (std::size_t b = 0; b < B; ++b) acc[c][b] = _mm512_dpbusd_epi32(acc[c][b], a[b], wq);
        }
        w += 4 * C;
      }
    }
  }
  for (std::size_t c = 0; c < C; ++c) {
    const std::size_t o = ob + c;
    if (o < o0 || o >= o1) continue;
    const __m512i f = _mm512_set1_epi32(fix[c]);
    for (std::size_t b = 0; b < B; ++b) {
      if (bi[b].valid) direct_store(st, o, bi[b], _mm512_sub_epi32(acc[c][b], f));
    }
  }
}

std::int32_t row_sum(const ConvLayer& layer, std::size_t o) {
  if (o < layer.row_sums.size()) return layer.row_sums[o];
  std::int32_t s = 0;
  const std::int8_t* row = layer.packed_rows.data() + o * layer.row_len16;
  for (std::size_t k = 0; k < layer.row_len16; ++k) s += row[k];
  return s;
}

}  // namespace

void pack_direct_weights(ConvLayer& layer) {
  layer.direct_weights.clear();
  if (layer.kernel != 3 || layer.pad != 1 || layer.c_out == 0 || layer.c_in == 0) return;
  const std::size_t groups = (layer.c_in + 3) / 4;
  const std::size_t blocks = (layer.c_out + kDirectChannels - 1) / kDirectChannels;
  const std::size_t block_bytes = groups * kTaps * kDirectChannels * 4;
  layer.direct_weights.assign(blocks * block_bytes, 0);
  for (std::size_t o = 0; o < layer.c_out; ++o) {
    const std::int8_t* row = layer.packed_rows.data() + o * layer.row_len16;
    std::int8_t* block = layer.direct_weights.data() + o / kDirectChannels * block_bytes;
    const std::size_t c8 = o % kDirectChannels;
    for (std::size_t c = 0; c < layer.c_in; ++c) {
      for (std::size_t t = 0; t < kTaps; ++t) {
        const std::size_t step = c / 4 * kTaps + t;
        block[(step * kDirectChannels + c8) * 4 + c % 4] = row[c * kTaps + t];
      }
    }
  }
}

std::size_t channel_quad_bytes(std::size_t c_in, std::size_t h, std::size_t w) {
  return (c_in + 3) / 4 * plane_pixels(h, w) * 4;
}

SR_VNNI void to_channel_quads(const std::int8_t* in, std::size_t c_in, std::size_t h, std::size_t w,
                              std::int8_t zero_point, std::uint8_t* quads) {
  const std::uint8_t zu = static_cast<std::uint8_t>(zero_point) ^ 0x80;
  const std::size_t wp = w + 2, plane = plane_pixels(h, w) * 4;
  for (std::size_t g = 0; g < (c_in + 3) / 4; ++g) {
    std::uint8_t* base = quads + g * plane;
    std::memset(base, zu, wp * 4);
    std::memset(base + (h + 1) * wp * 4, zu, plane - (h + 1) * wp * 4);
    const std::size_t have = std::min<std::size_t>(4, c_in - 4 * g);
    for (std::size_t y = 0; y < h; ++y) {
      std::uint8_t* row = base + (y + 1) * wp * 4;
      std::memset(row, zu, 4);
      std::memset(row + (wp - 1) * 4, zu, 4);
      const std::int8_t* src[4];
      for (std::size_t k = 0; k < have; ++k) src[k] = in + ((4 * g + k) * h + y) * w;
      std::size_t x = 0;
      if (have == 4) {
        for (; x + 16 <= w; x += 16) {
          interleave_store(src[0] + x, src[1] + x, src[2] + x, src[3] + x, row + (1 + x) * 4);
        }
      }
      for (; x < w; ++x) {
        for (std::size_t k = 0; k < 4; ++k) {
          row[(1 + x) * 4 + k] = k < have ? static_cast<std::uint8_t>(src[k][x]) ^ 0x80 : zu;
        }
      }
    }
  }
}

SR_VNNI void direct_conv3x3_s1(const ConvLayer& layer, const std::uint8_t* quads, std::size_t h,
                               std::size_t w, const DirectStep& st, std::size_t o0, std::size_t o1,
                               std::size_t y0, std::size_t y1) {
  if (o0 >= o1 || y0 >= y1) return;
  const std::size_t wp = w + 2, groups = (layer.c_in + 3) / 4;
  const std::size_t plane_bytes = plane_pixels(h, w) * 4, row_bytes = wp * 4;
  const std::size_t block_bytes = groups * kTaps * kDirectChannels * 4;
  check(layer.direct_weights.size() >=
            (layer.c_out + kDirectChannels - 1) / kDirectChannels * block_bytes,
        "integer conv: direct weights shorter than the layer's sizes");

  auto scratch = ThreadScratch<DirectBlocks>::borrow("direct convolution blocks borrowed twice");
  std::vector<BlockInfo>& blocks = scratch->blocks;
  blocks.clear();
  const std::size_t first = y0 * wp / 16, end = (y1 * wp + 15) / 16;
  for (std::size_t k = first; k < end; ++k) {
    BlockInfo bi{0, 0, 0};
    bool found = false;
    for (std::size_t l = 0; l < 16; ++l) {
      const std::size_t q = 16 * k + l, y = q / wp, x = q % wp;
      if (y < y0 || y >= y1 || x >= w) continue;
      if (!found) bi.dest = y * w + x;
      found = true;
      bi.valid |= static_cast<std::uint16_t>(1u << l);
      if (x < st.fused_columns) bi.fused |= static_cast<std::uint16_t>(1u << l);
    }
    blocks.push_back(bi);
  }

  constexpr std::size_t B = 3;
  for (std::size_t ob = o0 / kDirectChannels * kDirectChannels; ob < o1; ob += kDirectChannels) {
    const std::int8_t* wb = layer.direct_weights.data() + ob / kDirectChannels * block_bytes;
    std::int32_t fix[kDirectChannels];
    for (std::size_t c = 0; c < kDirectChannels; ++c) {
      fix[c] = ob + c < layer.c_out ? 128 * row_sum(layer, ob + c) : 0;
    }
    std::size_t k = 0;
    const std::size_t n = blocks.size();
    for (; k + B <= n; k += B) {
      direct_tile<B>(quads + (first + k) * 64, groups, plane_bytes, row_bytes, wb, fix, ob, o0, o1,
                     blocks.data() + k, st);
    }
    for (; k + 2 <= n; k += 2) {
      direct_tile<2>(quads + (first + k) * 64, groups, plane_bytes, row_bytes, wb, fix, ob, o0, o1,
                     blocks.data() + k, st);
    }
    for (; k < n; ++k) {
      direct_tile<1>(quads + (first + k) * 64, groups, plane_bytes, row_bytes, wb, fix, ob, o0, o1,
                     blocks.data() + k, st);
    }
  }
}

}  // namespace sentarill::kernels

/*
 * Computes 3 × 3 convolutions, and 1 × 1 ones at stride 2, on int8 input with AVX-512 VNNI,
 * writing floats or requantised int8 values. pack_direct_weights arranges a layer's weights in the
 * order direct_tile consumes them, and to_channel_quads arranges an image by the offsets
 * direct_geometry sets; both must have run before direct_conv, with the same geometry. direct_conv
 * cuts the wanted rows into steps of sixteen flat pixels, direct_tile sums them over all input
 * channels and taps, and direct_store scales and writes the lanes that are real outputs. Input
 * bytes are raised by 128 to be unsigned, and each channel's sum is corrected by 128 times its
 * weight sum.
 */
#include "conv_i8_direct.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "check.h"
#include "i8_vnni.h"
#include "qdq_avx512.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

// Pixels of slack after each plane: the last step of sixteen reads up to 15 pixels past the
// flat count's end and two more beyond the plane's last row.
constexpr std::size_t kPlaneSlack = 32;

// One step of sixteen output pixels: which lanes are written, which of them take the fused
// output step, and where the first written lane goes.
struct BlockInfo {
  // Index within one output plane (y * Wo + x), not the flat index, which also counts the padding
  // columns.
  std::size_t dest;
  std::uint16_t valid;
  std::uint16_t fused;
};

struct DirectBlocks {
  std::vector<BlockInfo> blocks;
};

// Turns sixteen integer sums of channel o into outputs. The fused and the two-rounding forms can
// differ in the last bit, so the choice of lanes affects results, not only speed.
SR_VNNI __attribute__((always_inline)) inline void direct_store(const DirectStep& st, std::size_t o,
                                                                const BlockInfo& bi, __m512i acc) {
  const __m512 a = _mm512_cvtepi32_ps(acc);
  const __m512 scale = _mm512_set1_ps(st.scales[o]);
  const __m512 bias = _mm512_set1_ps(st.bias[o]);
  const __mmask16 fused = o < st.fused_channels ? bi.fused : 0;
  __m512 v;
  if (fused == bi.valid) {
    v = _mm512_fmadd_ps(a, scale, bias);
  } else {
    v = _mm512_add_ps(_mm512_mul_ps(a, scale), bias);
    // Both forms are computed for a mixed step, and the mask picks per lane.
    if (fused) v = _mm512_mask_blend_ps(fused, v, _mm512_fmadd_ps(a, scale, bias));
  }
  if (st.relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
  // As many low bits as there are valid lanes, because compressing moves those lanes to the front.
  // With Wo = 20 and a flat width of 22, the step at flat pixel 16 holds columns 16 to 19 of row
  // 0, two padding lanes, then columns 0 to 9 of row 1: valid is 0xFFCF, and 14 values go to index
  // 16 onwards.
  const __mmask16 count = static_cast<__mmask16>((1u << __builtin_popcount(bi.valid)) - 1);
  if (!st.epilogue) {
    float* dst = st.out + o * st.plane + bi.dest;
    if (bi.valid == 0xFFFF) {
      _mm512_storeu_ps(dst, v);
    } else {
      // The row end and the next row's start are adjacent in the output, so one store serves both.
      // The mask leaves values past the count untouched; they may belong to rows outside this
      // call.
      _mm512_mask_storeu_ps(dst, count, _mm512_maskz_compress_ps(bi.valid, v));
    }
    return;
  }
  const __m512i q = quantize_avx512(v, st.epi_scale, st.epi_zero);
  // The narrowing saturates to -128..127.
  _mm_mask_storeu_epi8(st.dest + o * st.plane + bi.dest, count,
                       _mm512_cvtsepi32_epi8(_mm512_maskz_compress_epi32(bi.valid, q)));
}

// kDirectChannels channels × B steps of sixteen pixels from `act` (the first step's first
// pixel in group 0), over every group and tap; then the output step for channels [o0, o1) of
// the block starting at channel `ob`.
template <std::size_t B, std::size_t T>
SR_VNNI void direct_tile(const std::uint8_t* act, const DirectGeometry& geo, const std::int8_t* w,
                         const std::int32_t* fix, std::size_t ob, std::size_t o0, std::size_t o1,
                         const BlockInfo* bi, const DirectStep& st) {
  constexpr std::size_t C = kDirectChannels;
  std::size_t off[T];
  for (std::size_t t = 0; t < T; ++t) off[t] = geo.offsets[t];
  __m512i acc[C][B];
#pragma GCC unroll 8
  for (std::size_t c = 0; c < C; ++c) {
#pragma GCC unroll 4
    for (std::size_t b = 0; b < B; ++b) acc[c][b] = _mm512_setzero_si512();
  }
  for (std::size_t g = 0; g < geo.groups; ++g) {
    const std::uint8_t* base = act + g * geo.group_bytes;
#pragma GCC unroll 9
    // The group-then-tap order must match pack_direct_weights, since w simply advances by 32 bytes
    // per tap.
    for (std::size_t t = 0; t < T; ++t) {
      const std::uint8_t* r = base + off[t];
      __m512i a[B];
#pragma GCC unroll 4
      for (std::size_t b = 0; b < B; ++b) a[b] = _mm512_loadu_si512(r + 64 * b);
#pragma GCC unroll 8
      for (std::size_t c = 0; c < C; ++c) {
        // Four weights, one per input channel of the group, are broadcast as a unit so that each
        // 32-bit lane multiplies them with its own pixel's four bytes.
        std::int32_t q;
        std::memcpy(&q, w + 4 * c, 4);
        const __m512i wq = _mm512_set1_epi32(q);
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) acc[c][b] = _mm512_dpbusd_epi32(acc[c][b], a[b], wq);
      }
      w += 4 * C;
    }
  }
  for (std::size_t c = 0; c < C; ++c) {
    const std::size_t o = ob + c;
    // The whole block of eight is always summed, but only channels in the caller's range are
    // stored. Calls with ranges that split a block therefore write different outputs.
    if (o < o0 || o >= o1) continue;
    const __m512i f = _mm512_set1_epi32(fix[c]);
    for (std::size_t b = 0; b < B; ++b) {
      // A step can hold no output at all: for rows 0 to 2 with Wo = 20 and flat width 22, the last
      // step starts at flat pixel 64, which is already padding column 20 of row 2.
      if (bi[b].valid) direct_store(st, o, bi[b], _mm512_sub_epi32(acc[c][b], f));
    }
  }
}

// Steps in pairs (sixteen accumulators leave the registers for the activations and weights),
// a lone last step alone.
template <std::size_t T>
void direct_blocks(const std::uint8_t* act, const DirectGeometry& geo, const std::int8_t* wb,
                   const std::int32_t* fix, std::size_t ob, std::size_t o0, std::size_t o1,
                   const std::vector<BlockInfo>& blocks, const DirectStep& st) {
  std::size_t k = 0;
  const std::size_t n = blocks.size();
  for (; k + 2 <= n; k += 2) {
    // One step is sixteen pixels of four bytes, hence 64 bytes of input per step.
    direct_tile<2, T>(act + k * 64, geo, wb, fix, ob, o0, o1, blocks.data() + k, st);
  }
  if (k < n) direct_tile<1, T>(act + k * 64, geo, wb, fix, ob, o0, o1, blocks.data() + k, st);
}

}  // namespace

// The fallback adds all row_len16 entries, while packing copies only c_in * taps of them, so the
// correction is exact only if the row's tail is zero.
std::int32_t row_sum_of(const ConvLayer& layer, std::size_t o) {
  if (o < layer.row_sums.size()) return layer.row_sums[o];
  std::int32_t s = 0;
  const std::int8_t* row = layer.packed_rows.data() + o * layer.row_len16;
  for (std::size_t k = 0; k < layer.row_len16; ++k) s += row[k];
  return s;
}

bool direct_shape(const ConvLayer& layer) {
  return (layer.kernel == 3 && layer.pad == 1 && layer.stride <= 2) ||
         (layer.kernel == 1 && layer.pad == 0 && layer.stride == 2);
}

void pack_direct_weights(ConvLayer& layer) {
  // Cleared before the shape test, so a layer that is not served ends with no weights and
  // direct_conv's size check rejects it.
  layer.direct_weights.clear();
  if (!direct_shape(layer) || layer.c_out == 0 || layer.c_in == 0) return;
  const std::size_t taps = layer.kernel * layer.kernel, groups = (layer.c_in + 3) / 4;
  const std::size_t blocks = (layer.c_out + kDirectChannels - 1) / kDirectChannels;
  const std::size_t block_bytes = groups * taps * kDirectChannels * 4;
  layer.direct_weights.assign(blocks * block_bytes, 0);
  for (std::size_t o = 0; o < layer.c_out; ++o) {
    const std::int8_t* row = layer.packed_rows.data() + o * layer.row_len16;
    std::int8_t* block = layer.direct_weights.data() + o / kDirectChannels * block_bytes;
    const std::size_t c8 = o % kDirectChannels;
    for (std::size_t c = 0; c < layer.c_in; ++c) {
      for (std::size_t t = 0; t < taps; ++t) {
        const std::size_t step = c / 4 * taps + t;
        // For a 3 × 3 kernel, output channel 9, input channel 5 and tap 2 give block 1, step 1 * 9
        // + 2 = 11 and c8 = 1, so the byte at (11 * 8 + 1) * 4 + 1 = 357 takes row[47].
        block[(step * kDirectChannels + c8) * 4 + c % 4] = row[c * taps + t];
      }
    }
  }
}

// Offsets are relative to the output pixel's own flat position, so a single table serves all
// pixels and a step may cross a row end without special handling.
DirectGeometry direct_geometry(const ConvLayer& layer, std::size_t h, std::size_t w) {
  DirectGeometry g{};
  g.taps = layer.kernel * layer.kernel;
  g.groups = (layer.c_in + 3) / 4;
  // Stride 0 is accepted by direct_shape and treated as 1 here.
  g.stride = std::max<std::size_t>(layer.stride, 1);
  std::tie(g.ho, g.wo) = conv_output_size(layer, h, w);
  if (g.stride == 1) {
    g.flat_width = w + 2;
    g.plane_pixels = (h + 2) * (w + 2) + kPlaneSlack;
    g.group_bytes = g.plane_pixels * 4;
    for (std::size_t t = 0; t < 9; ++t) g.offsets[t] = (t / 3 * g.flat_width + t % 3) * 4;
    return g;
  }
  // Phase plane 2a + b holds padded row 2y + a and column 2x + b at (y, x).
  g.flat_width = g.wo + 1;
  // The extra row and column hold what kernel row 2 and kernel column 2 reach from the last output
  // pixel.
  g.plane_pixels = (g.ho + 1) * g.flat_width + kPlaneSlack;
  const std::size_t plane = g.plane_pixels * 4;
  g.group_bytes = 4 * plane;
  if (g.taps == 1) {
    g.offsets[0] = 3 * plane;  // input (2y, 2x) is padded (2y + 1, 2x + 1)
    return g;
  }
  for (std::size_t t = 0; t < 9; ++t) {
    const std::size_t i = t / 3, j = t % 3;
    // Tap (i, j) of output (y, x) is padded (2y + i, 2x + j): the low bits choose the phase plane,
    // the high bits shift within it. Tap 5 is (1, 2), so it lies in plane 2, one pixel to the
    // right.
    g.offsets[t] = ((i & 1) * 2 + (j & 1)) * plane + ((i >> 1) * g.flat_width + (j >> 1)) * 4;
  }
  return g;
}

SR_VNNI void to_channel_quads(const std::int8_t* in, std::size_t c_in, std::size_t h, std::size_t w,
                              std::int8_t zero_point, const DirectGeometry& geo,
                              std::uint8_t* quads) {
  // Flipping the top bit adds 128: -128 becomes 0, 0 becomes 128 and 127 becomes 255. The zero
  // point gets the same shift as the data so that padding stays consistent with it.
  const std::uint8_t zu = static_cast<std::uint8_t>(zero_point) ^ 0x80;
  const std::size_t fw = geo.flat_width, plane = geo.plane_pixels * 4;
  // At stride 1 a full group writes every byte below; the rest starts from the zero point.
  const bool full_groups = geo.stride == 1 && c_in % 4 == 0;
  if (geo.taps == 1 && geo.stride == 2) {  // only the odd-row, odd-column plane is read
    for (std::size_t g = 0; g < geo.groups; ++g) {
      std::memset(quads + g * geo.group_bytes + 3 * plane, zu, plane);
    }
  } else if (!full_groups) {
    std::memset(quads, zu, direct_input_bytes(geo));
  }
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  for (std::size_t g = 0; g < geo.groups; ++g) {
    std::uint8_t* base = quads + g * geo.group_bytes;
    // The last group may have fewer than four channels. Its missing bytes keep the zero point and
    // meet zero weights, so they add nothing to the sums.
    const std::size_t have = std::min<std::size_t>(4, c_in - 4 * g);
    for (std::size_t y = 0; y < h; ++y) {
      const std::int8_t* src[4];
      for (std::size_t k = 0; k < have; ++k) src[k] = in + ((4 * g + k) * h + y) * w;
      // Padded row y + 1; at stride 2 its phase and its row in the phase planes.
      const std::size_t r = y + 1;
      if (geo.stride == 1) {
        std::uint8_t* row = base + r * fw * 4 + 4;  // column 1
        if (full_groups) {
          // Full groups skip the initial fill, so the border is written here: the top row once,
          // the bottom row with the slack once, and the two side pixels for every row.
          if (y == 0) std::memset(base, zu, fw * 4);
          if (y + 1 == h) std::memset(base + (h + 1) * fw * 4, zu, plane - (h + 1) * fw * 4);
          std::memset(row - 4, zu, 4);
          std::memset(row + 4 * w, zu, 4);
        }
        std::size_t x = 0;
        if (have == 4) {
          for (; x + 16 <= w; x += 16) {
            _mm512_storeu_si512(row + 4 * x,
                                interleave4(src[0] + x, src[1] + x, src[2] + x, src[3] + x));
          }
        }
        for (; x < w; ++x) {
          for (std::size_t k = 0; k < have; ++k) {
            row[4 * x + k] = static_cast<std::uint8_t>(src[k][x]) ^ 0x80;
          }
        }
        continue;
      }
      const std::size_t a = r & 1;
      if (geo.taps == 1 && a == 0) continue;  // 1 × 1 reads odd padded rows and columns only
      // Input column x is padded column x + 1: even x land in phase b = 1 at x / 2, odd x in
      // phase b = 0 at (x + 1) / 2.
      std::uint8_t* odd_cols = base + (2 * a + 1) * plane + (r >> 1) * fw * 4;
      // Input row 0 is padded row 1 and goes to row 0 of the odd planes; input row 1 is padded row
      // 2 and goes to row 1 of the even planes.
      std::uint8_t* even_cols = base + (2 * a) * plane + (r >> 1) * fw * 4;
      std::size_t x = 0;
      if (have == 4) {
        for (; x + 32 <= w; x += 32) {
          const __m512i v0 = interleave4(src[0] + x, src[1] + x, src[2] + x, src[3] + x);
          const __m512i v1 =
              interleave4(src[0] + x + 16, src[1] + x + 16, src[2] + x + 16, src[3] + x + 16);
          _mm512_storeu_si512(odd_cols + 2 * x, _mm512_permutex2var_epi32(v0, even, v1));
          if (geo.taps != 1) {
            // The first odd column is x + 1, which lands at pixel (x + 2) / 2, or byte 2x + 4; the
            // even columns start at pixel x / 2, or byte 2x.
            _mm512_storeu_si512(even_cols + 2 * x + 4, _mm512_permutex2var_epi32(v0, odd, v1));
          }
        }
      }
      for (; x < w; ++x) {
        if (geo.taps == 1 && x % 2 == 1) continue;
        // Column 3, for example, is padded column 4, so it goes to byte 8, pixel 2 of the
        // even-column plane.
        std::uint8_t* px = x % 2 == 0 ? odd_cols + 2 * x : even_cols + 2 * (x + 1);
        for (std::size_t k = 0; k < have; ++k) {
          px[k] = static_cast<std::uint8_t>(src[k][x]) ^ 0x80;
        }
      }
    }
  }
}

void direct_conv(const ConvLayer& layer, const std::uint8_t* quads, const DirectGeometry& geo,
                 const DirectStep& st, std::size_t o0, std::size_t o1, std::size_t y0,
                 std::size_t y1) {
  if (o0 >= o1 || y0 >= y1) return;
  const std::size_t block_bytes = geo.groups * geo.taps * kDirectChannels * 4;
  check(layer.direct_weights.size() >=
            (layer.c_out + kDirectChannels - 1) / kDirectChannels * block_bytes,
        "integer conv: direct weights shorter than the layer's sizes");

  auto scratch = ThreadScratch<DirectBlocks>::borrow("direct convolution blocks borrowed twice");
  std::vector<BlockInfo>& blocks = scratch->blocks;
  // Every entry in the list is run, so it must start empty.
  blocks.clear();
  const std::size_t fw = geo.flat_width;
  // Rounded outwards to whole steps. Row 1 alone at flat width 22 covers flat pixels 22 to 43, so
  // steps 1 and 2 run, and step 1 starts in row 0 at column 16; the row test below drops those
  // lanes. Neighbouring row ranges may thus both compute a shared step, each keeping its own rows.
  const std::size_t first = y0 * fw / 16, end = (y1 * fw + 15) / 16;
  std::size_t y = first * 16 / fw, x = first * 16 % fw;  // of the lane being placed
  blocks.reserve(end - first);
  for (std::size_t k = first; k < end; ++k) {
    BlockInfo bi{0, 0, 0};
    if (y >= y0 && y < y1 && x + 16 <= geo.wo) {  // sixteen columns of one row
      bi = {y * geo.wo + x, 0xFFFF,
            static_cast<std::uint16_t>(x + 16 <= st.fused_columns ? 0xFFFF
                                       : x < st.fused_columns ? (1u << (st.fused_columns - x)) - 1
                                                              : 0)};
      x += 16;
      if (x == fw) {
        x = 0;
        ++y;
      }
      blocks.push_back(bi);
      continue;
    }
    bool found = false;
    for (std::size_t l = 0; l < 16; ++l) {
      if (y >= y0 && y < y1 && x < geo.wo) {
        // Only the first valid lane sets the destination; the later ones follow it without gaps
        // once compressed.
        if (!found) bi.dest = y * geo.wo + x;
        found = true;
        bi.valid |= static_cast<std::uint16_t>(1u << l);
        if (x < st.fused_columns) bi.fused |= static_cast<std::uint16_t>(1u << l);
      }
      if (++x == fw) {
        x = 0;
        ++y;
      }
    }
    blocks.push_back(bi);
  }

  const std::uint8_t* act = quads + first * 64;
  // Starts at the block boundary at or below o0, because weights can only be read by whole blocks:
  // o0 = 10 starts at channel 8.
  for (std::size_t ob = o0 / kDirectChannels * kDirectChannels; ob < o1; ob += kDirectChannels) {
    const std::int8_t* wb = layer.direct_weights.data() + ob / kDirectChannels * block_bytes;
    std::int32_t fix[kDirectChannels];
    for (std::size_t c = 0; c < kDirectChannels; ++c) {
      // Each input byte was raised by 128, so a channel's sum is too large by 128 times its weight
      // sum. Channels past c_out have no row to sum, and their results are not stored.
      fix[c] = ob + c < layer.c_out ? 128 * row_sum_of(layer, ob + c) : 0;
    }
    if (geo.taps == 1) {
      direct_blocks<1>(act, geo, wb, fix, ob, o0, o1, blocks, st);
    } else {
      direct_blocks<9>(act, geo, wb, fix, ob, o0, o1, blocks, st);
    }
  }
}

}  // namespace sentarill::kernels

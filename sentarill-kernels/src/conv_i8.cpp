/*
 * Convolves signed 8-bit inputs with 8-bit weights and writes float outputs or, with an epilogue,
 * 8-bit ones. conv2d_i8_dispatch checks the sizes, builds one Image per batch entry and picks a
 * routine by kernel, padding and stride. The gathering routines copy a tile's taps into a K × P
 * block, which then takes one of two paths: the quad scheme, 16 pixels per AVX-512 vector, or the
 * row-dot scheme, one dot product per pixel and channel. Layers that carry direct weights skip the
 * gathering. The paths shown here form 32-bit integer sums first and apply scale, bias, relu and
 * quantization afterwards through OutputStep. Scratch memory is borrowed per thread, and only 3 ×
 * 3 layers of stride up to 2 are split into pool jobs.
 */
#include "sentarill/kernels/conv_i8.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "avxvnni_dot.h"
#include "check.h"
#include "conv_i8_direct.h"
#include "conv_i8_internal.h"
#include "i8_vnni.h"
#include "qdq_avx2.h"
#include "qdq_avx512.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/intra.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

// Work of one image above which the 3 × 3 kernels split it into jobs.
constexpr std::size_t kParallelMacs = 20'000'000;
// From this many output channels on, jobs take channel ranges. Below it, stride 1 falls back to
// row bands and stride 2 stays on one thread.
constexpr std::size_t kMinChannelsForChannelJobs = 128;
// Tiles one thread gathers before computing them.
constexpr std::size_t kTilesPerBatch = 32;
// Largest quad buffer the threaded stride-1 scheme gathers a whole image into.
constexpr std::size_t kMaxQuadBytes = std::size_t{64} << 20;

// Clamps to the largest size on overflow, so a bound check such as input.size() >= n · in_image
// fails for absurd sizes instead of passing on a wrapped product.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// Per-thread buffers of the kernels; they grow and never shrink.
struct I8Buffers {
  std::vector<std::int8_t> block;    // K × P taps of a tile, rows K .. row_len16 − 1 zero
  std::vector<std::int8_t> patches;  // P patches of row_len16 bytes
  std::vector<std::int8_t> ring;     // three padded input rows of every channel
  std::vector<std::uint8_t> quads;   // tiles in quad layout, activations made unsigned
};

// The guard must not be taken again on a thread that still holds one. That is why the channel job,
// which runs while its caller holds the buffers, borrows nothing, and why the band and range jobs
// are started before their caller has borrowed.
ThreadScratch<I8Buffers>::Guard borrow_buffers() {
  return ThreadScratch<I8Buffers>::borrow("integer convolution buffers borrowed twice");
}

// Only bytes added by a resize are zero; the rest keeps what the last tile left, so callers clear
// whatever they don't overwrite. A resize can move the storage, which makes earlier pointers into
// the same vector stale.
template <class T>
T* grown(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, T{0});
  return v.data();
}

// Turns one integer sum into the output at channel o. Outputs are planar: with plane = 6400,
// channel 2, pixel 5 lands at 12805. Relu comes before quantization, so negative values reach
// quantize_value as 0.
void store_value(const OutputStep& st, std::size_t o, std::size_t pixel, std::int32_t acc) {
  float v = static_cast<float>(acc) * st.scales[o] + st.bias[o];
  if (st.relu && v < 0.0f) v = 0.0f;
  if (st.epilogue) {
    st.dest[o * st.plane + pixel] = quantize_value(v, st.epi_scale, st.epi_zero);
  } else {
    st.out[o * st.plane + pixel] = v;
  }
}

// ---- Dot products -------------------------------------------------------------------------

// How the row dot products run: byte dot products (VNNI, or AVX-VNNI on 256 bits), 16-bit pair
// products (AVX2), or plain code.
enum class DotForm { kPlain, kAvx2, kAvxVnni, kVnni };

// A product is at most 16384 in size (−128 · −128), so the 32-bit sum can't overflow for up to
// 131071 taps.
std::int32_t dot_i8_plain(const std::int8_t* a, const std::int8_t* b, std::size_t len) {
  std::int32_t s = 0;
  for (std::size_t i = 0; i < len; ++i) s += std::int32_t{a[i]} * std::int32_t{b[i]};
  return s;
}

// 64 bytes at a time: weights made unsigned by adding 128, the surplus 128 × Σ activations
// taken off at the end.
SR_VNNI std::int32_t dot_i8_vnni(const std::int8_t* act, const std::int8_t* w, std::size_t len) {
  // dpbusd multiplies unsigned by signed bytes, and flipping the top bit of a signed byte adds 128
  // to it. For weight −3 and activation 5 the weight becomes 125, acc gains 625 and sum gains 5,
  // and 625 − 128 · 5 = −15 is the wanted product.
  __m512i acc = _mm512_setzero_si512();
  __m512i sum = _mm512_setzero_si512();
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    const __m512i a = _mm512_loadu_si512(act + i);
    const __m512i u = _mm512_xor_si512(_mm512_loadu_si512(w + i), flip);
    acc = _mm512_dpbusd_epi32(acc, u, a);
    sum = _mm512_dpbusd_epi32(sum, ones, a);
  }
  // The correction covers just the 64-byte steps, since sum was gathered there. The two tail loops
  // multiply signed values directly and need none.
  std::int32_t r = _mm512_reduce_add_epi32(acc) - 128 * _mm512_reduce_add_epi32(sum);
  for (; i + 16 <= len; i += 16) r += dot_i8_plain(act + i, w + i, 16);
  for (; i < len; ++i) r += std::int32_t{act[i]} * std::int32_t{w[i]};
  return r;
}

// The sum of the eight 32-bit lanes.
SR_AVX2 inline std::int32_t sum_lanes(__m256i v) {
  // Folds the upper half onto the lower, then swaps 64-bit halves (0x4E) and neighbouring 32-bit
  // lanes (0xB1), halving the number of partial sums each time.
  __m128i r = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  r = _mm_add_epi32(r, _mm_shuffle_epi32(r, 0x4E));
  r = _mm_add_epi32(r, _mm_shuffle_epi32(r, 0xB1));
  return _mm_cvtsi128_si32(r);
}

// dot_i8_vnni on 32 bytes at a time.
__attribute__((target(SR_AVXVNNI_TARGET))) std::int32_t dot_i8_avxvnni(const std::int8_t* act,
                                                                       const std::int8_t* w,
                                                                       std::size_t len) {
  __m256i acc = _mm256_setzero_si256();
  __m256i sum = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + i));
    const __m256i u =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)), flip);
    acc = dpbusd256(acc, u, a);
    sum = dpbusd256(sum, ones, a);
  }
  // The shift by 7 multiplies the activation sums by 128. It is done lane by lane before the lanes
  // are added, and the tail of fewer than 32 bytes goes through the plain loop.
  return sum_lanes(_mm256_sub_epi32(acc, _mm256_slli_epi32(sum, 7))) +
         dot_i8_plain(act + i, w + i, len - i);
}

// 16 bytes at a time, widened to 16 bits: each pair of products summed exactly into 32 bits.
SR_AVX2 std::int32_t dot_i8_avx2(const std::int8_t* act, const std::int8_t* w, std::size_t len) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const __m256i a =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(act + i)));
    const __m256i b =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    // Two products of widened bytes add up to at most 32768, which needs the 32-bit lanes that
    // madd produces.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
  }
  return sum_lanes(acc) + dot_i8_plain(act + i, w + i, len - i);
}

// The vector forms execute instructions the CPU must have, so `form` has to come from the feature
// tests in conv2d_i8_dispatch or from a branch taken only when Image::quad is set.
std::int32_t dot_i8(const std::int8_t* act, const std::int8_t* w, std::size_t len, DotForm form) {
  switch (form) {
    case DotForm::kVnni:
      return dot_i8_vnni(act, w, len);
    case DotForm::kAvxVnni:
      return dot_i8_avxvnni(act, w, len);
    case DotForm::kAvx2:
      return dot_i8_avx2(act, w, len);
    case DotForm::kPlain:
      break;
  }
  return dot_i8_plain(act, w, len);
}

// ---- Layout helpers -------------------------------------------------------------------------

// A K × P block (rows of P bytes, row_len16 rows) into P / 16 quad blocks: block b holds, for
// each group g of four taps, 64 bytes at (b·G + g)·64: pixel p's four taps at 4p.
SR_VNNI void interleave_quads(const std::int8_t* block, std::size_t p, std::size_t row_len16,
                              std::uint8_t* quads) {
  // p must be a multiple of 16, as columns past the last whole 16 are not copied. With p = 32 and
  // row_len16 = 32 there are 8 groups, so block 1, group 2 reads rows 8 to 11 from column 16 on
  // and is written at byte (8 + 2) · 64 = 640.
  const std::size_t groups = row_len16 / 4;
  for (std::size_t b = 0; b < p / 16; ++b) {
    std::uint8_t* out = quads + b * groups * 64;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::int8_t* r = block + 4 * g * p + 16 * b;
      _mm512_storeu_si512(out + g * 64, interleave4(r, r + p, r + 2 * p, r + 3 * p));
    }
  }
}

// A K × P block into P patches of row_len16 bytes.
void transpose_i8(const std::int8_t* block, std::size_t p, std::size_t row_len16,
                  std::int8_t* patches) {
  // Puts the taps of one pixel next to each other, as the row dot products need them. The zero
  // rows K .. row_len16 − 1 are copied too and become the zero tail of each patch.
  for (std::size_t t = 0; t < row_len16; ++t) {
    const std::int8_t* row = block + t * p;
    for (std::size_t x = 0; x < p; ++x) patches[x * row_len16 + t] = row[x];
  }
}

// ---- Quad scheme ----------------------------------------------------------------------------

SR_VNNI void store_16_outputs(const OutputStep& st, std::size_t o, std::size_t pixel, __m512i acc) {
  // Vector counterpart of store_value for 16 neighbouring pixels of channel o. The multiply-add
  // rounds once, so which pixels and channels come through here can matter for the last bit of a
  // float result.
  __m512 v = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc), _mm512_set1_ps(st.scales[o]),
                             _mm512_set1_ps(st.bias[o]));
  if (st.relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
  if (!st.epilogue) {
    _mm512_storeu_ps(st.out + o * st.plane + pixel, v);
    return;
  }
  // The narrowing to bytes saturates, so a lane outside −128 .. 127 is clamped rather than
  // wrapped.
  const __m512i q = quantize_avx512(v, st.epi_scale, st.epi_zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(st.dest + o * st.plane + pixel),
                   _mm512_cvtsepi32_epi8(q));
}

// Repeats the four weights of group g in all 16 lanes, so one dpbusd advances 16 pixels by four
// taps. The memcpy reads them as one integer without an alignment or aliasing assumption.
SR_VNNI inline __m512i weight_quad(const std::int8_t* row, std::size_t g) {
  std::int32_t v;
  std::memcpy(&v, row + 4 * g, 4);
  return _mm512_set1_epi32(v);
}

// C channels from `o` × B 16-pixel quad blocks: C × B accumulators of 16 sums. Every form
// gives the same exact sums; the wider ones load each activation vector once for more
// channels and each weight quad once for more pixels.
template <std::size_t C, std::size_t B>
SR_VNNI void quad_block_vnni(const ConvLayer& layer, const std::uint8_t* const quads[B],
                             std::size_t o, const OutputStep& st, const std::size_t pixel[B]) {
  // quads[b] and pixel[b] describe the same 16 pixels: where their taps lie and where their
  // outputs go. The widest form used, 8 × 2, keeps 16 accumulators, 2 activation vectors and 1
  // weight vector live, 19 of the 32 vector registers.
  const std::size_t len = layer.row_len16, groups = len / 4;
  const std::int8_t* w = layer.packed_rows.data() + o * len;
  __m512i acc[C][B];
#pragma GCC unroll 8
  for (std::size_t c = 0; c < C; ++c) {
#pragma GCC unroll 2
    for (std::size_t b = 0; b < B; ++b) acc[c][b] = _mm512_setzero_si512();
  }
  for (std::size_t g = 0; g < groups; ++g) {
    __m512i a[B];
#pragma GCC unroll 2
    for (std::size_t b = 0; b < B; ++b) a[b] = _mm512_loadu_si512(quads[b] + g * 64);
#pragma GCC unroll 8
    for (std::size_t c = 0; c < C; ++c) {
      const __m512i wq = weight_quad(w + c * len, g);
#pragma GCC unroll 2
      for (std::size_t b = 0; b < B; ++b) acc[c][b] = _mm512_dpbusd_epi32(acc[c][b], a[b], wq);
    }
  }
  for (std::size_t c = 0; c < C; ++c) {
    // The quads hold activations plus 128, so acc is too large by 128 times the sum of the
    // channel's weights. Activation 5 is stored as 133; with weight −3 the sum is −399, and taking
    // off 128 · −3 = −384 leaves −15.
    const __m512i fix = _mm512_set1_epi32(128 * row_sum_of(layer, o + c));
    for (std::size_t b = 0; b < B; ++b) {
      store_16_outputs(st, o + c, pixel[b], _mm512_sub_epi32(acc[c][b], fix));
    }
  }
}

// Four channels from `o` × one 16-pixel quad block.
SR_VNNI void quad_block_4x16_vnni(const ConvLayer& layer, const std::uint8_t* quads, std::size_t o,
                                  const OutputStep& st, std::size_t pixel) {
  // Wraps the single pointer and pixel in arrays to reuse the general template. It serves the
  // narrow path of quad_tile_4x16.
  const std::uint8_t* const q[1] = {quads};
  const std::size_t p[1] = {pixel};
  quad_block_vnni<4, 1>(layer, q, o, st, p);
}

// While set, quad_tile_4x16 uses its 4 × 16 form only and direct_serves declines, so layers run
// through the gathered schemes. Relaxed access is enough because the flag publishes no other data.
std::atomic<bool> g_narrow_blocks{false};

// The same straight from a K × P block (rows of p bytes), interleaving in registers.
SR_VNNI void quad_block_4x16_shuffle(const ConvLayer& layer, const std::int8_t* block,
                                     std::size_t p, std::size_t col, std::size_t o,
                                     const OutputStep& st, std::size_t pixel) {
  // Does without the quad buffer by interleaving each group as it is needed. The cost is repeated
  // for each four channels, while nothing has to be written and read back. `col` selects the 16
  // columns within the block and `pixel` is the output position of the first of them.
  const std::size_t len = layer.row_len16, groups = len / 4;
  const std::int8_t* w0 = layer.packed_rows.data() + o * len;
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()};
  for (std::size_t g = 0; g < groups; ++g) {
    const std::int8_t* r = block + 4 * g * p + col;
    const __m512i a = interleave4(r, r + p, r + 2 * p, r + 3 * p);
    for (std::size_t k = 0; k < 4; ++k) {
      acc[k] = _mm512_dpbusd_epi32(acc[k], a, weight_quad(w0 + k * len, g));
    }
  }
  for (std::size_t r = 0; r < 4; ++r) {
    const __m512i fix = _mm512_set1_epi32(128 * row_sum_of(layer, o + r));
    store_16_outputs(st, o + r, pixel, _mm512_sub_epi32(acc[r], fix));
  }
}

// One channel over one 16-pixel quad block, by a plain loop.
void quad_plain_channel(const ConvLayer& layer, const std::uint8_t* quads, std::size_t o,
                        const OutputStep& st, std::size_t pixel) {
  // Takes the 128 off each activation before multiplying, so no weight sum is needed, unlike in
  // the vector forms. It handles the up to three channels left over after the groups of four.
  const std::size_t len = layer.row_len16, groups = len / 4;
  const std::int8_t* w = layer.packed_rows.data() + o * len;
  std::int32_t acc[16] = {};
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t x = 0; x < 16; ++x) {
      for (std::size_t r = 0; r < 4; ++r) {
        acc[x] += (std::int32_t{quads[g * 64 + 4 * x + r]} - 128) * std::int32_t{w[4 * g + r]};
      }
    }
  }
  for (std::size_t x = 0; x < 16; ++x) store_value(st, o, pixel + x, acc[x]);
}

// Channels [o0, o1) × blocks [b0, b1) in C-channel groups, blocks in pairs (a lone last block
// alone), from channel `o` up to `end`.
template <std::size_t C>
void quad_channels(const ConvLayer& layer, const std::uint8_t* quads, const std::size_t* pixels,
                   std::size_t b0, std::size_t b1, std::size_t o, std::size_t end,
                   const OutputStep& st) {
  // A block takes row_len16 / 4 groups of 64 bytes, which is row_len16 · 16. Both `quads` and
  // `pixels` are indexed by the absolute block number, so callers pass the start of the arrays
  // even when b0 is not 0.
  const std::size_t block_bytes = layer.row_len16 * 16;
  // Fewer than C channels before `end` are left untouched, so the caller must pass a range that is
  // a multiple of C long.
  for (; o + C <= end; o += C) {
    std::size_t b = b0;
    for (; b + 2 <= b1; b += 2) {
      const std::uint8_t* const q[2] = {quads + b * block_bytes, quads + (b + 1) * block_bytes};
      quad_block_vnni<C, 2>(layer, q, o, st, pixels + b);
    }
    if (b < b1) {
      const std::uint8_t* const q[1] = {quads + b * block_bytes};
      quad_block_vnni<C, 1>(layer, q, o, st, pixels + b);
    }
  }
}

// Channels [o0, o1) over quad blocks at `pixels` (one 16-pixel block each): groups of eight
// and then four channels by blocks of 16 or 32 pixels, the rest by plain loops.
// `groups_outer` picks the loop order.
void quad_tile_4x16(const ConvLayer& layer, const std::uint8_t* quads, const std::size_t* pixels,
                    std::size_t blocks, std::size_t o0, std::size_t o1, const OutputStep& st,
                    bool groups_outer = true) {
  const std::size_t block_bytes = layer.row_len16 * 16;
  // For o0 = 0 and o1 = 15, `full` is 12 and `eights` below is 8: channels 0 to 7 go as one group
  // of eight, 8 to 11 as a group of four, and 12 to 14 through the plain loop.
  const std::size_t full = o0 + (o1 - o0) / 4 * 4;
  if (g_narrow_blocks.load(std::memory_order_relaxed)) {
    if (groups_outer) {
      for (std::size_t o = o0; o < full; o += 4) {
        for (std::size_t b = 0; b < blocks; ++b) {
          quad_block_4x16_vnni(layer, quads + b * block_bytes, o, st, pixels[b]);
        }
      }
    } else {
      for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t o = o0; o < full; o += 4) {
          quad_block_4x16_vnni(layer, quads + b * block_bytes, o, st, pixels[b]);
        }
      }
    }
  } else {
    const std::size_t eights = o0 + (full - o0) / 8 * 8;
    if (groups_outer) {
      quad_channels<8>(layer, quads, pixels, 0, blocks, o0, eights, st);
      quad_channels<4>(layer, quads, pixels, 0, blocks, eights, full, st);
    } else {
      // Stepping by two keeps the pairs that quad_channels wants. One pair of blocks then meets
      // all grouped channels before the next pair is touched, which suits long patches.
      for (std::size_t b = 0; b < blocks; b += 2) {
        const std::size_t be = std::min(b + 2, blocks);
        quad_channels<8>(layer, quads, pixels, b, be, o0, eights, st);
        quad_channels<4>(layer, quads, pixels, b, be, eights, full, st);
      }
    }
  }
  for (std::size_t o = full; o < o1; ++o) {
    for (std::size_t b = 0; b < blocks; ++b) {
      quad_plain_channel(layer, quads + b * block_bytes, o, st, pixels[b]);
    }
  }
}

// ---- Row-dot scheme -------------------------------------------------------------------------

// One pixel's patch against channels [o0, o1).
void dot_channels_i8(const ConvLayer& layer, const std::int8_t* patch, std::size_t o0,
                     std::size_t o1, const OutputStep& st, std::size_t pixel, DotForm form) {
  // `patch` must hold row_len16 readable bytes, with the taps beyond K zero, because the dot
  // products run over the padded length.
  for (std::size_t o = o0; o < o1; ++o) {
    const std::int8_t* w = layer.packed_rows.data() + o * layer.row_len16;
    store_value(st, o, pixel, dot_i8(patch, w, layer.row_len16, form));
  }
}

// P patches against channels [o0, o1) in blocks of 4 channels × 8 pixels.
void dot_block_4x8_i8(const ConvLayer& layer, const std::int8_t* patches, std::size_t p,
                      std::size_t o0, std::size_t o1, const OutputStep& st, std::size_t pixel,
                      DotForm form) {
  // Reuses eight patches over four weight rows before moving on, so both stay close in cache. The
  // min calls shorten the last group, so neither p nor the channel count needs to be a multiple of
  // the block size.
  const std::size_t len = layer.row_len16;
  for (std::size_t o = o0; o < o1; o += 4) {
    const std::size_t oe = std::min(o + 4, o1);
    for (std::size_t x = 0; x < p; x += 8) {
      const std::size_t xe = std::min(x + 8, p);
      for (std::size_t oo = o; oo < oe; ++oo) {
        const std::int8_t* w = layer.packed_rows.data() + oo * len;
        for (std::size_t xx = x; xx < xe; ++xx) {
          store_value(st, oo, pixel + xx, dot_i8(patches + xx * len, w, len, form));
        }
      }
    }
  }
}

// A gathered K × P block by the row-dot scheme.
void row_dot_tile(const ConvLayer& layer, I8Buffers& buf, std::size_t p, std::size_t o0,
                  std::size_t o1, const OutputStep& st, std::size_t pixel, DotForm form) {
  // Reads its input from buf.block, so the caller must have gathered a block of exactly this width
  // there, zero rows included. It overwrites buf.patches and may move it.
  std::int8_t* patches = grown(buf.patches, p * layer.row_len16);
  transpose_i8(buf.block.data(), p, layer.row_len16, patches);
  dot_block_4x8_i8(layer, patches, p, o0, o1, st, pixel, form);
}

// ---- Shared kernel state ----------------------------------------------------------------------

struct Image {
  const ConvLayer* layer;
  const std::int8_t* in;  // c_in × H × W
  std::size_t h, w, ho, wo;
  // Stands in for taps outside the input. It is the input's zero point, or 0 when the layer has no
  // input quantization.
  std::int8_t zp;
  // Its output pointers already point at this image, not at the start of the batch.
  OutputStep st;
  bool quad;
  DotForm dots;  // kVnni exactly when quad
};

// The zero rows K .. row_len16 − 1 of a K × P block.
std::int8_t* block_for(I8Buffers& buf, const ConvLayer& layer, std::size_t p) {
  // The buffer still holds the previous tile, perhaps of another width, so the padding rows are
  // cleared each time. For c_in = 3, kernel 3 and row_len16 = 32, K is 27 and rows 27 to 31 are
  // zeroed; the caller must fill the first 27.
  std::int8_t* block = grown(buf.block, layer.row_len16 * p);
  const std::size_t k = layer.c_in * layer.kernel * layer.kernel;
  std::fill(block + k * p, block + layer.row_len16 * p, std::int8_t{0});
  return block;
}

// One ring slot: c_in rows of W + 2 bytes (zero point, input row r, zero point), or all zero
// point when r is outside the input.
void fill_padded_row(std::int8_t* slot, const Image& im, std::ptrdiff_t r) {
  const std::size_t c_in = im.layer->c_in, stride = im.w + 2;
  for (std::size_t c = 0; c < c_in; ++c) {
    std::int8_t* dst = slot + c * stride;
    // r is signed because the row above the image is −1. Rows at or past H come up as well, when
    // the last output rows reach below the image.
    if (r < 0 || static_cast<std::size_t>(r) >= im.h) {
      std::fill(dst, dst + stride, im.zp);
      continue;
    }
    dst[0] = im.zp;
    std::memcpy(dst + 1, im.in + (c * im.h + static_cast<std::size_t>(r)) * im.w, im.w);
    dst[im.w + 1] = im.zp;
  }
}

// A view into I8Buffers::ring, not an owner: it holds as long as that vector is not resized and
// the guard that lent it lives.
struct Ring {
  std::int8_t* base;
  std::size_t slot_bytes;
  std::size_t stride;  // W + 2
  std::int8_t* slot(std::size_t i) const { return base + i * slot_bytes; }
};

// Room for three slots, one for each input row a 3 × 3 window touches. With W = 640 and 16 input
// channels a slot takes 16 · 642 = 10272 bytes.
Ring ring_for(I8Buffers& buf, const Image& im) {
  const std::size_t slot = im.layer->c_in * (im.w + 2);
  return {grown(buf.ring, 3 * slot), slot, im.w + 2};
}

// ---- Stride 1 -------------------------------------------------------------------------------

// Taps of pixels x0 .. x0 + P − 1 of the output row whose input rows sit in rows[0..2].
template <std::size_t P>
void gather_3x3_s1_fixed(const Ring& ring, const std::int8_t* const rows[3], std::size_t c_in,
                         std::size_t x0, std::int8_t* block) {
  // The padded rows are shifted by one, so byte x0 is input column x0 − 1. The left, centre and
  // right taps are therefore the same run of P bytes started at offsets 0, 1 and 2, and the image
  // border needs no special case.
  for (std::size_t c = 0; c < c_in; ++c) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::int8_t* src = rows[i] + c * ring.stride + x0;
      std::int8_t* dst = block + (c * 3 + i) * 3 * P;
      std::memcpy(dst, src, P);
      std::memcpy(dst + P, src + 1, P);
      std::memcpy(dst + 2 * P, src + 2, P);
    }
  }
}

// The two common widths go to versions with a constant P, whose copies have a size known at
// compile time. The loop below does the same for other widths.
void gather_3x3_s1(const Ring& ring, const std::int8_t* const rows[3], std::size_t c_in,
                   std::size_t x0, std::size_t p, std::int8_t* block) {
  if (p == 32) return gather_3x3_s1_fixed<32>(ring, rows, c_in, x0, block);
  if (p == 16) return gather_3x3_s1_fixed<16>(ring, rows, c_in, x0, block);
  for (std::size_t c = 0; c < c_in; ++c) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::int8_t* src = rows[i] + c * ring.stride + x0;
      for (std::size_t j = 0; j < 3; ++j)
        std::memcpy(block + ((c * 3 + i) * 3 + j) * p, src + j, p);
    }
  }
}

void gather_pixel_3x3_s1(const Ring& ring, const std::int8_t* const rows[3], const ConvLayer& layer,
                         std::size_t x, std::int8_t* patch) {
  // Clears the whole patch first, which leaves the taps from K up to row_len16 zero. The tap order
  // (c · 3 + i) · 3 + j matches the row order of a gathered block.
  std::fill(patch, patch + layer.row_len16, std::int8_t{0});
  for (std::size_t c = 0; c < layer.c_in; ++c) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::int8_t* src = rows[i] + c * ring.stride + x;
      for (std::size_t j = 0; j < 3; ++j) patch[(c * 3 + i) * 3 + j] = src[j];
    }
  }
}

// Tiles of one output row: 32 while 32 remain, then 16, then (quad scheme, Wo ≥ 16) one
// overlapping tile of the last 16 columns. Returns the pixels left for single treatment.
struct Tile {
  std::size_t x0, p;
};
// For Wo = 70 the tiles start at 0 and 32, leaving 6 columns. With overlap_tail a last tile covers
// columns 54 to 69 and 70 is returned; without it the result is 64 and the caller does 64 to 69
// singly. Below 16 columns there are no tiles and the result is 0.
std::size_t cut_tiles(std::size_t wo, bool overlap_tail, std::vector<Tile>& tiles) {
  tiles.clear();
  std::size_t x = 0;
  while (wo - x >= 32) {
    tiles.push_back({x, 32});
    x += 32;
  }
  while (wo - x >= 16) {
    tiles.push_back({x, 16});
    x += 16;
  }
  // Columns shared with the tile before are computed twice from the same inputs, so the second
  // write repeats the first.
  if (x < wo && overlap_tail && wo >= 16) {
    tiles.push_back({wo - 16, 16});
    x = wo;
  }
  return x;
}

// slot_of is what rotates from row to row; `rows` is derived from it, so point() must follow each
// change of slot_of before the next gather.
struct RowRing {
  Ring ring;
  std::size_t slot_of[3];  // slots of input rows y − 1, y, y + 1 (stride 1)
  const std::int8_t* rows[3];
  void point() {
    for (int i = 0; i < 3; ++i) rows[i] = ring.slot(slot_of[i]);
  }
};

// Quads of every tile of output row y appended at `quads`; records their pixels.
std::size_t gather_row_quads_s1(const Image& im, I8Buffers& buf, const RowRing& rr, std::size_t y,
                                const std::vector<Tile>& tiles, std::uint8_t* quads,
                                std::vector<std::size_t>& pixels) {
  // `pixels` is appended to and not cleared, which lets the whole-image path collect many rows
  // while the batch path clears it first. `quads` must have room for one block per 16 tile
  // columns. Entry i of `pixels` belongs to block i only if both start empty together.
  const ConvLayer& layer = *im.layer;
  const std::size_t block_bytes = layer.row_len16 * 16;
  std::size_t blocks = 0;
  for (const Tile& t : tiles) {
    std::int8_t* block = block_for(buf, layer, t.p);
    gather_3x3_s1(rr.ring, rr.rows, layer.c_in, t.x0, t.p, block);
    interleave_quads(block, t.p, layer.row_len16, quads + blocks * block_bytes);
    for (std::size_t b = 0; b < t.p / 16; ++b) pixels.push_back(y * im.wo + t.x0 + 16 * b);
    blocks += t.p / 16;
  }
  return blocks;
}

// Jobs only read this. The quads, pixels and image belong to the thread that started the jobs and
// must outlive them.
struct ChannelJobs {
  const Image* im;
  const std::uint8_t* quads;
  const std::size_t* pixels;
  std::size_t blocks;
  std::size_t jobs;
};

// A pool job: its whole groups of four channels over every gathered block.
void conv3x3_s1_channel_job(void* ctx, std::size_t b) {
  const auto& cj = *static_cast<const ChannelJobs*>(ctx);
  const ConvLayer& layer = *cj.im->layer;
  auto [o0, o1] = split_channel_groups(layer.c_out, b, cj.jobs);
  // Cuts the range back to whole groups of four; the calling thread does the remaining channels
  // itself. With 130 channels the jobs cover 0 to 127 and 128 and 129 are left.
  o1 = std::min(o1, layer.c_out / 4 * 4);
  if (o0 >= o1) return;
  quad_tile_4x16(layer, cj.quads, cj.pixels, cj.blocks, o0, o1, cj.im->st);
}

// The quad scheme for one output row on this thread.
void conv3x3_s1_row_vnni(const Image& im, I8Buffers& buf, const RowRing& rr, std::size_t y,
                         std::vector<Tile>& tiles, std::vector<std::size_t>& pixels) {
  const ConvLayer& layer = *im.layer;
  // An overlapping tile needs at least 16 columns, so narrower rows are done pixel by pixel with
  // row dot products.
  if (im.wo < 16) {
    std::int8_t* patch = grown(buf.patches, layer.row_len16);
    for (std::size_t x = 0; x < im.wo; ++x) {
      gather_pixel_3x3_s1(rr.ring, rr.rows, layer, x, patch);
      dot_channels_i8(layer, patch, 0, layer.c_out, im.st, y * im.wo + x, DotForm::kVnni);
    }
    return;
  }
  cut_tiles(im.wo, true, tiles);
  const std::size_t block_bytes = layer.row_len16 * 16;
  // Batches bound the quad buffer: 32 tiles of at most 32 columns make up to 64 blocks, however
  // wide the row is.
  for (std::size_t first = 0; first < tiles.size(); first += kTilesPerBatch) {
    const std::size_t last = std::min(tiles.size(), first + kTilesPerBatch);
    const std::vector<Tile> batch(tiles.begin() + first, tiles.begin() + last);
    std::size_t width = 0;
    for (const Tile& t : batch) width += t.p;
    // Tile widths are 16 or 32, so the division is exact. An overlapping tail tile counts in full,
    // which makes `width` larger than the number of distinct columns.
    std::uint8_t* quads = grown(buf.quads, width / 16 * block_bytes);
    pixels.clear();
    const std::size_t blocks = gather_row_quads_s1(im, buf, rr, y, batch, quads, pixels);
    quad_tile_4x16(layer, quads, pixels.data(), blocks, 0, layer.c_out, im.st);
  }
}

// The row-dot scheme for one output row.
void conv3x3_s1_tile_row(const Image& im, I8Buffers& buf, const RowRing& rr, std::size_t y,
                         std::vector<Tile>& tiles) {
  const ConvLayer& layer = *im.layer;
  // Without overlap up to 15 columns remain, and these are done singly below.
  const std::size_t rest = cut_tiles(im.wo, false, tiles);
  for (const Tile& t : tiles) {
    std::int8_t* block = block_for(buf, layer, t.p);
    gather_3x3_s1(rr.ring, rr.rows, layer.c_in, t.x0, t.p, block);
    row_dot_tile(layer, buf, t.p, 0, layer.c_out, im.st, y * im.wo + t.x0, im.dots);
  }
  // Taken after the tile loop because row_dot_tile may have moved buf.patches.
  std::int8_t* patch = grown(buf.patches, layer.row_len16);
  for (std::size_t x = rest; x < im.wo; ++x) {
    gather_pixel_3x3_s1(rr.ring, rr.rows, layer, x, patch);
    dot_channels_i8(layer, patch, 0, layer.c_out, im.st, y * im.wo + x, im.dots);
  }
}

// Output rows [y0, y1) of one image; `channel_jobs` ≥ 2 splits channel groups over the pool
// (quad scheme only).
void conv3x3_s1_i8(const Image& im, std::size_t y0, std::size_t y1, std::size_t channel_jobs) {
  // Gathers the three padded input rows for y0 and then replaces one row per step. A band depends
  // on nothing but the input, so bands can run at the same time, each with its own thread's
  // buffers.
  if (y0 >= y1) return;
  auto buf = borrow_buffers();
  RowRing rr{ring_for(*buf, im), {0, 1, 2}, {}};
  for (std::size_t i = 0; i < 3; ++i) {
    fill_padded_row(rr.ring.slot(i), im, static_cast<std::ptrdiff_t>(y0 + i) - 1);
  }
  rr.point();
  auto advance = [&](std::size_t y) {
    // Slot of row y − 1 takes row y + 2.
    const std::size_t freed = rr.slot_of[0];
    // Slots 0, 1, 2 hold rows −1, 0, 1 for y = 0. After the step the order is 1, 2, 0, and slot 0
    // has been refilled with row 2, so two of the three rows are kept without copying.
    rr.slot_of[0] = rr.slot_of[1];
    rr.slot_of[1] = rr.slot_of[2];
    rr.slot_of[2] = freed;
    fill_padded_row(rr.ring.slot(freed), im, static_cast<std::ptrdiff_t>(y) + 2);
    rr.point();
  };
  std::vector<Tile> tiles;
  std::vector<std::size_t> pixels;
  const ConvLayer& layer = *im.layer;
  const std::size_t block_bytes = layer.row_len16 * 16;

  // Here the calling thread gathers the whole range once and the jobs share it, so the gathering
  // isn't repeated per job.
  if (im.quad && channel_jobs >= 2 && im.wo >= 16) {
    cut_tiles(im.wo, true, tiles);
    std::size_t row_width = 0;
    for (const Tile& t : tiles) row_width += t.p;
    // For an 80 × 80 output and row_len16 = 576, each row gives 5 blocks of 9216 bytes, so the
    // image takes 80 · 5 · 9216 = 3686400 bytes. Past the limit the code falls through to the row
    // loop, which works in small batches on this thread.
    const std::size_t image_bytes = saturating_mul((y1 - y0) * (row_width / 16), block_bytes);
    if (image_bytes <= kMaxQuadBytes) {
      std::uint8_t* quads = grown(buf->quads, image_bytes);
      std::size_t blocks = 0;
      for (std::size_t y = y0; y < y1; ++y) {
        blocks += gather_row_quads_s1(im, *buf, rr, y, tiles, quads + blocks * block_bytes, pixels);
        // The last row doesn't advance, as no later row would use the refilled slot.
        if (y + 1 < y1) advance(y);
      }
      ChannelJobs cj{&im, quads, pixels.data(), blocks, channel_jobs};
      conv_run_jobs(channel_jobs, conv3x3_s1_channel_job, &cj);
      // The jobs skip an incomplete last group of channels, so it is finished here from the same
      // quads.
      const std::size_t full = layer.c_out / 4 * 4;
      if (full < layer.c_out) {
        quad_tile_4x16(layer, quads, pixels.data(), blocks, full, layer.c_out, im.st);
      }
      return;
    }
  }
  for (std::size_t y = y0; y < y1; ++y) {
    if (im.quad) {
      conv3x3_s1_row_vnni(im, *buf, rr, y, tiles, pixels);
    } else {
      conv3x3_s1_tile_row(im, *buf, rr, y, tiles);
    }
    if (y + 1 < y1) advance(y);
  }
}

struct BandJobs {
  const Image* im;
  std::size_t jobs;
};

void conv3x3_s1_band_job(void* ctx, std::size_t b) {
  const auto& bj = *static_cast<const BandJobs*>(ctx);
  const auto [y0, y1] = split_row_bands(bj.im->ho, b, bj.jobs);
  // Passing one channel job keeps a band on its own thread and stops it from starting jobs of its
  // own.
  conv3x3_s1_i8(*bj.im, y0, y1, 1);
}

// Nine products per channel pair and output pixel. 32 × 32 channels at 40 × 40 give 14745600,
// below kParallelMacs; 64 × 64 channels at 80 × 80 give 235929600, above it.
std::size_t macs_of(const Image& im) {
  const ConvLayer& l = *im.layer;
  return saturating_mul(saturating_mul(saturating_mul(l.c_in, l.c_out), im.ho * im.wo), 9);
}

// The channel-quad form of the image being computed, shared read-only by its jobs.
struct DirectInput {
  std::vector<std::uint8_t> quads;
};

// The second value is the number of channels in whole groups of four, the ones that quad_tile_4x16
// sends through its vector output step. Passing it on lets the direct kernels draw the line at the
// same channel.
DirectStep direct_step(const Image& im, std::size_t fused_columns) {
  return {im.st, im.layer->c_out / 4 * 4, fused_columns};
}

// The flag test matters for ScopedNarrowQuadBlocks: without it, layers with direct weights would
// never reach the block forms it selects.
bool direct_serves(const Image& im) {
  return im.quad && !im.layer->direct_weights.empty() &&
         !g_narrow_blocks.load(std::memory_order_relaxed);
}

struct DirectJobs {
  const Image* im;
  const std::uint8_t* quads;
  DirectGeometry geo;
  DirectStep st;
  std::size_t jobs;
  bool by_channels;
};

void direct_job(void* ctx, std::size_t b) {
  const auto& dj = *static_cast<const DirectJobs*>(ctx);
  const Image& im = *dj.im;
  // A channel job covers all rows of its channels and a band job all channels of its rows, so jobs
  // write to separate parts of the output if the split ranges are disjoint.
  if (dj.by_channels) {
    const auto [o0, o1] = split_channel_groups(im.layer->c_out, b, dj.jobs);
    direct_conv(*im.layer, dj.quads, dj.geo, dj.st, o0, o1, 0, im.ho);
  } else {
    const auto [y0, y1] = split_row_bands(im.ho, b, dj.jobs);
    direct_conv(*im.layer, dj.quads, dj.geo, dj.st, 0, im.layer->c_out, y0, y1);
  }
}

// One image by the direct kernels, split into `jobs` channel ranges or row bands when jobs ≥ 2.
// The fused output step covers the columns the gathered scheme gives it: every column at
// stride 1 and for 1 × 1 (none when the row is narrower than sixteen), the whole tiles of
// sixteen at stride 2.
void direct_image(const Image& im, std::size_t jobs, bool by_channels) {
  const ConvLayer& layer = *im.layer;
  // The guard is held until the jobs return, since they read the quads through a plain pointer in
  // `dj`.
  auto input = ThreadScratch<DirectInput>::borrow("direct convolution input borrowed twice");
  DirectJobs dj{&im, nullptr, direct_geometry(layer, im.h, im.w), {}, jobs, by_channels};
  std::uint8_t* quads = grown(input->quads, direct_input_bytes(dj.geo));
  to_channel_quads(im.in, layer.c_in, im.h, im.w, im.zp, dj.geo, quads);
  // Both the quads and the output step have to be set before conv_run_jobs hands `dj` to other
  // threads.
  dj.quads = quads;
  const bool s2_3x3 = layer.kernel == 3 && dj.geo.stride == 2;
  // A 40-column output gets 32 fused columns at stride 2, where the gathered scheme does the last
  // 8 singly, and 40 otherwise, where an overlapping tile covers them. A 12-column output gets 0
  // either way.
  dj.st = direct_step(im, s2_3x3 ? im.wo / 16 * 16 : im.wo >= 16 ? im.wo : 0);
  if (jobs >= 2) {
    conv_run_jobs(jobs, direct_job, &dj);
    return;
  }
  direct_conv(layer, quads, dj.geo, dj.st, 0, layer.c_out, 0, im.ho);
}

void direct_stride1_image(const Image& im, std::size_t threads) {
  const ConvLayer& layer = *im.layer;
  if (threads >= 2 && macs_of(im) >= kParallelMacs) {
    // With many channels each job gets at least one group of four: 128 channels on 8 threads give
    // min(32, 8) = 8 jobs. Otherwise the rows are shared out, and max(ho, 1) keeps the job count
    // from being 0.
    const bool by_channels = layer.c_out >= kMinChannelsForChannelJobs;
    direct_image(im,
                 by_channels ? std::min(layer.c_out / 4, threads)
                             : std::min(std::max<std::size_t>(im.ho, 1), threads),
                 by_channels);
    return;
  }
  direct_image(im, 1, false);
}

// Direct kernels come first when they apply. Otherwise the work is split by channels or by rows on
// the same thresholds, and small images stay on the calling thread.
void stride1_image(const Image& im, std::size_t threads) {
  if (direct_serves(im)) return direct_stride1_image(im, threads);
  if (threads >= 2 && macs_of(im) >= kParallelMacs) {
    if (im.layer->c_out >= kMinChannelsForChannelJobs) {
      // Without the quad scheme the job count has no effect in conv3x3_s1_i8, and the image runs
      // on this thread.
      conv3x3_s1_i8(im, 0, im.ho, std::min(im.layer->c_out / 4, threads));
      return;
    }
    BandJobs bj{&im, std::min(std::max<std::size_t>(im.ho, 1), threads)};
    conv_run_jobs(bj.jobs, conv3x3_s1_band_job, &bj);
    return;
  }
  conv3x3_s1_i8(im, 0, im.ho, 1);
}

// ---- Stride 2 -------------------------------------------------------------------------------

// Every second byte of a padded row: p values from `src`.
void take_every_second(const std::int8_t* src, std::size_t p, std::int8_t* dst) {
  for (std::size_t x = 0; x < p; ++x) dst[x] = src[2 * x];
}

void gather_3x3_s2(const Ring& ring, const std::int8_t* const rows[3], std::size_t c_in,
                   std::size_t x0, std::size_t p, std::int8_t* block) {
  for (std::size_t c = 0; c < c_in; ++c) {
    for (std::size_t i = 0; i < 3; ++i) {
      // Output column x is centred on input column 2x, whose left neighbour is byte 2x of the
      // padded row. For W = 8 the last of four outputs reads bytes 6, 7 and 8 of the 10.
      const std::int8_t* src = rows[i] + c * ring.stride + 2 * x0;
      for (std::size_t j = 0; j < 3; ++j) {
        take_every_second(src + j, p, block + ((c * 3 + i) * 3 + j) * p);
      }
    }
  }
}

// Output channels [o0, o1) of one image.
void conv3x3_s2_i8(const Image& im, std::size_t o0, std::size_t o1) {
  // Each call keeps its own ring and gathers the input for itself, so channel ranges can run on
  // different threads without sharing anything they write to.
  const ConvLayer& layer = *im.layer;
  auto buf = borrow_buffers();
  const Ring ring = ring_for(*buf, im);
  std::size_t slot_of[3] = {0, 1, 2};  // input rows 2y − 1, 2y, 2y + 1
  for (std::size_t i = 0; i < 3; ++i) {
    fill_padded_row(ring.slot(i), im, static_cast<std::ptrdiff_t>(i) - 1);
  }
  const std::size_t block_bytes = layer.row_len16 * 16;
  std::vector<Tile> tiles;
  std::vector<std::size_t> pixels;
  for (std::size_t y = 0; y < im.ho; ++y) {
    const std::int8_t* rows[3] = {ring.slot(slot_of[0]), ring.slot(slot_of[1]),
                                  ring.slot(slot_of[2])};
    // No overlapping tail here: up to 15 columns are left for the row dot products below.
    // direct_image relies on this split when it counts fused columns for stride 2.
    const std::size_t rest = cut_tiles(im.wo, false, tiles);
    for (std::size_t first = 0; first < tiles.size(); first += kTilesPerBatch) {
      const std::size_t last = std::min(tiles.size(), first + kTilesPerBatch);
      if (im.quad) {
        std::size_t width = 0;
        for (std::size_t t = first; t < last; ++t) width += tiles[t].p;
        std::uint8_t* quads = grown(buf->quads, width / 16 * block_bytes);
        pixels.clear();
        std::size_t blocks = 0;
        for (std::size_t t = first; t < last; ++t) {
          std::int8_t* block = block_for(*buf, layer, tiles[t].p);
          gather_3x3_s2(ring, rows, layer.c_in, tiles[t].x0, tiles[t].p, block);
          interleave_quads(block, tiles[t].p, layer.row_len16, quads + blocks * block_bytes);
          for (std::size_t b = 0; b < tiles[t].p / 16; ++b) {
            pixels.push_back(y * im.wo + tiles[t].x0 + 16 * b);
          }
          blocks += tiles[t].p / 16;
        }
        // From row_len16 = 1024 on a 16-pixel block takes 16 KiB or more, and the loop order
        // changes so that a pair of blocks is used for all grouped channels before the next one is
        // loaded.
        quad_tile_4x16(layer, quads, pixels.data(), blocks, o0, o1, im.st, layer.row_len16 < 1024);
      } else {
        for (std::size_t t = first; t < last; ++t) {
          // Called for its effects: it sizes buf->block and clears the padding rows. The gather
          // then fills the same storage, where row_dot_tile looks for it.
          block_for(*buf, layer, tiles[t].p);
          gather_3x3_s2(ring, rows, layer.c_in, tiles[t].x0, tiles[t].p, buf->block.data());
          row_dot_tile(layer, *buf, tiles[t].p, o0, o1, im.st, y * im.wo + tiles[t].x0, im.dots);
        }
      }
    }
    for (std::size_t x = rest; x < im.wo; ++x) {
      // A block one pixel wide is already a patch, with its taps in order and the padding cleared,
      // so it goes to the dot products without a transpose.
      std::int8_t* block = block_for(*buf, layer, 1);
      gather_3x3_s2(ring, rows, layer.c_in, x, 1, block);
      dot_channels_i8(layer, block, o0, o1, im.st, y * im.wo + x, im.dots);
    }
    if (y + 1 < im.ho) {
      // The bottom row becomes the top one; the other two slots take rows 2y + 2 and 2y + 3.
      const std::size_t keep = slot_of[2], a = slot_of[0], b = slot_of[1];
      // For y = 0 the slots 0, 1, 2 hold rows −1, 0, 1. Afterwards the order is 2, 0, 1: slot 2
      // still has row 1, and slots 0 and 1 receive rows 2 and 3.
      slot_of[0] = keep;
      slot_of[1] = a;
      slot_of[2] = b;
      fill_padded_row(ring.slot(a), im, static_cast<std::ptrdiff_t>(2 * y + 2));
      fill_padded_row(ring.slot(b), im, static_cast<std::ptrdiff_t>(2 * y + 3));
    }
  }
}

struct RangeJobs {
  const Image* im;
  std::size_t jobs;
};

void conv3x3_s2_range_job(void* ctx, std::size_t b) {
  const auto& rj = *static_cast<const RangeJobs*>(ctx);
  const auto [o0, o1] = split_channel_groups(rj.im->layer->c_out, b, rj.jobs);
  // A range can come out empty when the groups don't fill the jobs, and then there is no reason to
  // borrow buffers and gather.
  if (o0 < o1) conv3x3_s2_i8(*rj.im, o0, o1);
}

void stride2_image(const Image& im, std::size_t threads) {
  if (direct_serves(im)) {
    // Stride 2 is only ever split by channels, so a layer with fewer than 128 of them runs as one
    // job whatever its size.
    const bool split = im.layer->c_out >= kMinChannelsForChannelJobs && threads >= 2 &&
                       macs_of(im) >= kParallelMacs;
    return direct_image(im, split ? std::min(im.layer->c_out / 4, threads) : 1, true);
  }
  if (im.layer->c_out >= kMinChannelsForChannelJobs && threads >= 2 &&
      macs_of(im) >= kParallelMacs) {
    RangeJobs rj{&im, std::min(im.layer->c_out / 4, threads)};
    conv_run_jobs(rj.jobs, conv3x3_s2_range_job, &rj);
    return;
  }
  conv3x3_s2_i8(im, 0, im.layer->c_out);
}

// ---- 1 × 1 ----------------------------------------------------------------------------------

// The c_in values of pixels x0 .. x0 + p − 1 of input row `iy`, columns at the stride, as a
// K × P block; rows c_in .. row_len16 − 1 zero.
void pack_pixel_rows_i8(const Image& im, std::size_t iy, std::size_t stride, std::size_t x0,
                        std::size_t p, std::int8_t* block) {
  // Reads the input without padding, so it is meant for 1 × 1 kernels with pad 0. The last column
  // read is (x0 + p − 1) · stride, which must lie inside the row.
  const ConvLayer& layer = *im.layer;
  for (std::size_t c = 0; c < layer.c_in; ++c) {
    const std::int8_t* src = im.in + (c * im.h + iy) * im.w + x0 * stride;
    std::int8_t* dst = block + c * p;
    if (stride == 1) {
      std::memcpy(dst, src, p);
    } else if (stride == 2) {
      take_every_second(src, p, dst);
    } else {
      for (std::size_t x = 0; x < p; ++x) dst[x] = src[x * stride];
    }
  }
  // Callers take the block from grown(), which doesn't clear it, so the padding rows are zeroed
  // here and block_for isn't needed.
  std::fill(block + layer.c_in * p, block + layer.row_len16 * p, std::int8_t{0});
}

void conv1x1_i8(const Image& im) {
  if (direct_serves(im)) return direct_image(im, 1, false);
  const ConvLayer& layer = *im.layer;
  // A stride of 0 counts as 1, in line with the `stride <= 1` test in the dispatcher.
  const std::size_t stride = std::max<std::size_t>(layer.stride, 1);
  auto buf = borrow_buffers();
  const std::size_t block_bytes = layer.row_len16 * 16;
  std::vector<Tile> tiles;
  std::vector<std::size_t> pixels;
  for (std::size_t y = 0; y < im.ho; ++y) {
    const std::size_t iy = y * stride;
    if (im.quad) {
      const std::size_t rest = cut_tiles(im.wo, true, tiles);
      // 256 tiles are at most 8192 columns, so ordinary rows go in one batch.
      for (std::size_t first = 0; first < tiles.size(); first += 256) {
        const std::size_t last = std::min(tiles.size(), first + 256);
        std::size_t width = 0;
        for (std::size_t t = first; t < last; ++t) width += tiles[t].p;
        std::uint8_t* quads = grown(buf->quads, width / 16 * block_bytes);
        pixels.clear();
        std::size_t blocks = 0;
        for (std::size_t t = first; t < last; ++t) {
          std::int8_t* block = grown(buf->block, layer.row_len16 * tiles[t].p);
          pack_pixel_rows_i8(im, iy, stride, tiles[t].x0, tiles[t].p, block);
          interleave_quads(block, tiles[t].p, layer.row_len16, quads + blocks * block_bytes);
          for (std::size_t b = 0; b < tiles[t].p / 16; ++b) {
            pixels.push_back(y * im.wo + tiles[t].x0 + 16 * b);
          }
          blocks += tiles[t].p / 16;
        }
        quad_tile_4x16(layer, quads, pixels.data(), blocks, 0, layer.c_out, im.st);
      }
      if (rest < im.wo) {  // Wo < 16: the row-dot scheme for the whole row
        const std::size_t p = im.wo - rest;
        pack_pixel_rows_i8(im, iy, stride, rest, p, grown(buf->block, layer.row_len16 * p));
        row_dot_tile(layer, *buf, p, 0, layer.c_out, im.st, y * im.wo + rest, DotForm::kVnni);
      }
      continue;
    }
    std::size_t x = 0;
    while (x < im.wo) {
      // A row of 50 columns is cut into 32, 16 and 2. The row-dot scheme takes any width, so the
      // remainder needs no separate path.
      const std::size_t p = im.wo - x >= 32 ? 32 : im.wo - x >= 16 ? 16 : im.wo - x;
      pack_pixel_rows_i8(im, iy, stride, x, p, grown(buf->block, layer.row_len16 * p));
      row_dot_tile(layer, *buf, p, 0, layer.c_out, im.st, y * im.wo + x, im.dots);
      x += p;
    }
  }
}

// ---- Large stride and generic ------------------------------------------------------------------

// One pixel's taps straight from the input, the zero point outside, zeros beyond K.
void gather_patch(const Image& im, std::size_t y, std::size_t x, std::int8_t* patch) {
  const ConvLayer& layer = *im.layer;
  const std::size_t k = layer.kernel, s = std::max<std::size_t>(layer.stride, 1);
  const std::size_t taps = layer.c_in * k * k;
  // Fills the real taps with the zero point first and then overwrites those that fall inside the
  // input, so the loops can simply skip the rest.
  std::fill(patch, patch + taps, im.zp);
  std::fill(patch + taps, patch + layer.row_len16, std::int8_t{0});
  for (std::size_t c = 0; c < layer.c_in; ++c) {
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t iy = y * s + i;
      // iy and ix are counted in the padded image, which keeps them unsigned. With pad 1, window
      // row 0 of output row 0 has iy = 0, less than the pad, so it lies above the input; iy = 1 is
      // input row 0.
      if (iy < layer.pad || iy - layer.pad >= im.h) continue;
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t ix = x * s + j;
        if (ix < layer.pad || ix - layer.pad >= im.w) continue;
        patch[(c * k + i) * k + j] = im.in[(c * im.h + iy - layer.pad) * im.w + ix - layer.pad];
      }
    }
  }
}

void gather_patch_3x3(const Image& im, std::size_t y, std::size_t x, std::int8_t* patch) {
  gather_patch(im, y, x, patch);
}

// Interior pixels x0 .. x0 + p − 1 (windows fully inside) straight from the input.
void conv3x3_tile_i8(const Image& im, I8Buffers& buf, std::size_t y, std::size_t x0,
                     std::size_t p) {
  // Skips the ring and reads the input in place, so the caller must ensure y · s ≥ 1, x0 ≥ 1 and
  // that the last window ends inside. Otherwise the −1 in the row and column offsets leaves the
  // image.
  const ConvLayer& layer = *im.layer;
  const std::size_t s = layer.stride;
  std::int8_t* block = block_for(buf, layer, p);
  for (std::size_t c = 0; c < layer.c_in; ++c) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::int8_t* row = im.in + (c * im.h + y * s + i - 1) * im.w;
      for (std::size_t j = 0; j < 3; ++j) {
        std::int8_t* dst = block + ((c * 3 + i) * 3 + j) * p;
        for (std::size_t x = 0; x < p; ++x) dst[x] = row[(x0 + x) * s + j - 1];
      }
    }
  }
  const std::size_t pixel = y * im.wo + x0;
  // Tiles of 16 or 32 use the shuffling form, which gathers no quads first. A tile of 8 has no
  // full vector of pixels and goes to the row dot products.
  if (p % 16 == 0 && im.quad) {
    const std::size_t full = layer.c_out / 4 * 4;
    for (std::size_t o = 0; o < full; o += 4) {
      for (std::size_t col = 0; col < p; col += 16) {
        quad_block_4x16_shuffle(layer, block, p, col, o, im.st, pixel + col);
      }
    }
    // Up to three leftover channels need patches rather than quads, hence the transpose of the
    // same block.
    if (full < layer.c_out) {
      std::int8_t* patches = grown(buf.patches, p * layer.row_len16);
      transpose_i8(block, p, layer.row_len16, patches);
      dot_block_4x8_i8(layer, patches, p, full, layer.c_out, im.st, pixel, DotForm::kVnni);
    }
    return;
  }
  row_dot_tile(layer, buf, p, 0, layer.c_out, im.st, pixel, im.dots);
}

void conv3x3_large_stride_i8(const Image& im) {
  const ConvLayer& layer = *im.layer;
  const std::size_t s = layer.stride;
  auto buf = borrow_buffers();
  std::int8_t* patch = grown(buf->patches, layer.row_len16);
  auto single = [&](std::size_t y, std::size_t x) {
    // Fetched again on each call because conv3x3_tile_i8 may have grown buf->patches since and
    // moved it.
    patch = grown(buf->patches, layer.row_len16);
    gather_patch_3x3(im, y, x, patch);
    dot_channels_i8(layer, patch, 0, layer.c_out, im.st, y * im.wo + x, im.dots);
  };
  // Columns whose windows lie inside: x·s − 1 ≥ 0 and x·s + 1 ≤ W − 1.
  const std::size_t x_last = im.w >= 2 ? (im.w - 2) / s : 0;
  for (std::size_t y = 0; y < im.ho; ++y) {
    const bool inside = y * s >= 1 && y * s + 1 <= im.h - 1;
    // Rows whose windows cross the top or bottom edge, and inputs too narrow for an interior
    // column, are done singly, as gather_patch handles the padding.
    if (!inside || im.w < 2) {
      for (std::size_t x = 0; x < im.wo; ++x) single(y, x);
      continue;
    }
    // The window of column 0 starts at input column −1, so it needs the padding whatever the
    // stride.
    single(y, 0);
    std::size_t x = 1;
    // For W = 640, s = 4 and Wo = 160, x_last is 638 / 4 = 159 and the interior is columns 1 to
    // 159. These go as four tiles of 32, one of 16 and one of 8, and the last 7 are done singly
    // below.
    const std::size_t interior_end = std::min(x_last + 1, im.wo);
    while (x < interior_end) {
      const std::size_t left = interior_end - x;
      const std::size_t p = left >= 32 ? 32 : left >= 16 ? 16 : left >= 8 ? 8 : 0;
      if (p == 0) break;
      conv3x3_tile_i8(im, *buf, y, x, p);
      x += p;
    }
    for (; x < im.wo; ++x) single(y, x);
  }
}

void conv_generic_i8(const Image& im) {
  const ConvLayer& layer = *im.layer;
  auto buf = borrow_buffers();
  // Stays valid for both loops, since nothing called in them resizes buf->patches.
  std::int8_t* patch = grown(buf->patches, layer.row_len16);
  for (std::size_t y = 0; y < im.ho; ++y) {
    for (std::size_t x = 0; x < im.wo; ++x) {
      gather_patch(im, y, x, patch);
      dot_channels_i8(layer, patch, 0, layer.c_out, im.st, y * im.wo + x, im.dots);
    }
  }
}

enum class EnvSwitch { kOff, kOn, kAuto };

// Read once and kept, so later changes to the environment have no effect. Only the presence of a
// variable counts, not its value, and SENTARILL_NO_I8_CONV wins if both are set.
EnvSwitch i8_env_switch() {
  static const EnvSwitch s = std::getenv("SENTARILL_NO_I8_CONV") ? EnvSwitch::kOff
                             : std::getenv("SENTARILL_I8_CONV")  ? EnvSwitch::kOn
                                                                 : EnvSwitch::kAuto;
  return s;
}

}  // namespace

// Remembers the earlier value instead of assuming false, so nested scopes that end in reverse
// order restore the right state.
ScopedNarrowQuadBlocks::ScopedNarrowQuadBlocks()
    : previous_(g_narrow_blocks.exchange(true, std::memory_order_relaxed)) {}

ScopedNarrowQuadBlocks::~ScopedNarrowQuadBlocks() {
  g_narrow_blocks.store(previous_, std::memory_order_relaxed);
}

bool avx512_vnni_available() {
  const CpuFeatures f = cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vl && f.avx512vnni;
}

// Forcing it on works without AVX-512 VNNI too, as the dispatcher then picks a narrower dot
// product or plain code. Left to itself the path is used only where the quad scheme can run.
bool i8_conv_enabled() {
  switch (i8_env_switch()) {
    case EnvSwitch::kOff:
      return false;
    case EnvSwitch::kOn:
      return true;
    case EnvSwitch::kAuto:
      break;
  }
  return avx512_vnni_available();
}

// Falls back to one thread for text that isn't a positive decimal number: "4" and "+4" give 4,
// while "0", "-2", "++4", "4x" and values too large for size_t give 1. It reads the environment on
// each call, unlike i8_env_switch.
std::size_t conv_threads_env() {
  const char* text = std::getenv("SENTARILL_CONV_THREADS");
  if (!text) return 1;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // from_chars accepts no plus sign, so one was removed above. This rejects a second sign and text
  // that consisted of the plus alone.
  if (s.empty() || s.front() == '+' || s.front() == '-') return 1;
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return 1;
  return v;
}

// Returns false, with nothing written, when the layer isn't prepared for this path, and true once
// the output is complete. Images of a batch run one after another; threads are used only within an
// image.
bool conv2d_i8_dispatch(const ConvLayer& layer, std::size_t n, std::size_t h, std::size_t w,
                        std::span<const std::int8_t> input, Tensor4& output, bool relu,
                        const I8Epilogue& epilogue) {
  const std::size_t k = saturating_mul(layer.c_in, saturating_mul(layer.kernel, layer.kernel));
  // A kernel size that overflows saturates to the maximum, so it too ends here as a row shorter
  // than K.
  if (k == 0 || layer.row_len16 < k) return false;
  const auto [ho, wo] = conv_output_size(layer, h, w);
  const std::size_t in_image = layer.c_in * h * w;
  const std::size_t plane = ho * wo;
  const std::size_t out_image = layer.c_out * plane;
  check(input.size() >= saturating_mul(n, in_image), "integer conv: input shorter than N·C·H·W");
  check(layer.out_scales.size() >= layer.c_out && layer.folded_bias.size() >= layer.c_out,
        "integer conv: out_scales or folded_bias shorter than c_out");
  check(layer.packed_rows.size() >= saturating_mul(layer.c_out, layer.row_len16),
        "integer conv: packed rows shorter than c_out rows");

  const bool three = layer.kernel == 3 && layer.pad == 1;
  const bool s1 = three && layer.stride <= 1;
  const bool s2 = three && layer.stride == 2;
  // Only 3 × 3 layers with pad 1 and stride up to 2 honour the epilogue. For other shapes the
  // floats go to `output` even if it is enabled, so only the buffer that will be written is
  // checked.
  const bool epi = epilogue.enabled && (s1 || s2);
  if (epi) {
    check(epilogue.dest.size() >= saturating_mul(n, out_image),
          "integer conv: epilogue buffer shorter than the output");
  } else {
    check(output.data.size() >= saturating_mul(n, out_image),
          "integer conv: output shorter than its sizes");
  }
  if (n == 0) return true;

  const bool quad = avx512_vnni_available();
  const std::size_t threads = (s1 || s2) ? conv_threads_env() : 1;
  for (std::size_t b = 0; b < n; ++b) {
    // Exactly one of the two output pointers in OutputStep is set, and both stores pick it by the
    // epilogue flag. The dot form is the widest one permitted; AVX-VNNI needs the feature bit and
    // also a cpu_level() that allows it.
    Image im{
        &layer,
        input.data() + b * in_image,
        h,
        w,
        ho,
        wo,
        layer.in_quant ? layer.in_quant->zero_point : std::int8_t{0},
        OutputStep{layer.out_scales.data(), layer.folded_bias.data(), relu, epi,
                   effective_scale(epilogue.scale), static_cast<std::int32_t>(epilogue.zero_point),
                   epi ? nullptr : output.data.data() + b * out_image,
                   epi ? epilogue.dest.data() + b * out_image : nullptr, plane},
        quad,
        quad                                                          ? DotForm::kVnni
        : cpu_features().avxvnni && cpu_level() >= CpuLevel::kAvxVnni ? DotForm::kAvxVnni
        : cpu_level() >= CpuLevel::kAvx2                              ? DotForm::kAvx2
                                                                      : DotForm::kPlain};
    if (s1) {
      stride1_image(im, threads);
    } else if (s2) {
      // Strides of 3 and more fall to the large-stride branch below, and a 1 × 1 kernel with
      // padding goes to the generic one.
      stride2_image(im, threads);
    } else if (layer.kernel == 1 && layer.pad == 0) {
      conv1x1_i8(im);
    } else if (three) {
      conv3x3_large_stride_i8(im);
    } else {
      conv_generic_i8(im);
    }
  }
  return true;
}

}  // namespace sentarill::kernels

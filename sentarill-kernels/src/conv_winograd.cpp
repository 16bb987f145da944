/*
 * Runs 3 × 3, stride 1, pad 1 float convolutions by the Winograd F(4 × 4, 3 × 3) method, spending
 * 36 multiplications per channel pair on each 16 outputs where the direct sum spends 144. Filters
 * are transformed once and cached; each image is copied into a zero-bordered buffer, then taken 24
 * tiles at a time through input transform, per-point products and output transform. The three
 * stages share the layout of two per-thread block buffers and one lane order of tiles. A
 * process-wide switch and the CPU level decide whether the path may run, and a refusal leaves the
 * output untouched.
 */
#include "conv_winograd.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "check.h"
#include "qdq_avx2.h"
#include "sentarill/kernels/conv_f32.h"
#include "sentarill/kernels/cpu_features.h"

namespace sentarill::kernels {
namespace {

// Only the functions marked so are built with AVX2 and FMA instructions; the rest, including the
// eligibility tests, stays runnable on other CPUs. A marked function may be called only once
// winograd_convolutions() has returned true.
#define SR_WINO __attribute__((target("avx2,fma")))

// Tiles of 4 × 4 outputs a block: three vectors of eight, one register block wide.
constexpr std::size_t kBlock = 24;
// With kRows at 4 this makes 12 accumulators; three tile vectors and one broadcast coefficient
// bring multiply_block to 16, the number of AVX2 vector registers. Raising either constant would
// spill.
constexpr std::size_t kVectors = kBlock / 8;
// Output channels of a register block.
constexpr std::size_t kRows = 4;
// Outputs a tile side, the 6 × 6 input tile's side and its 36 points ξ.
constexpr std::size_t kTile = 4;
constexpr std::size_t kAlpha = kTile + 2;
constexpr std::size_t kPoints = kAlpha * kAlpha;
// Lane s of a vector of eight tiles holds tile kLaneTile[s] of them: the order the in-lane
// transposes that gather and scatter the tiles' rows leave.
constexpr std::size_t kLaneTile[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// Transformed filters for the points ξ, U[ξ][o / 4][c][o % 4]: a register block's four channels
// side by side, its inputs one after another.
struct FilterCache {
  // Guards the map alone. The stored vectors are const and handed out by shared_ptr, so they are
  // read without the lock.
  std::mutex lock;
  std::map<std::pair<std::uint64_t, std::size_t>, std::shared_ptr<const std::vector<float>>> u;
};

// The cache is allocated once and never destroyed, so threads still convolving during static
// destruction at exit find it valid.
FilterCache& filter_cache() {
  static FilterCache* c = new FilterCache;
  return *c;
}

// G g Gᵀ for each (o, c), in double precision, with G = [¼ 0 0; −⅙ −⅙ −⅙; −⅙ ⅙ −⅙;
// 1⁄24 1⁄12 ⅙; 1⁄24 −1⁄12 ⅙; 0 0 1].
std::vector<float> transform_filters(std::span<const float> w, std::size_t c_out,
                                     std::size_t c_in) {
  static constexpr double kG[kAlpha][3] = {{0.25, 0, 0},
                                           {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                           {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                           {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                           {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                           {0, 0, 1}};
  std::vector<float> u(kPoints * c_in * c_out);
  for (std::size_t o = 0; o < c_out; ++o) {
    for (std::size_t c = 0; c < c_in; ++c) {
      // Weights are laid out as c_out × c_in filters of nine values, row by row. First G is
      // applied down the columns (gg is 6 × 3), then along the rows.
      const float* g = w.data() + (o * c_in + c) * 9;
      double gg[kAlpha][3];
      for (std::size_t a = 0; a < kAlpha; ++a) {
        for (std::size_t s = 0; s < 3; ++s) {
          gg[a][s] = kG[a][0] * g[s] + kG[a][1] * g[3 + s] + kG[a][2] * g[6 + s];
        }
      }
      for (std::size_t a = 0; a < kAlpha; ++a) {
        for (std::size_t b = 0; b < kAlpha; ++b) {
          const double v = kG[b][0] * gg[a][0] + kG[b][1] * gg[a][1] + kG[b][2] * gg[a][2];
          // This index must match the strides in multiply_block. With c_in = c_out = 16, point 1,
          // o = 5, c = 2: ((1·4 + 1)·16 + 2)·4 + 1 = 329, and there 1·256 + 4·16 + 2·4 + 1 = 329.
          // It relies on c_out being a multiple of kRows.
          u[(((a * kAlpha + b) * (c_out / kRows) + o / kRows) * c_in + c) * kRows + o % kRows] =
              static_cast<float>(v);
        }
      }
    }
  }
  return u;
}

std::shared_ptr<const std::vector<float>> filters_for(const ConvLayer& layer,
                                                      std::span<const float> weights) {
  FilterCache& cache = filter_cache();
  // Both channel counts are below 65536, as winograd_serves demands, so the packed number is
  // unique: 16 in and 32 out give 1048608. A hit returns without looking at `weights`, so one
  // weights_id must always stand for the same values.
  const auto key = std::make_pair(layer.weights_id, layer.c_in * 65536 + layer.c_out);
  {
    std::lock_guard guard(cache.lock);
    if (auto it = cache.u.find(key); it != cache.u.end()) return it->second;
  }
  // The transform runs outside the lock so that other layers' lookups are not held up. Two threads
  // missing on the same key may both compute it.
  auto u = std::make_shared<const std::vector<float>>(
      transform_filters(weights, layer.c_out, layer.c_in));
  std::lock_guard guard(cache.lock);
  // emplace keeps an entry that is already there, so the loser of such a race drops its own copy
  // and both threads use the first one.
  return cache.u.emplace(key, std::move(u)).first->second;
}

// One image's work: its zero-padded copy, the transformed input and the products of a block.
// The copy's borders stay zero from image to image of the same sizes.
struct Work {
  std::vector<float> padded, v, m;
  // Sizes the padded copy was last laid out for; a change in any of them makes pad_image clear and
  // rebuild it.
  std::size_t padded_c = 0, padded_h = 0, padded_w = 0;
};

struct Geometry {
  // h and w are the image's sizes, the same for input and output; th and tw count tiles down and
  // across, rounded up, so the last ones may hang over the edge.
  std::size_t h, w, th, tw, stride;  // stride: a padded row
  std::size_t rows() const { return kTile * th + 2; }
};

// The 4 × 4 transpose within each 128-bit half of rows a0..a3.
SR_WINO inline void transpose_halves(__m256& a0, __m256& a1, __m256& a2, __m256& a3) {
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpacklo_ps(a2, a3);
  const __m256 t2 = _mm256_unpackhi_ps(a0, a1), t3 = _mm256_unpackhi_ps(a2, a3);
  a0 = _mm256_shuffle_ps(t0, t1, 0x44);
  a1 = _mm256_shuffle_ps(t0, t1, 0xEE);
  a2 = _mm256_shuffle_ps(t2, t3, 0x44);
  a3 = _mm256_shuffle_ps(t2, t3, 0xEE);
}

// Columns 0..5 of eight tiles side by side from p (tile l at p + 4l), lanes in kLaneTile order.
SR_WINO inline void gather_row(const float* p, __m256 d[kAlpha]) {
  d[0] = _mm256_loadu_ps(p);
  d[1] = _mm256_loadu_ps(p + 8);
  d[2] = _mm256_loadu_ps(p + 16);
  d[3] = _mm256_loadu_ps(p + 24);
  transpose_halves(d[0], d[1], d[2], d[3]);
  // Columns 4 and 5 of a tile are also columns 0 and 1 of the next, as tiles step by 4 but are 6
  // wide. The last load reaches p + 35, two floats past the p + 33 that is needed; the slack in
  // Geometry::stride keeps that inside the buffer.
  const __m256 b0 = _mm256_loadu_ps(p + 4), b1 = _mm256_loadu_ps(p + 12),
               b2 = _mm256_loadu_ps(p + 20), b3 = _mm256_loadu_ps(p + 28);
  const __m256 t0 = _mm256_unpacklo_ps(b0, b1), t1 = _mm256_unpacklo_ps(b2, b3);
  d[4] = _mm256_shuffle_ps(t0, t1, 0x44);
  d[5] = _mm256_shuffle_ps(t0, t1, 0xEE);
}

// Bᵀ x of six vectors, Bᵀ = [4 0 −5 0 1 0; 0 −4 −4 1 1 0; 0 4 −4 −1 1 0; 0 −2 −1 2 1 0;
// 0 2 −1 −2 1 0; 0 4 0 −5 0 1].
SR_WINO inline void bt6(const __m256 x[kAlpha], __m256 y[kAlpha]) {
  const __m256 four = _mm256_set1_ps(4.0f), five = _mm256_set1_ps(5.0f), two = _mm256_set1_ps(2.0f);
  y[0] = _mm256_fnmadd_ps(five, x[2], _mm256_fmadd_ps(four, x[0], x[4]));
  y[1] = _mm256_fnmadd_ps(four, _mm256_add_ps(x[1], x[2]), _mm256_add_ps(x[3], x[4]));
  y[2] = _mm256_fmadd_ps(four, _mm256_sub_ps(x[1], x[2]), _mm256_sub_ps(x[4], x[3]));
  y[3] = _mm256_fmadd_ps(two, _mm256_sub_ps(x[3], x[1]), _mm256_sub_ps(x[4], x[2]));
  y[4] = _mm256_fmadd_ps(two, _mm256_sub_ps(x[1], x[3]), _mm256_sub_ps(x[4], x[2]));
  y[5] = _mm256_fnmadd_ps(five, x[3], _mm256_fmadd_ps(four, x[1], x[5]));
}

// Bᵀ d B of eight tiles (d[r][q]: row r, column q of each tile), into v (36 vectors, ξ apart
// by `step` floats).
SR_WINO inline void input_transform(const __m256 d[kAlpha][kAlpha], float* v, std::size_t step) {
  __m256 t[kAlpha][kAlpha];  // t[r] = Bᵀ applied along row r
  for (std::size_t r = 0; r < kAlpha; ++r) bt6(d[r], t[r]);
  for (std::size_t q = 0; q < kAlpha; ++q) {
    const __m256 col[kAlpha] = {t[0][q], t[1][q], t[2][q], t[3][q], t[4][q], t[5][q]};
    __m256 out[kAlpha];
    bt6(col, out);
    // The aligned store requires v to be 32-byte aligned and step to be a multiple of 8 floats,
    // which c_in · kBlock is.
    for (std::size_t a = 0; a < kAlpha; ++a) _mm256_store_ps(v + (a * kAlpha + q) * step, out[a]);
  }
}

// The transformed input of tiles t0..t0+count (the rest of the block zero) of every channel.
SR_WINO void transform_block(const Geometry& g, const float* padded, std::size_t c_in,
                             std::size_t t0, std::size_t count, float* v) {
  const std::size_t plane = g.rows() * g.stride, step = c_in * kBlock;
  for (std::size_t k = 0; k < kVectors; ++k) {
    const std::size_t first = t0 + 8 * k;
    // Zero lanes are possible: with count = 9 the three vectors hold 8, 1 and 0 tiles. The unused
    // ones are still written, as zeros, because multiply_block always runs over all 24.
    const std::size_t lanes = first < t0 + count ? std::min<std::size_t>(8, t0 + count - first) : 0;
    const std::size_t i = first / g.tw, j = first % g.tw;
    // The fast gather needs eight neighbours on one tile row. With tw = 5, tiles 0 to 7 wrap: tile
    // 7 sits at row 1, column 2, so each lane gets its own offset. Images under eight tiles wide
    // always go the slow way.
    const bool one_row = lanes == 8 && j + 8 <= g.tw;
    std::size_t offsets[8] = {};
    bool present[8] = {};
    if (!one_row) {
      for (std::size_t s = 0; s < 8; ++s) {
        const std::size_t l = kLaneTile[s];
        present[s] = l < lanes;
        const std::size_t t = first + l;
        if (present[s]) offsets[s] = kTile * (t / g.tw) * g.stride + kTile * (t % g.tw);
      }
    }
    for (std::size_t c = 0; c < c_in; ++c) {
      const float* image = padded + c * plane;
      float* out = v + c * kBlock + 8 * k;
      __m256 d[kAlpha][kAlpha];
      if (one_row) {
        // The copy is shifted by one row and one column, so padded row 4i is image row 4i − 1, the
        // pad row when i = 0.
        const float* p = image + kTile * i * g.stride + kTile * j;
        for (std::size_t r = 0; r < kAlpha; ++r) gather_row(p + r * g.stride, d[r]);
      } else {
        alignas(32) float lane[kAlpha][kAlpha][8] = {};
        for (std::size_t s = 0; s < 8; ++s) {
          if (!present[s]) continue;
          const float* p = image + offsets[s];
          for (std::size_t r = 0; r < kAlpha; ++r) {
            for (std::size_t q = 0; q < kAlpha; ++q) lane[r][q][s] = p[r * g.stride + q];
          }
        }
        for (std::size_t r = 0; r < kAlpha; ++r) {
          for (std::size_t q = 0; q < kAlpha; ++q) d[r][q] = _mm256_load_ps(lane[r][q]);
        }
      }
      input_transform(d, out, step);
    }
  }
}

// m[ξ][o][t] = Σ_c u[ξ][o][c] · v[ξ][c][t] for the block, four channels by 24 tiles at a time.
SR_WINO void multiply_block(const float* u, const float* v, std::size_t c_in, std::size_t c_out,
                            float* m) {
  for (std::size_t xi = 0; xi < kPoints; ++xi) {
    const float* vx = v + xi * c_in * kBlock;
    const float* ux = u + xi * c_in * c_out;
    float* mx = m + xi * c_out * kBlock;
    for (std::size_t o0 = 0; o0 < c_out; o0 += kRows) {
      // Sums stay in registers over the whole channel loop and are stored once per point and
      // register block, so m needs no clearing between blocks.
      __m256 acc[kRows][kVectors];
      for (auto& row : acc) {
        for (auto& a : row) a = _mm256_setzero_ps();
      }
      const float* uo = ux + o0 * c_in;
      for (std::size_t c = 0; c < c_in; ++c) {
        const float* vc = vx + c * kBlock;
        const __m256 v0 = _mm256_load_ps(vc), v1 = _mm256_load_ps(vc + 8),
                     v2 = _mm256_load_ps(vc + 16);
        const float* uc = uo + c * kRows;
#pragma GCC unroll 4
        for (std::size_t r = 0; r < kRows; ++r) {
          const __m256 b = _mm256_broadcast_ss(uc + r);
          acc[r][0] = _mm256_fmadd_ps(b, v0, acc[r][0]);
          acc[r][1] = _mm256_fmadd_ps(b, v1, acc[r][1]);
          acc[r][2] = _mm256_fmadd_ps(b, v2, acc[r][2]);
        }
      }
#pragma GCC unroll 4
      for (std::size_t r = 0; r < kRows; ++r) {
        float* row = mx + (o0 + r) * kBlock;
        _mm256_store_ps(row, acc[r][0]);
        _mm256_store_ps(row + 8, acc[r][1]);
        _mm256_store_ps(row + 16, acc[r][2]);
      }
    }
  }
}

// Aᵀ x of six vectors, Aᵀ = [1 1 1 1 1 0; 0 1 −1 2 −2 0; 0 1 1 4 4 0; 0 1 −1 8 −8 1].
SR_WINO inline void at6(const __m256 x[kAlpha], __m256 y[kTile]) {
  // A check in one dimension: for inputs all 1, bt6 leaves only y[1] = 2 − 8 = −6; a filter of
  // three ones transforms there to −½; the product 3 in x[1] gives 3 in all four outputs, the
  // direct sum.
  const __m256 two = _mm256_set1_ps(2.0f), four = _mm256_set1_ps(4.0f),
               eight = _mm256_set1_ps(8.0f);
  const __m256 s12 = _mm256_add_ps(x[1], x[2]), d12 = _mm256_sub_ps(x[1], x[2]);
  const __m256 s34 = _mm256_add_ps(x[3], x[4]), d34 = _mm256_sub_ps(x[3], x[4]);
  y[0] = _mm256_add_ps(_mm256_add_ps(x[0], s12), s34);
  y[1] = _mm256_fmadd_ps(two, d34, d12);
  y[2] = _mm256_fmadd_ps(four, s34, s12);
  y[3] = _mm256_add_ps(_mm256_fmadd_ps(eight, d34, d12), x[5]);
}

// Aᵀ M A of the block's tiles, plus the bias (and ReLU), into the output planes.
SR_WINO void output_block(const Geometry& g, const float* m, std::size_t c_out,
                          std::span<const float> bias, bool relu, std::size_t t0, std::size_t count,
                          float* out) {
  const std::size_t plane = g.h * g.w, step = c_out * kBlock;
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t o = 0; o < c_out; ++o) {
    const __m256 b = _mm256_set1_ps(bias[o]);
    float* dst = out + o * plane;
    for (std::size_t k = 0; k < kVectors; ++k) {
      const std::size_t first = t0 + 8 * k;
      // Vectors past the last tile hold only padding zeros; their products are dropped here.
      if (first >= t0 + count) break;
      const std::size_t lanes = std::min<std::size_t>(8, t0 + count - first);
      const float* mk = m + o * kBlock + 8 * k;
      __m256 s[kTile][kAlpha];  // s[a][q] = (Aᵀ M)[a][q]
      for (std::size_t q = 0; q < kAlpha; ++q) {
        __m256 col[kAlpha];
        for (std::size_t r = 0; r < kAlpha; ++r)
          col[r] = _mm256_load_ps(mk + (r * kAlpha + q) * step);
        __m256 y[kTile];
        at6(col, y);
        for (std::size_t a = 0; a < kTile; ++a) s[a][q] = y[a];
      }
      __m256 y[kTile][kTile];
      for (std::size_t a = 0; a < kTile; ++a) {
        at6(s[a], y[a]);
        for (std::size_t e = 0; e < kTile; ++e) {
          y[a][e] = _mm256_add_ps(y[a][e], b);
          // Operand order matters: the instruction returns its second operand when either is NaN,
          // so a NaN result stays visible instead of turning into 0.
          if (relu) y[a][e] = _mm256_max_ps(zero, y[a][e]);
        }
      }
      const std::size_t i = first / g.tw, j = first % g.tw;
      // Whole-row stores are allowed only if all eight tiles lie on one tile row and entirely
      // inside the image. With h = 6, tile row 1 would cover rows 4 to 7, so it takes the clipped
      // path below, which writes rows 4 and 5 only.
      if (lanes == 8 && j + 8 <= g.tw && kTile * (j + 8) <= g.w && kTile * (i + 1) <= g.h) {
        for (std::size_t a = 0; a < kTile; ++a) {
          // After the transpose, vector r holds tiles 2r and 2r + 1, four outputs each.
          transpose_halves(y[a][0], y[a][1], y[a][2], y[a][3]);
          float* row = dst + (kTile * i + a) * g.w + kTile * j;
          for (std::size_t r = 0; r < kTile; ++r) _mm256_storeu_ps(row + 8 * r, y[a][r]);
        }
        continue;
      }
      alignas(32) float lane[kTile][kTile][8];
      for (std::size_t a = 0; a < kTile; ++a) {
        for (std::size_t e = 0; e < kTile; ++e) _mm256_store_ps(lane[a][e], y[a][e]);
      }
      for (std::size_t sl = 0; sl < 8; ++sl) {
        const std::size_t l = kLaneTile[sl];
        // Lanes are not in tile order: with three tiles present, lanes 0, 1 and 4 hold tiles 0, 2
        // and 1, so each lane is tested rather than stopping at the first absent one.
        if (l >= lanes) continue;
        const std::size_t ti = (first + l) / g.tw, tj = (first + l) % g.tw;
        for (std::size_t a = 0; a < kTile && kTile * ti + a < g.h; ++a) {
          for (std::size_t e = 0; e < kTile && kTile * tj + e < g.w; ++e) {
            dst[(kTile * ti + a) * g.w + kTile * tj + e] = lane[a][e][sl];
          }
        }
      }
    }
  }
}

// A row's quantise-dequantised copy, value by value as the float path's input pass makes it.
SR_WINO void copy_qdq_row(const float* src, float* dst, std::size_t n, ActQuant q) {
  const float s = effective_scale(q.scale);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(dst + i, qdq_avx2(_mm256_loadu_ps(src + i), s, q.zero_point));
  }
  // The up to seven values left go through the scalar version, which must agree with the vector
  // one, or a pixel's value would depend on its column.
  for (; i < n; ++i) dst[i] = qdq(src[i], q);
}

// With `quant`, the copy is of the quantise-dequantised input.
void pad_image(const Geometry& g, const float* image, std::size_t c_in,
               std::optional<ActQuant> quant, Work& work) {
  const std::size_t plane = g.rows() * g.stride;
  // Clearing happens only on a size change. Otherwise the loops below overwrite exactly the h × w
  // interior of each plane, leaving the zeros around it, including those under overhanging tiles,
  // as they were.
  if (work.padded_c != c_in || work.padded_h != g.h || work.padded_w != g.w) {
    work.padded.assign(c_in * plane, 0.0f);
    work.padded_c = c_in;
    work.padded_h = g.h;
    work.padded_w = g.w;
  }
  for (std::size_t c = 0; c < c_in; ++c) {
    for (std::size_t y = 0; y < g.h; ++y) {
      const float* src = image + (c * g.h + y) * g.w;
      float* row = work.padded.data() + c * plane + (y + 1) * g.stride + 1;
      if (quant) {
        copy_qdq_row(src, row, g.w, *quant);
      } else {
        std::copy_n(src, g.w, row);
      }
    }
  }
}

// A count rather than a flag, so nested or overlapping ScopedWinogradOff objects work: the path
// returns when the last one is gone. It acts on all threads, not just the one holding the object.
std::atomic<int> g_off{0};

bool winograd_disabled() {
  // Read once, at the first call; later changes to the environment have no effect. Being set is
  // enough, whatever the value.
  static const bool off = std::getenv("SENTARILL_NO_WINOGRAD") != nullptr;
  return off || g_off.load(std::memory_order_acquire) > 0;
}

}  // namespace

bool winograd_convolutions() {
  const CpuLevel level = cpu_level();
  return !winograd_disabled() && (level == CpuLevel::kAvx2 || level == CpuLevel::kAvxVnni);
}

bool winograd_serves(const ConvLayer& layer, const Tensor4& input) {
  // The multiple of kRows is needed because filters and products are handled in full register
  // blocks, and the limits of 65536 keep the cache key unique. input.c is not compared here;
  // conv3x3_winograd checks it.
  return winograd_convolutions() && layer.kernel == 3 && layer.stride == 1 && layer.pad == 1 &&
         layer.c_in >= 16 && layer.c_out >= 16 && layer.c_out % kRows == 0 && input.n >= 1 &&
         input.h >= 2 && input.w >= 2 && layer.c_in < 65536 && layer.c_out < 65536;
}

bool conv3x3_winograd(const ConvLayer& layer, const Tensor4& input, std::span<const float> weights,
                      Tensor4& output, bool relu, std::optional<ActQuant> input_qdq) {
  // False means nothing was written, and the caller has to compute the convolution another way.
  if (!winograd_serves(layer, input)) return false;
  check(input.c == layer.c_in, "winograd: input channels differ from the layer's");
  check(input.data.size() >= input.n * layer.c_in * input.h * input.w,
        "winograd: input shorter than its sizes");
  check(output.data.size() >= input.n * layer.c_out * input.h * input.w,
        "winograd: output shorter than its sizes");
  check(weights.size() >= layer.c_out * layer.c_in * 9, "winograd: fewer weights than the layer's");
  check(layer.bias.size() >= layer.c_out, "winograd: fewer bias values than channels");
  const std::shared_ptr<const std::vector<float>> u = filters_for(layer, weights);
  Geometry g{input.h, input.w, (input.h + kTile - 1) / kTile, (input.w + kTile - 1) / kTile, 0};
  // Rounds up to a multiple of 8 with at least 16 floats beyond the 4·tw + 2 that tiles use, room
  // for gather_row's overread. A 28 × 28 image has 7 × 7 tiles and a stride of 53 / 8 · 8 = 48.
  g.stride = (kTile * g.tw + 2 + 16 + 7) / 8 * 8;
  const std::size_t tiles = g.th * g.tw;
  thread_local Work work;
  // The 8 extra floats leave room for moving the start up to a 32-byte boundary. That start is
  // worked out again on each call, since resize may move the storage.
  work.v.resize(kPoints * layer.c_in * kBlock + 8);
  work.m.resize(kPoints * layer.c_out * kBlock + 8);
  // 32-byte aligned starts of the block buffers.
  auto aligned = [](std::vector<float>& b) {
    return reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(b.data()) + 31) &
                                    ~std::uintptr_t{31});
  };
  float* v = aligned(work.v);
  float* m = aligned(work.m);
  for (std::size_t n = 0; n < input.n; ++n) {
    pad_image(g, input.data.data() + n * layer.c_in * g.h * g.w, layer.c_in, input_qdq, work);
    float* out = output.data.data() + n * layer.c_out * g.h * g.w;
    // Tiles are numbered row by row and blocks ignore row ends: 49 tiles make blocks of 24, 24 and
    // 1. The stages must run in this order, as each block overwrites v and m.
    for (std::size_t t0 = 0; t0 < tiles; t0 += kBlock) {
      const std::size_t count = std::min(kBlock, tiles - t0);
      transform_block(g, work.padded.data(), layer.c_in, t0, count, v);
      multiply_block(u->data(), v, layer.c_in, layer.c_out, m);
      output_block(g, m, layer.c_out, layer.bias, relu, t0, count, out);
    }
  }
  return true;
}

ScopedWinogradOff::ScopedWinogradOff() { g_off.fetch_add(1, std::memory_order_acq_rel); }
ScopedWinogradOff::~ScopedWinogradOff() { g_off.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace sentarill::kernels

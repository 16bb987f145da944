#include "conv_winograd.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sentarill/kernels/cpu_features.h"

namespace sentarill::kernels {
namespace {

#define SR_WINO __attribute__((target("avx2,fma")))

// Tiles of 2 × 2 outputs a block: three vectors of eight, one register block wide.
constexpr std::size_t kBlock = 24;
constexpr std::size_t kVectors = kBlock / 8;
// Output channels of a register block.
constexpr std::size_t kRows = 4;

// Transformed filters for the 16 points ξ of the 4 × 4 tile, U[ξ][o / 4][c][o % 4]: a register
// block's four channels side by side, its inputs one after another.
struct FilterCache {
  std::mutex lock;
  std::map<std::pair<std::uint64_t, std::size_t>, std::shared_ptr<const std::vector<float>>> u;
};

FilterCache& filter_cache() {
  static FilterCache* c = new FilterCache;
  return *c;
}

// G g Gᵀ for each (o, c), G = [1 0 0; ½ ½ ½; ½ −½ ½; 0 0 1].
std::vector<float> transform_filters(std::span<const float> w, std::size_t c_out,
                                     std::size_t c_in) {
  std::vector<float> u(16 * c_in * c_out);
  for (std::size_t o = 0; o < c_out; ++o) {
    for (std::size_t c = 0; c < c_in; ++c) {
      const float* g = w.data() + (o * c_in + c) * 9;
      float gg[4][3];
      for (std::size_t s = 0; s < 3; ++s) {
        gg[0][s] = g[s];
        gg[1][s] = 0.5f * (g[s] + g[3 + s] + g[6 + s]);
        gg[2][s] = 0.5f * (g[s] - g[3 + s] + g[6 + s]);
        gg[3][s] = g[6 + s];
      }
      for (std::size_t a = 0; a < 4; ++a) {
        const float row[4] = {gg[a][0], 0.5f * (gg[a][0] + gg[a][1] + gg[a][2]),
                              0.5f * (gg[a][0] - gg[a][1] + gg[a][2]), gg[a][2]};
        for (std::size_t b = 0; b < 4; ++b) {
          u[(((a * 4 + b) * (c_out / kRows) + o / kRows) * c_in + c) * kRows + o % kRows] = row[b];
        }
      }
    }
  }
  return u;
}

std::shared_ptr<const std::vector<float>> filters_for(const ConvLayer& layer,
                                                      std::span<const float> weights) {
  FilterCache& cache = filter_cache();
  const auto key = std::make_pair(layer.weights_id, layer.c_in * 65536 + layer.c_out);
  {
    std::lock_guard guard(cache.lock);
    if (auto it = cache.u.find(key); it != cache.u.end()) return it->second;
  }
  auto u = std::make_shared<const std::vector<float>>(
      transform_filters(weights, layer.c_out, layer.c_in));
  std::lock_guard guard(cache.lock);
  return cache.u.emplace(key, std::move(u)).first->second;
}

// One image's work: its zero-padded copy, the transformed input and the products of a block.
// The copy's borders stay zero from image to image of the same sizes.
struct Work {
  std::vector<float> padded, v, m;
  std::size_t padded_c = 0, padded_h = 0, padded_w = 0;
};

struct Geometry {
  std::size_t h, w, th, tw, stride;  // stride: a padded row
};

// Even and odd lanes of p[0..15].
SR_WINO inline void split(const float* p, __m256& even, __m256& odd) {
  const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
  even = _mm256_castpd_ps(_mm256_permute4x64_pd(
      _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
  odd = _mm256_castpd_ps(_mm256_permute4x64_pd(
      _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
}

// Bᵀ d B of eight tiles (d[r][q]: row r, column q of each tile), into v (16 vectors, ξ apart by
// `step` floats).
SR_WINO inline void input_transform(const __m256 d[4][4], float* v, std::size_t step) {
  __m256 t[4][4];
  for (std::size_t r = 0; r < 4; ++r) {
    t[r][0] = _mm256_sub_ps(d[r][0], d[r][2]);
    t[r][1] = _mm256_add_ps(d[r][1], d[r][2]);
    t[r][2] = _mm256_sub_ps(d[r][2], d[r][1]);
    t[r][3] = _mm256_sub_ps(d[r][1], d[r][3]);
  }
  for (std::size_t q = 0; q < 4; ++q) {
    _mm256_store_ps(v + (0 * 4 + q) * step, _mm256_sub_ps(t[0][q], t[2][q]));
    _mm256_store_ps(v + (1 * 4 + q) * step, _mm256_add_ps(t[1][q], t[2][q]));
    _mm256_store_ps(v + (2 * 4 + q) * step, _mm256_sub_ps(t[2][q], t[1][q]));
    _mm256_store_ps(v + (3 * 4 + q) * step, _mm256_sub_ps(t[1][q], t[3][q]));
  }
}

// The transformed input of tiles t0..t0+count (the rest of the block zero) of every channel.
SR_WINO void transform_block(const Geometry& g, const float* padded, std::size_t c_in,
                             std::size_t t0, std::size_t count, float* v) {
  const std::size_t plane = (2 * g.th + 2) * g.stride, step = c_in * kBlock;
  for (std::size_t k = 0; k < kVectors; ++k) {
    const std::size_t first = t0 + 8 * k;
    const std::size_t lanes = first < t0 + count ? std::min<std::size_t>(8, t0 + count - first) : 0;
    const std::size_t i = first / g.tw, j = first % g.tw;
    const bool one_row = lanes == 8 && j + 8 <= g.tw;
    std::size_t offsets[8] = {};
    if (!one_row) {
      for (std::size_t l = 0; l < lanes; ++l) {
        offsets[l] = 2 * ((first + l) / g.tw) * g.stride + 2 * ((first + l) % g.tw);
      }
    }
    for (std::size_t c = 0; c < c_in; ++c) {
      const float* image = padded + c * plane;
      float* out = v + c * kBlock + 8 * k;
      __m256 d[4][4];
      if (one_row) {
        const float* p = image + 2 * i * g.stride + 2 * j;
        for (std::size_t r = 0; r < 4; ++r) {
          split(p + r * g.stride, d[r][0], d[r][1]);
          split(p + r * g.stride + 2, d[r][2], d[r][3]);
        }
      } else {
        alignas(32) float lane[4][4][8] = {};
        for (std::size_t l = 0; l < lanes; ++l) {
          const float* p = image + offsets[l];
          for (std::size_t r = 0; r < 4; ++r) {
            for (std::size_t q = 0; q < 4; ++q) lane[r][q][l] = p[r * g.stride + q];
          }
        }
        for (std::size_t r = 0; r < 4; ++r) {
          for (std::size_t q = 0; q < 4; ++q) d[r][q] = _mm256_load_ps(lane[r][q]);
        }
      }
      input_transform(d, out, step);
    }
  }
}

// m[ξ][o][t] = Σ_c u[ξ][o][c] · v[ξ][c][t] for the block, four channels by 24 tiles at a time.
SR_WINO void multiply_block(const float* u, const float* v, std::size_t c_in, std::size_t c_out,
                            float* m) {
  for (std::size_t xi = 0; xi < 16; ++xi) {
    const float* vx = v + xi * c_in * kBlock;
    const float* ux = u + xi * c_in * c_out;
    float* mx = m + xi * c_out * kBlock;
    for (std::size_t o0 = 0; o0 < c_out; o0 += kRows) {
      __m256 acc[kRows][kVectors];
      for (auto& row : acc) {
        for (auto& a : row) a = _mm256_setzero_ps();
      }
      for (std::size_t c = 0; c < c_in; ++c) {
        const float* vc = vx + c * kBlock;
        const __m256 v0 = _mm256_load_ps(vc), v1 = _mm256_load_ps(vc + 8),
                     v2 = _mm256_load_ps(vc + 16);
        const float* uc = ux + (o0 * c_in + c * kRows);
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

// Aᵀ M A of the block's tiles, A = [1 0; 1 1; 1 −1; 0 −1], plus the bias (and ReLU), into the
// output planes.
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
      if (first >= t0 + count) break;
      const std::size_t lanes = std::min<std::size_t>(8, t0 + count - first);
      const float* mk = m + o * kBlock + 8 * k;
      __m256 s[2][4];
      for (std::size_t q = 0; q < 4; ++q) {
        const __m256 m0 = _mm256_load_ps(mk + (0 * 4 + q) * step);
        const __m256 m1 = _mm256_load_ps(mk + (1 * 4 + q) * step);
        const __m256 m2 = _mm256_load_ps(mk + (2 * 4 + q) * step);
        const __m256 m3 = _mm256_load_ps(mk + (3 * 4 + q) * step);
        s[0][q] = _mm256_add_ps(_mm256_add_ps(m0, m1), m2);
        s[1][q] = _mm256_sub_ps(_mm256_sub_ps(m1, m2), m3);
      }
      __m256 y[2][2];
      for (std::size_t a = 0; a < 2; ++a) {
        y[a][0] = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s[a][0], s[a][1]), s[a][2]), b);
        y[a][1] = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(s[a][1], s[a][2]), s[a][3]), b);
        if (relu) {
          y[a][0] = _mm256_max_ps(zero, y[a][0]);
          y[a][1] = _mm256_max_ps(zero, y[a][1]);
        }
      }
      const std::size_t i = first / g.tw, j = first % g.tw;
      if (lanes == 8 && j + 8 <= g.tw && 2 * (j + 8) <= g.w && 2 * i + 2 <= g.h) {
        for (std::size_t a = 0; a < 2; ++a) {
          const __m256 lo = _mm256_unpacklo_ps(y[a][0], y[a][1]);
          const __m256 hi = _mm256_unpackhi_ps(y[a][0], y[a][1]);
          float* row = dst + (2 * i + a) * g.w + 2 * j;
          _mm256_storeu_ps(row, _mm256_permute2f128_ps(lo, hi, 0x20));
          _mm256_storeu_ps(row + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        }
        continue;
      }
      alignas(32) float lane[2][2][8];
      for (std::size_t a = 0; a < 2; ++a) {
        _mm256_store_ps(lane[a][0], y[a][0]);
        _mm256_store_ps(lane[a][1], y[a][1]);
      }
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t ti = (first + l) / g.tw, tj = (first + l) % g.tw;
        for (std::size_t a = 0; a < 2 && 2 * ti + a < g.h; ++a) {
          for (std::size_t e = 0; e < 2 && 2 * tj + e < g.w; ++e) {
            dst[(2 * ti + a) * g.w + 2 * tj + e] = lane[a][e][l];
          }
        }
      }
    }
  }
}

void pad_image(const Geometry& g, const float* image, std::size_t c_in, Work& work) {
  const std::size_t rows = 2 * g.th + 2, plane = rows * g.stride;
  if (work.padded_c != c_in || work.padded_h != g.h || work.padded_w != g.w) {
    work.padded.assign(c_in * plane, 0.0f);
    work.padded_c = c_in;
    work.padded_h = g.h;
    work.padded_w = g.w;
  }
  for (std::size_t c = 0; c < c_in; ++c) {
    for (std::size_t y = 0; y < g.h; ++y) {
      std::copy_n(image + (c * g.h + y) * g.w, g.w,
                  work.padded.data() + c * plane + (y + 1) * g.stride + 1);
    }
  }
}

std::atomic<int> g_off{0};

bool winograd_disabled() {
  static const bool off = std::getenv("SENTARILL_NO_WINOGRAD") != nullptr;
  return off || g_off.load(std::memory_order_acquire) > 0;
}

}  // namespace

bool winograd_serves(const ConvLayer& layer, const Tensor4& input) {
  const CpuLevel level = cpu_level();
  return !winograd_disabled() && (level == CpuLevel::kAvx2 || level == CpuLevel::kAvxVnni) &&
         layer.kernel == 3 && layer.stride == 1 && layer.pad == 1 && layer.c_in >= 16 &&
         layer.c_out >= 16 && layer.c_out % kRows == 0 && input.n >= 1 && input.h >= 2 &&
         input.w >= 2 && layer.c_in < 65536 && layer.c_out < 65536;
}

bool conv3x3_winograd(const ConvLayer& layer, const Tensor4& input, std::span<const float> weights,
                      Tensor4& output, bool relu) {
  if (!winograd_serves(layer, input)) return false;
  const std::shared_ptr<const std::vector<float>> u = filters_for(layer, weights);
  Geometry g{input.h, input.w, (input.h + 1) / 2, (input.w + 1) / 2, 0};
  g.stride = (2 * g.tw + 2 + 16 + 7) / 8 * 8;
  const std::size_t tiles = g.th * g.tw;
  thread_local Work work;
  work.v.resize(16 * layer.c_in * kBlock + 8);
  work.m.resize(16 * layer.c_out * kBlock + 8);
  // 32-byte aligned starts of the block buffers.
  auto aligned = [](std::vector<float>& b) {
    return reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(b.data()) + 31) &
                                    ~std::uintptr_t{31});
  };
  float* v = aligned(work.v);
  float* m = aligned(work.m);
  for (std::size_t n = 0; n < input.n; ++n) {
    pad_image(g, input.data.data() + n * layer.c_in * g.h * g.w, layer.c_in, work);
    float* out = output.data.data() + n * layer.c_out * g.h * g.w;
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

/*
 * Computes 2-D float convolutions over a batch, trying Winograd first, then a cached BNNS filter,
 * and last a column matrix (im2col) multiplied by the weights. Each of the first two reports
 * whether it wrote the output, so a refusal simply moves on to the next way. Filters live in a
 * process-wide cache: a call takes one out or creates it under the lock, runs it with the lock
 * released, and then puts it back or destroys it. The environment settings are read once, and the
 * function table behind the filters can be swapped for a scope.
 */
#include "sentarill/kernels/conv_f32.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "check.h"
#include "conv_f32_internal.h"
#include "conv_winograd.h"
#include "sentarill/kernels/gemm.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

constexpr BnnsConvOps kShimOps{sr_bnns_conv_create, sr_bnns_conv_apply, sr_bnns_conv_apply_n,
                               sr_bnns_conv_destroy};
// Read once per convolution, so a call keeps the same table from create to destroy even if it is
// swapped meanwhile.
std::atomic<const BnnsConvOps*> g_ops{&kShimOps};

// Keys the filter cache by layer and input size; compared field by field.
struct BnnsConvFilterKey {
  std::uint64_t weights_id;
  // Narrow fields are enough because try_bnns turns away larger sizes before it builds a key;
  // truncated values would let two different layers share one filter.
  std::uint16_t in_h, in_w, c_in, c_out;
  std::uint8_t kernel, stride, pad, threads, relu;
  bool operator==(const BnnsConvFilterKey&) const = default;
};

// Each step can be undone (a shift-xor or a multiplication by an odd number), so different inputs
// give different outputs, while every input bit gets to influence the low bits that choose a
// bucket.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  // If the system gives no entropy, the clock stands in; the seed then only varies from run to
  // run, which affects how keys spread and not which filter is found.
  if (getentropy(&seed, sizeof seed) != 0) {
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed;
}

// A keyed hash with its own random seed per map.
struct KeyHash {
  // Drawn when a hash object is default-constructed, so the filter map and the failed set have
  // different seeds. Copies keep the seed, which a container needs to find its keys again.
  std::uint64_t seed = random_seed();
  std::size_t operator()(const BnnsConvFilterKey& k) const {
    // The four 16-bit sizes fill 64 bits without overlap, and the five byte-sized fields below
    // take 40 bits, so no information is lost before mixing.
    const std::uint64_t sizes = std::uint64_t{k.in_h} << 48 | std::uint64_t{k.in_w} << 32 |
                                std::uint64_t{k.c_in} << 16 | k.c_out;
    const std::uint64_t small = std::uint64_t{k.kernel} << 32 | std::uint64_t{k.stride} << 24 |
                                std::uint64_t{k.pad} << 16 | std::uint64_t{k.threads} << 8 | k.relu;
    std::uint64_t h = mix(seed ^ k.weights_id);
    h = mix(h ^ sizes);
    return static_cast<std::size_t>(mix(h ^ small));
  }
};

// Process-wide, never dropped. A list holds at most one idle filter; a filter is owned by the
// list or by the one call that took it out.
struct BnnsConvCache {
  std::mutex lock;
  std::unordered_map<BnnsConvFilterKey, std::vector<sr_bnns_filter*>, KeyHash> filters;
  // Keys whose creation returned null. They are not removed again, so such a layer and size goes
  // straight to the fallback from then on.
  std::unordered_set<BnnsConvFilterKey, KeyHash> failed;
};

BnnsConvCache& cache() {
  // Allocated and not freed on purpose: no destructor runs at process exit, when other threads may
  // still be convolving.
  static BnnsConvCache* c = new BnnsConvCache();
  return *c;
}

std::atomic<std::uint64_t> g_creates{0};
std::atomic<std::uint64_t> g_hits{0};
std::atomic<std::uint64_t> g_create_ns{0};

// Enforced only when a filter has to be created, and the new key is counted. A filter returned
// after its key was evicted adds the key again, so the count can pass this until the next miss.
constexpr std::size_t kMaxCachedKeys = 23;

// Stands for the cost of making a filter again: 64 inputs, 128 outputs and a 3 × 3 kernel give
// 73,728. The 64-bit product cannot overflow with the key's field widths.
std::uint64_t weight_count(const BnnsConvFilterKey& k) {
  return std::uint64_t{k.c_in} * k.c_out * k.kernel * k.kernel;
}

bool bnns_disabled() {
  // Only the presence of the variable counts, so even an empty value or 0 disables the filters.
  static const bool disabled = std::getenv("SENTARILL_NO_BNNS") != nullptr;
  return disabled;
}

std::optional<int32_t> bnns_threads_setting() {
  static const std::optional<int32_t> v = parse_bnns_threads(std::getenv("SENTARILL_BNNS_THREADS"));
  return v;
}

struct Im2colScratch {
  std::vector<float> values;  // only grows; new values 0
};

// Runs the layer through a cached filter; false when the caller must take im2col.
bool try_bnns(const ConvLayer& layer, const Tensor4& input, std::span<const float> weights,
              Tensor4& output, std::size_t ho, std::size_t wo, bool relu) {
  if (bnns_disabled() || input.n < 1) return false;
  if (layer.kernel > 255 || layer.stride > 255 || layer.pad > 255 || layer.c_in > 65535 ||
      layer.c_out > 65535 || input.h > 65535 || input.w > 65535) {
    return false;
  }
  const int32_t threads = bnns_filter_threads(input.h, input.w);
  // A thread count of 256 or more does not fit its byte and is stored as 2, while create still
  // gets the real count. Such a count comes only from the setting, which is the same for all keys,
  // so it cannot be confused with a true 2.
  const BnnsConvFilterKey key{layer.weights_id,
                              static_cast<std::uint16_t>(input.h),
                              static_cast<std::uint16_t>(input.w),
                              static_cast<std::uint16_t>(layer.c_in),
                              static_cast<std::uint16_t>(layer.c_out),
                              static_cast<std::uint8_t>(layer.kernel),
                              static_cast<std::uint8_t>(layer.stride),
                              static_cast<std::uint8_t>(layer.pad),
                              static_cast<std::uint8_t>(threads >= 256 ? 2 : threads),
                              static_cast<std::uint8_t>(relu ? 1 : 0)};
  const BnnsConvOps& ops = *g_ops.load(std::memory_order_acquire);
  BnnsConvCache& c = cache();
  sr_bnns_filter* filter = nullptr;
  // Collected under the lock and destroyed after it is released, so that other threads do not wait
  // for the clean-up.
  std::vector<sr_bnns_filter*> evicted;
  {
    std::lock_guard guard(c.lock);
    if (c.failed.contains(key)) return false;
    // Adds an empty list for a new key. The reference stays valid while other entries are erased,
    // since an unordered_map does not move its elements.
    std::vector<sr_bnns_filter*>& idle = c.filters[key];
    if (!idle.empty()) {
      filter = idle.back();
      idle.pop_back();
      g_hits.fetch_add(1, std::memory_order_relaxed);
    } else {
      while (c.filters.size() > kMaxCachedKeys) {
        // The filter that is cheapest to make again goes first, so the large layers stay.
        auto victim = c.filters.end();
        for (auto it = c.filters.begin(); it != c.filters.end(); ++it) {
          // The current key is already in the map, and erasing it would leave `idle` dangling.
          // Over the limit there are always other keys, so a victim is found.
          if (it->first == key) continue;
          if (victim == c.filters.end() || weight_count(it->first) < weight_count(victim->first)) {
            victim = it;
          }
        }
        // A victim's list can be empty if its filter is in use; that filter is dealt with by the
        // call that holds it.
        evicted.insert(evicted.end(), victim->second.begin(), victim->second.end());
        c.filters.erase(victim);
      }
      const auto start = std::chrono::steady_clock::now();
      // Runs with the lock held, so other callers wait while a filter is made. A second caller
      // that arrives while the only filter of its key is out also gets here and makes another.
      filter = ops.create(static_cast<int32_t>(layer.c_in), static_cast<int32_t>(input.h),
                          static_cast<int32_t>(input.w), static_cast<int32_t>(layer.c_out),
                          static_cast<int32_t>(layer.kernel), static_cast<int32_t>(layer.stride),
                          static_cast<int32_t>(layer.pad), relu ? 1 : 0, threads, weights.data(),
                          layer.bias.data());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      g_create_ns.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
      g_creates.fetch_add(1, std::memory_order_relaxed);
      if (!filter) c.failed.insert(key);
    }
  }
  for (sr_bnns_filter* f : evicted) ops.destroy(f);
  if (!filter) return false;

  const std::size_t in_image = layer.c_in * input.h * input.w;
  const std::size_t out_image = layer.c_out * ho * wo;
  // The batch form is told how many floats lie between consecutive images, in the input and in the
  // output.
  const int32_t rc = input.n == 1 ? ops.apply(filter, input.data.data(), output.data.data())
                                  : ops.apply_n(filter, input.n, input.data.data(), in_image,
                                                output.data.data(), out_image);
  sr_bnns_filter* surplus = nullptr;
  {
    std::lock_guard guard(c.lock);
    // Looked up afresh, because the entry may have been evicted while the filter was running; it
    // is then created again.
    std::vector<sr_bnns_filter*>& idle = c.filters[key];
    if (idle.empty()) {
      idle.push_back(filter);
    } else {
      // Another call with the same key has already returned its filter, and only one is kept idle.
      surplus = filter;
    }
  }
  if (surplus) ops.destroy(surplus);
  // A failed run still returns its filter to the cache. The caller then computes the whole output
  // again, overwriting anything written here.
  return rc == 0;
}

// Column matrix rows (c·k + i)·k + j, columns y·Wo + x, written at `col0` of rows `ld` long;
// only in-range entries are written, so the matrix must be zeroed.
void im2col_general(const float* image, const ConvLayer& layer, std::size_t h, std::size_t w,
                    std::size_t ho, std::size_t wo, float* cols, std::size_t ld, std::size_t col0) {
  // A stride of 0 is treated as 1.
  const std::size_t k = layer.kernel, s = std::max<std::size_t>(layer.stride, 1), pad = layer.pad;
  for (std::size_t c = 0; c < layer.c_in; ++c) {
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        float* row = cols + ((c * k + i) * k + j) * ld + col0;
        for (std::size_t y = 0; y < ho; ++y) {
          const std::size_t iy = y * s + i;
          // Positions are counted from the padded edge, and the lower bound is tested first
          // because the subtraction is unsigned. With h = 5, pad 1 and stride 2, y = 0, i = 0
          // falls in the top padding, and y = 2, i = 2 gives 6 - 1 = 5, just past the last row.
          if (iy < pad || iy - pad >= h) continue;
          const float* src = image + (c * h + iy - pad) * w;
          float* dst = row + y * wo;
          for (std::size_t x = 0; x < wo; ++x) {
            const std::size_t ix = x * s + j;
            if (ix >= pad && ix - pad < w) dst[x] = src[ix - pad];
          }
        }
      }
    }
  }
}

// The 3 × 3, stride 1, pad 1 case: every entry written, rows copied whole and shifted.
void im2col_3x3_s1(const float* image, std::size_t c_in, std::size_t h, std::size_t w, float* cols,
                   std::size_t ld, std::size_t col0) {
  for (std::size_t c = 0; c < c_in; ++c) {
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        float* row = cols + ((c * 3 + i) * 3 + j) * ld + col0;
        for (std::size_t y = 0; y < h; ++y) {
          float* dst = row + y * w;
          const std::size_t iy = y + i;
          // True only for the top kernel row at y = 0 and the bottom one at y = h - 1. The zeros
          // must be written, as the buffer may hold values from an earlier layer.
          if (iy < 1 || iy - 1 >= h) {
            std::fill(dst, dst + w, 0.0f);
            continue;
          }
          const float* src = image + (c * h + iy - 1) * w;
          // The left kernel column sees each pixel's left neighbour: a row 1 2 3 becomes 0 1 2.
          // The right column gives 2 3 0, and the middle one copies the row unchanged.
          if (j == 0) {
            dst[0] = 0.0f;
            std::copy(src, src + w - 1, dst + 1);
          } else if (j == 1) {
            std::copy(src, src + w, dst);
          } else {
            std::copy(src + 1, src + w, dst);
            dst[w - 1] = 0.0f;
          }
        }
      }
    }
  }
}

void build_columns(const float* image, const ConvLayer& layer, std::size_t h, std::size_t w,
                   std::size_t ho, std::size_t wo, float* cols, std::size_t ld, std::size_t col0,
                   bool zeroed) {
  // With these settings the output has the input's height and width, so ho and wo are not needed,
  // and `zeroed` does not matter because all entries are written.
  if (layer.kernel == 3 && layer.stride <= 1 && layer.pad == 1) {
    im2col_3x3_s1(image, layer.c_in, h, w, cols, ld, col0);
    return;
  }
  if (!zeroed) {
    const std::size_t k = layer.c_in * layer.kernel * layer.kernel;
    // Clears only this image's columns in each row, leaving those of other images in the shared
    // matrix alone.
    for (std::size_t r = 0; r < k; ++r) std::fill_n(cols + r * ld + col0, ho * wo, 0.0f);
  }
  im2col_general(image, layer, h, w, ho, wo, cols, ld, col0);
}

void im2col_path(const ConvLayer& layer, const Tensor4& input, std::span<const float> weights,
                 Tensor4& output, std::size_t ho, std::size_t wo) {
  const std::size_t n = input.n, h = input.h, w = input.w;
  const std::size_t k = layer.c_in * layer.kernel * layer.kernel;
  const std::size_t p = ho * wo;
  const bool pointwise = layer.kernel == 1 && layer.stride <= 1 && layer.pad == 0;
  const std::span<const float> bias(layer.bias);
  if (n == 0) return;
  // For a 1 × 1 kernel, one image is already laid out as channels by pixels, which is the column
  // matrix, so nothing is copied.
  if (n == 1 && pointwise) {
    gemm_bias_rows(weights, std::span<const float>(input.data.data(), k * p), bias,
                   std::span<float>(output.data.data(), layer.c_out * p), layer.c_out, p, k);
    return;
  }
  auto scratch = ThreadScratch<Im2colScratch>::borrow("im2col buffer borrowed twice");
  std::vector<float>& buf = scratch->values;
  if (n == 1) {
    // Growing keeps old contents, so the buffer can hold stale values; passing false for `zeroed`
    // has them cleared where needed.
    if (buf.size() < k * p) buf.resize(k * p, 0.0f);
    build_columns(input.data.data(), layer, h, w, ho, wo, buf.data(), p, 0, false);
    gemm_bias_rows(weights, std::span<const float>(buf.data(), k * p), bias,
                   std::span<float>(output.data.data(), layer.c_out * p), layer.c_out, p, k);
    return;
  }
  const std::size_t np = n * p;
  // One buffer holds the columns of all images, then the product. With n = 2, p = 4, k = 9 and 3
  // output channels, that is 72 floats of columns followed by 24 of staging.
  if (buf.size() < np * (k + layer.c_out)) buf.resize(np * (k + layer.c_out), 0.0f);
  float* cols = buf.data();
  float* staging = buf.data() + np * k;
  const std::size_t in_image = layer.c_in * h * w;
  if (pointwise) {
    for (std::size_t b = 0; b < n; ++b) {
      for (std::size_t c = 0; c < layer.c_in; ++c) {
        const float* src = input.data.data() + b * in_image + c * p;
        // The input keeps each image's channels together, whereas the product needs one row per
        // channel with all images side by side, so image b starts at column b · p.
        std::copy(src, src + p, cols + c * np + b * p);
      }
    }
  } else {
    std::fill_n(cols, np * k, 0.0f);
    for (std::size_t b = 0; b < n; ++b) {
      build_columns(input.data.data() + b * in_image, layer, h, w, ho, wo, cols, np, b * p, true);
    }
  }
  gemm_bias_rows(weights, std::span<const float>(cols, np * k), bias,
                 std::span<float>(staging, layer.c_out * np), layer.c_out, np, k);
  // The product has one row per output channel across all images; this puts it back into
  // image-by-image order.
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t o = 0; o < layer.c_out; ++o) {
      const float* src = staging + o * np + b * p;
      std::copy(src, src + p, output.data.data() + (b * layer.c_out + o) * p);
    }
  }
}

}  // namespace

ScopedBnnsConvOps::ScopedBnnsConvOps(const BnnsConvOps& ops) : ops_(ops) {
  // g_ops points at this object's member until the destructor restores the earlier table, so
  // nested scopes must end in reverse order.
  previous_ = g_ops.exchange(&ops_, std::memory_order_acq_rel);
}

ScopedBnnsConvOps::~ScopedBnnsConvOps() { g_ops.store(previous_, std::memory_order_release); }

std::optional<int32_t> parse_bnns_threads(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  // from_chars does not accept a plus sign, so one is removed here; a second one is refused.
  // Trailing characters, leading spaces, negative numbers and values beyond int32 also give no
  // setting.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

int32_t bnns_filter_threads(std::size_t h, std::size_t w) {
  if (const auto v = bnns_threads_setting()) return *v;
  std::size_t hw;
  // A product too large for size_t is certainly above the threshold, so it gets the larger count.
  if (__builtin_mul_overflow(h, w, &hw)) return 2;
  return hw >= 8000 ? 2 : 1;
}

std::size_t bnns_cache_key_count() {
  BnnsConvCache& c = cache();
  std::lock_guard guard(c.lock);
  // Counts keys, not filters: a key whose filter is in use or could not be created is included.
  return c.filters.size();
}

BnnsConvStats bnns_conv_stats() {
  // The counters are loaded one after another, so a convolution running at the same time may show
  // up in one and not yet in the next.
  return {g_creates.load(std::memory_order_relaxed), g_hits.load(std::memory_order_relaxed),
          g_create_ns.load(std::memory_order_relaxed)};
}

void conv2d_f32(const ConvLayer& layer, const Tensor4& input, std::span<const float> weights,
                Tensor4& output, std::size_t ho, std::size_t wo, bool relu) {
  const std::size_t k = layer.c_in * layer.kernel * layer.kernel;
  // Checked first because the size checks below use the layer's channel count for the input as
  // well.
  check(input.c == layer.c_in, "conv2d_f32: input channels differ from the layer's");
  check(input.data.size() >= input.n * layer.c_in * input.h * input.w,
        "conv2d_f32: input shorter than its sizes");
  check(output.data.size() >= input.n * layer.c_out * ho * wo,
        "conv2d_f32: output shorter than its sizes");
  check(weights.size() >= layer.c_out * k, "conv2d_f32: fewer weights than the layer's sizes");
  check(layer.bias.size() >= layer.c_out, "conv2d_f32: fewer bias values than channels");
  if (conv3x3_winograd(layer, input, weights, output, relu)) return;
  if (try_bnns(layer, input, weights, output, ho, wo, relu)) return;
  im2col_path(layer, input, weights, output, ho, wo);
  // Needed only on this path, since the other two were given `relu` themselves. The comparison
  // leaves NaN as it is.
  if (relu) {
    float* out = output.data.data();
    const std::size_t len = input.n * layer.c_out * ho * wo;
    for (std::size_t i = 0; i < len; ++i) {
      if (out[i] < 0.0f) out[i] = 0.0f;
    }
  }
}

}  // namespace sentarill::kernels

/*
 * Convolves batches of float rows without padding, optionally taking absolute values or the
 * maximum of each three outputs, and normalises rows in place. The convolution entry points check
 * shapes first, then choose by CPU features, channel count, stride and kernel length between the
 * vector kernels of seq1d_phase.h and the portable loops here. The vector kernels pool inside the
 * convolution, while the portable route writes the full result to a scratch tensor and pools that
 * afterwards. Tensors hold row (item, channel) from index (item * c + channel) * t, and the
 * pointer arithmetic throughout relies on this.
 */
#include "sentarill/kernels/seq1d.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/gemm.h"
#include "seq1d_phase.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

struct ConvBuffers {
  std::vector<float> columns;  // the column matrix of one chunk
  std::vector<float> product;  // c_out × chunk results
};

using ConvScratch = ThreadScratch<ConvBuffers>;

// Kept apart from ConvBuffers because the portable pooling routes hold this scratch while
// conv1d_forward_into may borrow ConvScratch underneath them.
struct PoolBuffers {
  Tensor3 unpooled;          // the portable path's convolution output before pooling
  std::vector<float> zeros;  // the absent bias
};

using PoolScratch = ThreadScratch<PoolBuffers>;

// The phase and channel kernels have AVX-512F and AVX2 + FMA forms.
bool vector_kernels() {
  const CpuFeatures features = cpu_features();
  // Must be true before conv1d_phases or conv1d_channels is called: without AVX-512F they go
  // straight to their AVX2 + FMA form and make no further test.
  return features.avx512f || level_of(features) >= CpuLevel::kAvx2;
}

// Column-matrix paths: rows are (input channel, tap), columns output positions.
void conv_by_columns(const Tensor3& x, std::span<const float> weights, std::span<const float> bias,
                     std::size_t c_out, std::size_t k, std::size_t stride, Tensor3& out,
                     bool absolute) {
  auto scratch = ConvScratch::borrow("conv1d scratch re-entered");
  const std::size_t rows = x.c * k;
  for (std::size_t item = 0; item < x.n; ++item) {
    for (std::size_t p0 = 0; p0 < out.t; p0 += kConvChunk) {
      // The last chunk holds what is left of the row, so len, not kConvChunk, is the row pitch of
      // both buffers.
      const std::size_t len = std::min(kConvChunk, out.t - p0);
      // Grow only: the buffers keep their contents' length between calls.
      if (scratch->columns.size() < rows * len) scratch->columns.resize(rows * len);
      if (scratch->product.size() < c_out * len) scratch->product.resize(c_out * len);
      for (std::size_t ch = 0; ch < x.c; ++ch) {
        const float* src = x.data.data() + (item * x.c + ch) * x.t;
        for (std::size_t j = 0; j < k; ++j) {
          float* dst = scratch->columns.data() + (ch * k + j) * len;
          const float* s = src + p0 * stride + j;
          if (stride == 1) {
            // The example to keep in mind for the next branch is stride 2: tap 3 at position 0 and
            // tap 1 at position 1 both read sample 3.
            std::copy(s, s + len, dst);
          } else if (j >= stride) {
            // Tap j at position p is tap j − stride at position p + 1: a shifted copy of an
            // earlier row, which saves the strided gather.
            const float* earlier = dst - stride * len;
            std::copy(earlier + 1, earlier + len, dst);
            // The shift supplies only len - 1 values, as the earlier row ends one position too
            // soon; the last one is read from the input.
            dst[len - 1] = s[(len - 1) * stride];
          } else {
            for (std::size_t p = 0; p < len; ++p) dst[p] = s[p * stride];
          }
        }
      }
      // The weights already form a c_out × rows matrix, because tap j of channel ch is entry ch *
      // k + j, the same order as the column matrix rows. The spans are cut to size since the
      // buffers may be longer than this chunk needs.
      gemm_bias_rows(weights, std::span<const float>(scratch->columns).first(rows * len), bias,
                     std::span<float>(scratch->product).first(c_out * len), c_out, len, rows);
      for (std::size_t o = 0; o < c_out; ++o) {
        const float* row = scratch->product.data() + o * len;
        // Product rows lie len apart but output rows lie out.t apart, so each chunk is copied to
        // its offset p0.
        float* dst = out.data.data() + (item * c_out + o) * out.t + p0;
        if (absolute) {
          for (std::size_t p = 0; p < len; ++p) dst[p] = std::fabs(row[p]);
        } else {
          std::copy(row, row + len, dst);
        }
      }
    }
  }
}

// Computes one output at a time, starting from the bias and adding channel after channel. Taps go
// in fours with the rest singly, so k = 5 is one group and one single tap; regrouping them can
// change the rounding.
void conv_direct(const Tensor3& x, std::span<const float> weights, std::span<const float> bias,
                 std::size_t c_out, std::size_t k, std::size_t stride, Tensor3& out) {
  for (std::size_t item = 0; item < x.n; ++item) {
    for (std::size_t o = 0; o < c_out; ++o) {
      for (std::size_t p = 0; p < out.t; ++p) {
        float acc = bias[o];
        for (std::size_t ch = 0; ch < x.c; ++ch) {
          const float* w = weights.data() + (o * x.c + ch) * k;
          const float* s = x.data.data() + (item * x.c + ch) * x.t + p * stride;
          std::size_t j = 0;
          for (; j + 4 <= k; j += 4) {
            acc += w[j] * s[j] + w[j + 1] * s[j + 1] + w[j + 2] * s[j + 2] + w[j + 3] * s[j + 3];
          }
          for (; j < k; ++j) acc += w[j] * s[j];
        }
        out.data[(item * c_out + o) * out.t + p] = acc;
      }
    }
  }
}

}  // namespace

Tensor3::Tensor3(std::size_t n_, std::size_t c_, std::size_t t_)
    : n(n_), c(c_), t(t_), data(n_ * c_ * t_, 0.0f) {}

// Old values are not cleared and, after a change of shape, belong to other positions, so a caller
// must write every element.
void Tensor3::reshape(std::size_t n_, std::size_t c_, std::size_t t_) {
  n = n_;
  c = c_;
  t = t_;
  data.resize(n_ * c_ * t_);
}

namespace {

// Sums in 16 float lanes, then the lanes in order: vectorises, and keeps the rounding error
// of long rows small.
template <class F>
float lane_sum(const float* row, std::size_t n, F&& term) {
  constexpr std::size_t kLanes = 16;
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) lanes[l] += term(row[i + l]);
  }
  float tail = 0.0f;
  for (; i < n; ++i) tail += term(row[i]);
  float sum = 0.0f;
  for (float l : lanes) sum += l;
  return sum + tail;
}

}  // namespace

void instance_norm_1d(Tensor3& x, std::span<const float> weight, std::span<const float> bias) {
  check(weight.size() >= x.c && bias.size() >= x.c, "instance_norm_1d: need C weights and biases");
  // An empty row would otherwise divide zero by zero.
  const float count = x.t == 0 ? 1.0f : static_cast<float>(x.t);
  for (std::size_t item = 0; item < x.n; ++item) {
    for (std::size_t ch = 0; ch < x.c; ++ch) {
      float* row = x.data.data() + (item * x.c + ch) * x.t;
      const float mean = lane_sum(row, x.t, [](float v) { return v; }) / count;
      // The variance divides by T, not T - 1, and needs the finished mean, hence a second pass. A
      // row of 1 and 3 has mean 2 and variance 1.
      const float var =
          lane_sum(row, x.t, [mean](float v) { return (v - mean) * (v - mean); }) / count;
      // The small constant keeps the factor finite for a constant row, whose variance is zero.
      const float inv = 1.0f / std::sqrt(var + 1e-5f);
      const float w = weight[ch], b = bias[ch];
      for (std::size_t i = 0; i < x.t; ++i) row[i] = inv * (row[i] - mean) * w + b;
    }
  }
}

Tensor3 conv1d_forward(const Tensor3& x, std::span<const float> weights,
                       std::optional<std::span<const float>> bias, std::size_t c_out, std::size_t k,
                       std::size_t stride) {
  Tensor3 out;
  conv1d_forward_into(x, weights, bias, c_out, k, stride, out);
  return out;
}

void conv1d_forward_into(const Tensor3& x, std::span<const float> weights,
                         std::optional<std::span<const float>> bias, std::size_t c_out,
                         std::size_t k, std::size_t stride, Tensor3& out, bool absolute) {
  // Reshaping the output would change the input's shape before it is read.
  check(&x != &out, "conv1d_forward: output aliases input");
  // T >= k also keeps the unsigned T - k below from wrapping.
  check(k >= 1 && stride >= 1 && x.t >= k, "conv1d_forward: needs T >= k >= 1 and stride >= 1");
  check(weights.size() >= c_out * x.c * k, "conv1d_forward: weights shorter than c_out×C×k");
  check(!bias || bias->size() >= c_out, "conv1d_forward: bias shorter than c_out");
  // Samples that do not fill a last window are ignored: T = 10, k = 3, stride = 2 gives 7 / 2 + 1
  // = 4 positions, the last reading samples 6 to 8.
  out.reshape(x.n, c_out, (x.t - k) / stride + 1);
  // Declared at function scope because b may point into it until the kernels return.
  std::vector<float> zeros;
  if (!bias) zeros.assign(c_out, 0.0f);
  const std::span<const float> b = bias ? *bias : std::span<const float>(zeros);
  const bool vector = vector_kernels();
  // The phase kernel takes any stride but one channel; the channel kernel takes any channel count
  // but has no stride. Several channels with a stride above 1 therefore use the portable loops
  // even on a vector CPU.
  if (x.c == 1 && vector) {
    conv1d_phases(x, weights, b, c_out, k, stride, absolute, false, out);
  } else if (stride == 1 && vector) {
    conv1d_channels(x, weights, b, c_out, k, absolute, false, out);
  } else if (x.c == 1 || k == 5) {
    conv_by_columns(x, weights, b, c_out, k, stride, out, absolute);
  } else {
    conv_direct(x, weights, b, c_out, k, stride, out);
    // conv_direct has no absolute option, so the signs are dropped in a pass of their own.
    if (absolute) {
      for (float& v : out.data) v = std::fabs(v);
    }
  }
}

void conv1d_abs_max_pool3_into(const Tensor3& x, std::span<const float> weights, std::size_t c_out,
                               std::size_t k, std::size_t stride, Tensor3& out) {
  check(&x != &out, "conv1d_abs_max_pool3: output aliases input");
  check(x.c == 1, "conv1d_abs_max_pool3: needs one input channel");
  check(k >= 1 && stride >= 1 && x.t >= k, "conv1d_abs_max_pool3: needs T >= k >= 1");
  // Pooling needs one full group of three: k = 3 and stride = 2 give three positions at T = 7 but
  // only two at T = 6.
  check((x.t - k) / stride + 1 >= 3, "conv1d_abs_max_pool3: needs three positions");
  check(weights.size() >= c_out * k, "conv1d_abs_max_pool3: weights shorter than c_out×k");
  auto scratch = PoolScratch::borrow("conv1d pool scratch re-entered");
  if (vector_kernels()) {
    // conv1d_phases requires a bias of at least c_out values, so an absent one is passed as zeros.
    scratch->zeros.assign(c_out, 0.0f);
    conv1d_phases(x, weights, scratch->zeros, c_out, k, stride, true, true, out);
    return;
  }
  // Absolute values must be taken before pooling: for -5, 1, 2 the result is 5, not 2.
  conv1d_forward_into(x, weights, std::nullopt, c_out, k, stride, scratch->unpooled, true);
  max_pool1d_k3_into(scratch->unpooled, out);
}

void conv1d_max_pool3_into(const Tensor3& x, std::span<const float> weights,
                           std::span<const float> bias, std::size_t c_out, std::size_t k,
                           Tensor3& out) {
  check(&x != &out, "conv1d_max_pool3: output aliases input");
  // At stride 1 there are T - k + 1 positions, so this guarantees the three that pooling needs.
  check(k >= 1 && x.t >= k + 2, "conv1d_max_pool3: needs T >= k + 2 >= 3");
  check(weights.size() >= c_out * x.c * k, "conv1d_max_pool3: weights shorter than c_out×C×k");
  check(bias.size() >= c_out, "conv1d_max_pool3: bias shorter than c_out");
  if (vector_kernels()) {
    if (x.c == 1) {
      conv1d_phases(x, weights, bias, c_out, k, 1, false, true, out);
    } else {
      conv1d_channels(x, weights, bias, c_out, k, false, true, out);
    }
    return;
  }
  auto scratch = PoolScratch::borrow("conv1d pool scratch re-entered");
  conv1d_forward_into(x, weights, bias, c_out, k, 1, scratch->unpooled);
  max_pool1d_k3_into(scratch->unpooled, out);
}

Tensor3 max_pool1d_k3(const Tensor3& x) {
  Tensor3 out;
  max_pool1d_k3_into(x, out);
  return out;
}

void max_pool1d_k3_into(const Tensor3& x, Tensor3& out) {
  check(x.t >= 3, "max_pool1d_k3: needs T >= 3");
  check(&x != &out, "max_pool1d_k3: output aliases input");
  // Groups do not overlap and an incomplete last one is dropped: T = 8 gives 5 / 3 + 1 = 2 values,
  // leaving out samples 6 and 7.
  out.reshape(x.n, x.c, (x.t - 3) / 3 + 1);
  for (std::size_t row = 0; row < x.n * x.c; ++row) {
    const float* s = x.data.data() + row * x.t;
    float* d = out.data.data() + row * out.t;
    for (std::size_t p = 0; p < out.t; ++p) {
      float m = s[3 * p];
      for (std::size_t j = 1; j < 3; ++j) {
        const float v = s[3 * p + j];
        // The m != m test replaces a leading NaN, which no comparison would ever displace; NaN, 2,
        // 1 gives 2. Three NaNs still give NaN.
        m = (v > m || m != m) ? v : m;  // NaN is passed over
      }
      d[p] = m;
    }
  }
}

}  // namespace sentarill::kernels

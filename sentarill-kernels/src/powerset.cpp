/*
 * Runs the segmentation network on a batch of waveforms and returns log-probabilities for the
 * frames of each window. The signal passes through a convolution front end, bidirectional LSTM
 * layers and three linear layers. It is reordered to put frames first for the LSTMs, and back to
 * windows first after them. Most intermediate results live in scratch buffers borrowed for one
 * call, where pairs of buffers take turns as input and output. leaky_relu serves several stages
 * and picks a vector form by processor, finishing the remainder in scalar code.
 */
#include "sentarill/kernels/powerset.h"

// GCC 12 warns on the undefined registers inside its own AVX-512 intrinsics (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <limits>

#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/lstm.h"
#include "sentarill/kernels/qlinear.h"
#include "sentarill/kernels/seq1d.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

struct ForwardBuffers {
  Tensor3 stage_a;  // the convolution front end, alternating
  Tensor3 stage_b;
  std::vector<float> sequence;  // frames × n × 60, the first LSTM input
  std::vector<float> lstm_a;    // LSTM outputs, alternating
  std::vector<float> lstm_b;
  std::vector<float> batch_major;  // n × frames × 256
};

using ForwardScratch = ThreadScratch<ForwardBuffers>;

// segmentation_frames computes with the same two constants as the convolution, so the predicted
// frame count follows a change here.
constexpr std::size_t kSincTaps = 251;
constexpr std::size_t kSincStride = 10;

// Conv with its pooling, normalisation and LeakyReLU, from x into x; y is the work tensor.
void conv_block(Tensor3& x, Tensor3& y, std::span<const float> weights, std::span<const float> bias,
                std::size_t c_out, std::size_t k, std::span<const float> norm_w,
                std::span<const float> norm_b) {
  // The swap exchanges the tensors so that the pooled result is in x, where the next two steps
  // work in place. Afterwards y holds the old input, free to be overwritten.
  conv1d_max_pool3_into(x, weights, bias, c_out, k, y);
  std::swap(x, y);
  instance_norm_1d(x, norm_w, norm_b);
  leaky_relu(x.data);
}

// Sixteen values at a time; returns where the scalar code takes over. The compiler keeps the
// scalar loop's conditional multiply as a branch, which costs more than the multiply.
__attribute__((target("avx512f"))) std::size_t leaky_relu_avx512(float* v, std::size_t n) {
  const __m512 zero = _mm512_setzero_ps(), slope = _mm512_set1_ps(0.01f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(v + i);
    // The ordered comparison is false for NaN and for −0, so those lanes keep their value, as in
    // the scalar loop.
    const __mmask16 negative = _mm512_cmp_ps_mask(x, zero, _CMP_LT_OQ);
    _mm512_storeu_ps(v + i, _mm512_mask_mul_ps(x, negative, x, slope));
  }
  return i;
}

// Eight values at a time: a negative value takes its product, anything else (NaN too) stays.
__attribute__((target("avx2,fma"))) std::size_t leaky_relu_avx2(float* v, std::size_t n) {
  const __m256 zero = _mm256_setzero_ps(), slope = _mm256_set1_ps(0.01f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(v + i);
    const __m256 negative = _mm256_cmp_ps(x, zero, _CMP_LT_OQ);
    _mm256_storeu_ps(v + i, _mm256_blendv_ps(x, _mm256_mul_ps(x, slope), negative));
  }
  return i;
}

}  // namespace

// The vector forms stop at a multiple of 16 or 8 and the scalar loop does the rest: of 37 values,
// AVX-512 takes 32 and leaves 5. Without either form the loop starts at 0.
void leaky_relu(std::span<float> values) {
  std::size_t i = 0;
  const CpuFeatures features = cpu_features();
  if (features.avx512f) {
    i = leaky_relu_avx512(values.data(), values.size());
  } else if (level_of(features) >= CpuLevel::kAvx2) {
    i = leaky_relu_avx2(values.data(), values.size());
  }
  for (; i < values.size(); ++i) {
    float& v = values[i];
    v = v < 0.0f ? v * 0.01f : v;
  }
}

// Works in place on whole rows; a shorter remainder at the end stays untouched. row must be at
// least 1, or the loop would not advance.
void log_softmax_rows(std::span<float> values, std::size_t row) {
  for (std::size_t start = 0; start + row <= values.size(); start += row) {
    float* x = values.data() + start;
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < row; ++i) {
      if (x[i] > m) m = x[i];  // NaN is passed over
    }
    float s = 0.0f;
    // Taking off the maximum first makes the largest exponent 0, so a value of 1000 does not
    // overflow. A NaN skipped in the maximum still enters this sum and turns the whole row into
    // NaN.
    for (std::size_t i = 0; i < row; ++i) s += std::exp(x[i] - m);
    const float shift = std::log(s) + m;
    for (std::size_t i = 0; i < row; ++i) x[i] = x[i] - shift;
  }
}

// Follows the front end's lengths: each later convolution of 5 taps loses 4 steps, and each
// pooling divides by 3. For t = 1251 the steps give 101, 33, 9 and 1. t must be at least 251,
// since the unsigned subtraction would wrap below that.
std::size_t segmentation_frames(std::size_t t) {
  const std::size_t l0 = (t - kSincTaps) / kSincStride + 1;
  const std::size_t p0 = (l0 - 3) / 3 + 1;
  const std::size_t p1 = (p0 - 4 - 3) / 3 + 1;
  return (p1 - 4 - 3) / 3 + 1;
}

KernelResult<SegmentationOutput> segmentation_forward(const SegmentationWeights& w,
                                                      std::span<const float> samples, std::size_t n,
                                                      std::size_t t) {
  std::size_t total = 0;
  // The overflow check keeps a wrapped n × t from matching a short span.
  if (n < 1 || t < 1 || __builtin_mul_overflow(n, t, &total) || samples.size() != total) {
    return std::unexpected(KernelError::waveform_batch(n, t, samples.size()));
  }
  if (t < kMinWindowSamples) {
    return std::unexpected(KernelError::waveform_too_short(t, kMinWindowSamples));
  }

  // Held until the function returns, so nothing called from here may start another forward on the
  // same thread.
  auto scratch = ForwardScratch::borrow("segmentation scratch re-entered");
  Tensor3& x = scratch->stage_a;
  Tensor3& y = scratch->stage_b;
  x.reshape(n, 1, t);
  std::copy(samples.begin(), samples.end(), x.data.begin());
  instance_norm_1d(x, w.wave_norm_weight, w.wave_norm_bias);
  conv1d_abs_max_pool3_into(x, w.sinc_filters, 80, kSincTaps, kSincStride, y);
  instance_norm_1d(y, w.norm0_weight, w.norm0_bias);
  leaky_relu(y.data);
  std::swap(x, y);
  conv_block(x, y, w.conv1_weight, w.conv1_bias, 60, 5, w.norm1_weight, w.norm1_bias);
  conv_block(x, y, w.conv2_weight, w.conv2_bias, 60, 5, w.norm2_weight, w.norm2_bias);
  const Tensor3& s2 = x;
  const std::size_t frames = s2.t, channels = s2.c;
  scratch->sequence.resize(frames * n * channels);
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      // Moves n × channels × frames to frames × n × channels. With n = 2 and 60 channels, window
      // 1, channel 3, frame 5 lands at (5 × 2 + 1) × 60 + 3 = 663.
      const float* src = s2.data.data() + (b * channels + c) * frames;
      for (std::size_t f = 0; f < frames; ++f)
        scratch->sequence[(f * n + b) * channels + c] = src[f];
    }
  }
  const std::vector<float>* input = &scratch->sequence;
  // Layers write to the two buffers in turn, so no layer overwrites the input it is reading.
  std::vector<float>* outputs[2] = {&scratch->lstm_a, &scratch->lstm_b};
  for (std::size_t i = 0; i < w.lstm.size(); ++i) {
    std::vector<float>& out = *outputs[i % 2];
    bilstm_layer_forward(w.lstm[i], *input, frames, n, out);
    input = &out;
  }
  const std::size_t width = 2 * w.lstm.back().hidden;
  // One window is batch-major already.
  const std::vector<float>* rows = input;
  if (n > 1) {
    scratch->batch_major.resize(n * frames * width);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t b = 0; b < n; ++b) {
        const float* src = input->data() + (f * n + b) * width;
        std::copy(src, src + width, scratch->batch_major.data() + (b * frames + f) * width);
      }
    }
    rows = &scratch->batch_major;
  }
  // Only the first two linear layers are followed by leaky_relu; the third gives the raw scores
  // that log_softmax_rows needs.
  std::vector<float> h1 = linear_forward(*rows, n, frames, w.linear[0]);
  leaky_relu(h1);
  std::vector<float> h2 = linear_forward(h1, n, frames, w.linear[1]);
  leaky_relu(h2);
  std::vector<float> logits = linear_forward(h2, n, frames, w.linear[2]);
  log_softmax_rows(logits, kPowersetClasses);
  return SegmentationOutput{std::move(logits), frames};
}

}  // namespace sentarill::kernels

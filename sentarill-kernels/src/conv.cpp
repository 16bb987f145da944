/*
 * Runs a layer's 2-D convolution and the quantising steps around it. `conv2d_forward` sizes the
 * output and tries the int8 path, then Winograd's transform, then the general float convolution;
 * the float paths quantise and dequantise the input first when the layer has an input
 * quantisation. The int8 path needs `pack_conv_weights` to have run, since it reads the packed
 * rows, scales and folded bias made there. `residual_add_relu` can leave the next layer's input
 * bytes in the activation scratch, with a mark that lets `quantize_layer_input` skip its own pass.
 * Vector kernels handle whole blocks, and their callers finish the remaining values one by one.
 */
#include "sentarill/kernels/conv.h"

// GCC 12's AVX-512 headers trip its own uninitialised-value warnings where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "check.h"
#include "conv_i8_direct.h"
#include "conv_winograd.h"
#include "qdq_avx2.h"
#include "qdq_avx512.h"
#include "quantized_input.h"
#include "sentarill/kernels/conv_f32.h"
#include "sentarill/kernels/conv_i8.h"
#include "sentarill/kernels/cpu_features.h"

namespace sentarill::kernels {
namespace {

// Returns the largest size_t on overflow, so a later length check fails instead of passing on a
// small wrapped product: with 64 bits, 2^33 · 2^33 would wrap to 0.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// The length the four sizes call for, which need not match data.size(); callers check that before
// reading.
std::size_t tensor_len(const Tensor4& t) {
  return saturating_mul(saturating_mul(t.n, t.c), saturating_mul(t.h, t.w));
}

struct DequantScratch {
  std::vector<float> weights;
};

// All three features must be present, because the kernels behind this test are compiled for them
// and would hit an illegal instruction on a processor without one.
bool has_avx512_fbwvl() {
  const CpuFeatures f = cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vl;
}

bool has_avx2_fma() { return cpu_level() >= CpuLevel::kAvx2; }

// `magnitude` with the sign of `v` (F-only integer forms of the bit operations).
__attribute__((target("avx512f"))) inline __m512 with_sign_of(__m512 magnitude, __m512 v) {
  // INT32_MIN has only the top bit set, so the AND keeps just the sign of `v`. The OR can set a
  // sign but not clear one, so `magnitude` must not be negative.
  const __m512i sign = _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN));
  return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(magnitude), sign));
}

// Sixteen values at a time: add 0.5 with the value's sign, truncate, add the zero point as an
// integer and clamp. The float clamp before the conversion keeps huge values from wrapping.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void relu_quantize_blocks(
    float* x, const float* residual, std::int8_t* out, std::size_t blocks, float scale,
    std::int32_t zero_point) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 limit = _mm512_set1_ps(1024.0f);
  const __m512 neg_limit = _mm512_set1_ps(-1024.0f);
  const __m512i z = _mm512_set1_epi32(zero_point);
  const __m512i lo = _mm512_set1_epi32(-128);
  const __m512i hi = _mm512_set1_epi32(127);
  for (std::size_t b = 0; b < blocks; ++b) {
    __m512 v = _mm512_loadu_ps(x + 16 * b);
    if (residual) v = _mm512_add_ps(v, _mm512_loadu_ps(residual + 16 * b));
    v = _mm512_max_ps(v, zero);  // a NaN in v gives the second operand, 0
    // The rectified floats go back to `x`, so after the call `x` holds the float result and `out`
    // its quantised bytes.
    _mm512_storeu_ps(x + 16 * b, v);
    __m512 t = _mm512_div_ps(v, s);
    t = _mm512_add_ps(t, with_sign_of(half, t));
    // Clamping to ±1024 cannot change the final byte: even with the zero point at its extremes,
    // 1024 − 128 = 896 and −1024 + 127 = −897 are both still outside the int8 range.
    t = _mm512_min_ps(_mm512_max_ps(t, neg_limit), limit);
    __m512i q = _mm512_add_epi32(_mm512_cvttps_epi32(t), z);
    q = _mm512_min_epi32(_mm512_max_epi32(q, lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm512_cvtsepi32_epi8(q));
  }
}

// The scalar rule sixteen values at a time, bit for bit: truncate v / s plus 0.49999997 with
// v's sign, NaN as 0, add the zero point and clamp.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void quantize_blocks(
    const float* x, std::int8_t* out, std::size_t blocks, float scale, std::int32_t zero_point) {
  const __m512 s = _mm512_set1_ps(scale);
  // The largest float below 0.5. Adding 0.5 itself to 0.49999997 would round up to 1.0 and
  // quantise to 1 instead of 0.
  const __m512 below_half = _mm512_set1_ps(0.49999997f);
  const __m512 limit = _mm512_set1_ps(1024.0f);
  const __m512 neg_limit = _mm512_set1_ps(-1024.0f);
  const __m512i z = _mm512_set1_epi32(zero_point);
  const __m512i lo = _mm512_set1_epi32(-128);
  const __m512i hi = _mm512_set1_epi32(127);
  for (std::size_t b = 0; b < blocks; ++b) {
    __m512 t = _mm512_div_ps(_mm512_loadu_ps(x + 16 * b), s);
    t = _mm512_add_ps(t, with_sign_of(below_half, t));
    t = _mm512_roundscale_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // A NaN is the only value not ordered with itself, so its lane becomes 0. Without this step
    // the max below would return its second operand, −1024, and a NaN would end up as −128.
    t = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), t);
    t = _mm512_min_ps(_mm512_max_ps(t, neg_limit), limit);
    __m512i q = _mm512_add_epi32(_mm512_cvttps_epi32(t), z);
    q = _mm512_min_epi32(_mm512_max_epi32(q, lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm512_cvtsepi32_epi8(q));
  }
}

// The fused step eight values at a time with the scalar rule, bit for bit.
SR_AVX2 void relu_quantize_blocks_avx2(float* x, const float* residual, std::int8_t* out,
                                       std::size_t blocks, float scale, std::int32_t zero_point) {
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256 v = _mm256_loadu_ps(x + 8 * b);
    if (residual) v = _mm256_add_ps(v, _mm256_loadu_ps(residual + 8 * b));
    v = _mm256_max_ps(v, zero);  // a NaN in v gives the second operand, 0
    _mm256_storeu_ps(x + 8 * b, v);
    store_8_bytes(out + 8 * b, quantize_avx2(v, scale, zero_point));
  }
}

// Reads 8 · `blocks` floats and writes as many bytes; the values after the last whole block are
// left to the caller.
SR_AVX2 void quantize_blocks_avx2(const float* x, std::int8_t* out, std::size_t blocks, float scale,
                                  std::int32_t zero_point) {
  for (std::size_t b = 0; b < blocks; ++b) {
    store_8_bytes(out + 8 * b, quantize_avx2(_mm256_loadu_ps(x + 8 * b), scale, zero_point));
  }
}

// QDQ of `blocks` eight-value blocks from `x` into `out` (which may be `x`).
SR_AVX2 void fake_quantize_blocks_avx2(const float* x, float* out, std::size_t blocks, float scale,
                                       std::int32_t zero_point) {
  for (std::size_t b = 0; b < blocks; ++b) {
    _mm256_storeu_ps(out + 8 * b, qdq_avx2(_mm256_loadu_ps(x + 8 * b), scale, zero_point));
  }
}

// The comparison is false for a NaN, so it becomes 0 just as in the vector kernels, and the tail
// of a tensor follows the same rule as its blocks.
float relu0(float v) { return v > 0.0f ? v : 0.0f; }

// Works in place only, which is why `fake_quantize_into` copies its input to the output before
// calling it.
__attribute__((target("avx512f"))) void fake_quantize_blocks(float* x, std::size_t blocks,
                                                             float scale, std::int32_t zero_point) {
  for (std::size_t b = 0; b < blocks; ++b) {
    _mm512_storeu_ps(x + 16 * b, qdq_avx512(_mm512_loadu_ps(x + 16 * b), scale, zero_point));
  }
}

}  // namespace

// The sizes are set first because `tensor_len` reads them. Values already in the tensor are not
// cleared, so callers must overwrite the whole of it.
void resize_tensor4(Tensor4& t, std::size_t n, std::size_t c, std::size_t h, std::size_t w) {
  t.n = n;
  t.c = c;
  t.h = h;
  t.w = w;
  t.data.resize(tensor_len(t));
}

// Hands out a different number on each call, from any thread, starting at 1. Relaxed order is
// enough because only uniqueness matters; no other data is published through the counter.
std::uint64_t next_conv_weights_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A scale of zero or nearly so would make the division blow up, so it counts as 1. Applying this
// twice changes nothing, which lets callers pass on a scale that has already been through it.
float effective_scale(float scale) { return std::fabs(scale) < 1e-12f ? 1.0f : scale; }

std::int8_t quantize_value(float x, float s, std::int32_t z) {
  const float v = x / s;
  float r = std::trunc(v + std::copysign(0.49999997f, v));
  // Has to come before the clamps, since std::clamp passes a NaN through and converting one to an
  // integer is undefined.
  if (std::isnan(r)) r = 0.0f;
  r = std::clamp(r, -1024.0f, 1024.0f) + static_cast<float>(z);
  return static_cast<std::int8_t>(std::clamp(r, -128.0f, 127.0f));
}

float qdq(float x, ActQuant q) {
  const float s = effective_scale(q.scale);
  return static_cast<float>(quantize_value(x, s, q.zero_point) - q.zero_point) * s;
}

namespace {

// out = QDQ(in); out may be in itself, else it holds at least in.size() values.
void fake_quantize_into(std::span<const float> in, float* out, float scale,
                        std::int8_t zero_point) {
  const ActQuant q{scale, zero_point};
  const float s = effective_scale(scale);
  std::size_t i = 0;
  if (has_avx512_fbwvl()) {
    if (out != in.data()) std::copy(in.begin(), in.end(), out);
    // Whole blocks only: of 35 values, 32 go through the kernel and 3 through the loop below,
    // which reads them from `out` because they were copied there.
    i = in.size() / 16 * 16;
    fake_quantize_blocks(out, i / 16, s, zero_point);
    for (; i < in.size(); ++i) out[i] = qdq(out[i], q);
    return;
  }
  // This kernel reads `in` and writes `out` directly, so no copy is needed, and the tail loop
  // below reads from `in`.
  if (has_avx2_fma()) {
    i = in.size() / 8 * 8;
    fake_quantize_blocks_avx2(in.data(), out, i / 8, s, zero_point);
  }
  for (; i < in.size(); ++i) out[i] = qdq(in[i], q);
}

// The float path's quantise-dequantised input, kept per thread.
struct QdqInputScratch {
  Tensor4 input;
};

}  // namespace

void fake_quantize_slice(std::span<float> values, float scale, std::int8_t zero_point) {
  fake_quantize_into(values, values.data(), scale, zero_point);
}

// Splits the weights into equal runs, one per output channel, and multiplies each run by its
// channel's scale: 18 weights for 2 channels make two runs of 9. A channel without a scale of its
// own uses 1.0.
void dequantize_weights_per_channel(std::span<const std::int8_t> weights_i8,
                                    std::span<const float> weight_scales, std::size_t c_out,
                                    std::vector<float>& out) {
  out.resize(weights_i8.size());
  if (weights_i8.size() < c_out) return;
  // The max avoids dividing by zero when there are no output channels; the loop then has nothing
  // to do.
  const std::size_t chunk = weights_i8.size() / std::max<std::size_t>(c_out, 1);
  for (std::size_t o = 0; o < c_out; ++o) {
    const float s = o < weight_scales.size() ? weight_scales[o] : 1.0f;
    for (std::size_t j = 0; j < chunk; ++j) {
      out[o * chunk + j] = static_cast<float>(weights_i8[o * chunk + j]) * s;
    }
  }
}

// Prepares what the int8 path reads. The results are computed from the weights, weight scales,
// bias and input quantisation as they are now, so it must run again whenever one of them changes.
void pack_conv_weights(ConvLayer& layer) {
  const std::size_t k = saturating_mul(layer.c_in, saturating_mul(layer.kernel, layer.kernel));
  std::size_t padded;
  // `k` may already be saturated, and adding 15 would then wrap to a small number.
  if (__builtin_add_overflow(k, std::size_t{15}, &padded)) {
    padded = std::numeric_limits<std::size_t>::max();
  }
  // Rounds the row up to a multiple of 16: 3 channels of 3 × 3 give k = 27 and a row of 32, while
  // k = 288 stays 288.
  layer.row_len16 = padded / 16 * 16;
  // Must come before the copies below, which read `k` weights for each output channel without
  // further checks.
  check(layer.weights_i8.size() >= saturating_mul(layer.c_out, k),
        "pack_conv_weights: fewer int8 weights than the layer's sizes");
  // The zeros filling each row up to its padded length add nothing to a dot product, so a kernel
  // can read whole blocks of 16.
  layer.packed_rows.assign(layer.c_out * layer.row_len16, 0);
  layer.row_sums.assign(layer.c_out, 0);
  for (std::size_t o = 0; o < layer.c_out; ++o) {
    const std::int8_t* src = layer.weights_i8.data() + o * k;
    std::copy(src, src + k, layer.packed_rows.begin() + o * layer.row_len16);
    std::int32_t sum = 0;
    for (std::size_t j = 0; j < k; ++j) sum += src[j];
    layer.row_sums[o] = sum;
  }
  pack_direct_weights(layer);
  // Cleared before the early return so that a layer repacked without an input quantisation keeps
  // no stale values; empty `out_scales` is also what makes `conv2d_try_i8` decline.
  layer.out_scales.clear();
  layer.folded_bias.clear();
  if (!layer.in_quant) return;
  const float s = effective_scale(layer.in_quant->scale);
  const float z = static_cast<float>(layer.in_quant->zero_point);
  // A channel without its own weight scale counts as 1.0, so its factor is s itself.
  layer.out_scales.resize(layer.c_out);
  layer.folded_bias.resize(layer.c_out);
  for (std::size_t o = 0; o < layer.c_out; ++o) {
    const float ws = o < layer.weight_scales.size() ? layer.weight_scales[o] : 1.0f;
    layer.out_scales[o] = ws * s;
    const float m = layer.out_scales[o];
    const float b = o < layer.bias.size() ? layer.bias[o] : 0.0f;
    // An input byte q stands for s · (q − z), so the sum over a row is m · Σ(w · q) − m · z · Σw.
    // The second part does not depend on the input and is folded into the bias here: with m =
    // 0.25, z = −10, a row sum of 4 and bias 1 it becomes 1 + 10 = 11.
    layer.folded_bias[o] = b - (m * z) * static_cast<float>(layer.row_sums[o]);
  }
}

std::pair<std::size_t, std::size_t> conv_output_size(const ConvLayer& layer, std::size_t h,
                                                     std::size_t w) {
  const std::size_t stride = std::max<std::size_t>(layer.stride, 1);
  // The sizes are unsigned, so without this check the subtraction below would wrap to a huge
  // output size.
  check(h + 2 * layer.pad >= layer.kernel && w + 2 * layer.pad >= layer.kernel,
        "convolution input smaller than its kernel");
  // For 80 × 200 with kernel 3, stride 2 and padding 1: (82 − 3) / 2 + 1 = 40 rows and (202 − 3) /
  // 2 + 1 = 100 columns.
  return {(h + 2 * layer.pad - layer.kernel) / stride + 1,
          (w + 2 * layer.pad - layer.kernel) / stride + 1};
}

// Returns false, with nothing written, when the processor lacks the instructions. After true, `x`
// already holds the sum and its ReLU, so the caller must not run the step again or the residual
// would be added twice.
bool relu_quantize_avx512(std::span<float> x, std::optional<std::span<const float>> residual,
                          std::span<std::int8_t> out, float scale, std::int8_t zero_point) {
  if (!has_avx512_fbwvl()) return false;
  // Covers only as many values as the shortest span holds; the caller can rely on the whole of `x`
  // being done only if the others are at least as long.
  std::size_t n = std::min(x.size(), out.size());
  if (residual) n = std::min(n, residual->size());
  const float s = effective_scale(scale);
  const float* r = residual ? residual->data() : nullptr;
  const std::size_t blocks = n / 16;
  relu_quantize_blocks(x.data(), r, out.data(), blocks, s, zero_point);
  for (std::size_t i = blocks * 16; i < n; ++i) {
    const float v = relu0(r ? x[i] + r[i] : x[i]);
    x[i] = v;
    out[i] = quantize_value(v, s, zero_point);
  }
  return true;
}

void relu_quantize_into(std::span<float> x, std::optional<std::span<const float>> residual,
                        ActQuant quant, ActivationScratch& scratch) {
  if (residual) check(residual->size() >= x.size(), "residual shorter than its tensor");
  scratch.grow(x.size());
  // Exactly as long as `x`, so the shortest-span rule in `relu_quantize_avx512` still covers every
  // value.
  std::span<std::int8_t> out(scratch.bytes.data(), x.size());
  const float s = effective_scale(quant.scale);
  if (!relu_quantize_avx512(x, residual, out, s, quant.zero_point)) {
    const float* r = residual ? residual->data() : nullptr;
    std::size_t i = 0;
    if (has_avx2_fma()) {
      i = x.size() / 8 * 8;
      relu_quantize_blocks_avx2(x.data(), r, out.data(), i / 8, s, quant.zero_point);
    }
    for (; i < x.size(); ++i) {
      const float v = relu0(r ? x[i] + r[i] : x[i]);
      x[i] = v;
      out[i] = quantize_value(v, s, quant.zero_point);
    }
  }
  // Records the scale as given, not the effective one, because `quantize_layer_input` compares it
  // with the layer's unadjusted scale.
  scratch.mark = {true, quant.scale, quant.zero_point, x.size()};
}

// Fills the scratch with the input's bytes, or keeps those there when the mark fits. Only scale,
// zero point and length are compared, not the values, so a marked scratch must be followed by the
// very tensor it was made from.
void quantize_layer_input(const ConvLayer& layer, std::span<const float> input,
                          ActivationScratch& scratch) {
  const float s = layer.in_quant ? layer.in_quant->scale : 1.0f;
  const std::int8_t z = layer.in_quant ? layer.in_quant->zero_point : 0;
  scratch.grow(input.size());
  const QuantizedInputMark mark = scratch.mark;
  // The mark is good for one use. Left valid, it could match a later input of the same length and
  // quantisation and hand it the bytes of an earlier one.
  scratch.mark.valid = false;
  // Scales are compared by their bits, so only an identical float matches; 0.0 and −0.0 count as
  // different.
  if (mark.valid && std::bit_cast<std::uint32_t>(mark.scale) == std::bit_cast<std::uint32_t>(s) &&
      mark.zero_point == z && mark.len == input.size()) {
    return;
  }
  const float es = effective_scale(s);
  std::size_t i = 0;
  if (has_avx512_fbwvl()) {
    quantize_blocks(input.data(), scratch.bytes.data(), input.size() / 16, es, z);
    i = input.size() / 16 * 16;
  } else if (has_avx2_fma()) {
    quantize_blocks_avx2(input.data(), scratch.bytes.data(), input.size() / 8, es, z);
    i = input.size() / 8 * 8;
  }
  for (; i < input.size(); ++i) scratch.bytes[i] = quantize_value(input[i], es, z);
}

// Returns false when the layer was not packed, has no input quantisation or int8 convolution is
// switched off, and the caller then takes a float path.
bool conv2d_try_i8(const ConvLayer& layer, const Tensor4& input, Tensor4& output, bool relu) {
  if (layer.packed_rows.empty() || layer.out_scales.empty() || input.n < 1 || !i8_conv_enabled()) {
    return false;
  }
  const std::size_t len = tensor_len(input);
  check(input.data.size() >= len, "conv2d: input shorter than its sizes");
  auto scratch = borrow_activation_scratch();
  quantize_layer_input(layer, std::span<const float>(input.data.data(), len), *scratch);
  return conv2d_i8_dispatch(layer, input.n, input.h, input.w,
                            std::span<const std::int8_t>(scratch->bytes.data(), len), output, relu,
                            I8Epilogue{});
}

namespace {

// The float convolution with the layer's float weights, or its dequantised ones.
void conv2d_float_weights(const ConvLayer& layer, const Tensor4& x, Tensor4& output, std::size_t ho,
                          std::size_t wo, bool relu) {
  // Float weights win when the layer has both kinds. Otherwise the int8 ones are dequantised
  // afresh on each call into a reused buffer, so nothing has to be invalidated when they change.
  if (!layer.weights.empty()) {
    conv2d_f32(layer, x, layer.weights, output, ho, wo, relu);
    return;
  }
  auto scratch = ThreadScratch<DequantScratch>::borrow("dequantised-weights buffer borrowed twice");
  dequantize_weights_per_channel(layer.weights_i8, layer.weight_scales, layer.c_out,
                                 scratch->weights);
  conv2d_f32(layer, x, scratch->weights, output, ho, wo, relu);
}

// The Winograd convolution on the layer's float or dequantised weights; it quantise-
// dequantises the input (when the layer says how) as it copies it, in place of a pass of its
// own.
bool winograd_float_weights(const ConvLayer& layer, const Tensor4& input, Tensor4& output,
                            bool relu) {
  // Asked first, so that weights are not dequantised for a shape the transform would turn down.
  if (!winograd_serves(layer, input)) return false;
  if (!layer.weights.empty()) {
    return conv3x3_winograd(layer, input, layer.weights, output, relu, layer.in_quant);
  }
  auto scratch = ThreadScratch<DequantScratch>::borrow("dequantised-weights buffer borrowed twice");
  dequantize_weights_per_channel(layer.weights_i8, layer.weight_scales, layer.c_out,
                                 scratch->weights);
  return conv3x3_winograd(layer, input, scratch->weights, output, relu, layer.in_quant);
}

}  // namespace

// `output` must not be the same tensor as `input`: it is resized before any path reads the input.
// Each path that returns true has filled the output completely, so the order here is one of
// preference.
void conv2d_forward(const ConvLayer& layer, const Tensor4& input, Tensor4& output, bool relu) {
  check(input.c == layer.c_in, "conv2d: input channels differ from the layer's");
  const auto [ho, wo] = conv_output_size(layer, input.h, input.w);
  resize_tensor4(output, input.n, layer.c_out, ho, wo);
  if (conv2d_try_i8(layer, input, output, relu)) return;
  if (winograd_float_weights(layer, input, output, relu)) return;
  // Without an input quantisation the floats are used as they are, with no copy.
  if (!layer.in_quant) {
    conv2d_float_weights(layer, input, output, ho, wo, relu);
    return;
  }
  // The quantise-dequantised input goes to a per-thread tensor, written in one pass.
  auto scratch =
      ThreadScratch<QdqInputScratch>::borrow("quantise-dequantised input borrowed twice");
  Tensor4& x = scratch->input;
  resize_tensor4(x, input.n, input.c, input.h, input.w);
  const std::size_t len = tensor_len(input);
  check(input.data.size() >= len, "conv2d: input shorter than its sizes");
  fake_quantize_into(std::span<const float>(input.data.data(), len), x.data.data(),
                     layer.in_quant->scale, layer.in_quant->zero_point);
  conv2d_float_weights(layer, x, output, ho, wo, relu);
}

// Adds the residual and applies ReLU in place. With `quant` it also leaves the quantised bytes and
// their mark in the activation scratch, ready for a following layer with the same input
// quantisation.
void residual_add_relu(Tensor4& x, const Tensor4& residual, std::optional<ActQuant> quant) {
  const std::size_t len = std::min(tensor_len(x), x.data.size());
  std::span<float> xs(x.data.data(), len);
  if (!quant) {
    // Here a shorter residual only limits how many values are changed, and the rest of `x` gets no
    // ReLU either; with `quant` the check below stops the process instead.
    const std::size_t n = std::min(len, residual.data.size());
    for (std::size_t i = 0; i < n; ++i) xs[i] = relu0(xs[i] + residual.data[i]);
    return;
  }
  check(residual.data.size() >= len, "residual_add_relu: residual shorter than x");
  auto scratch = borrow_activation_scratch();
  relu_quantize_into(xs, std::span<const float>(residual.data.data(), len), *quant, *scratch);
}

}  // namespace sentarill::kernels

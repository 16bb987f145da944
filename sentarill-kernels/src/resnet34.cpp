/*
 * Turns mel filterbank frames into an embedding: a stem convolution and residual stages, then a
 * mean and a deviation per row over the frames, then a linear head less a mean vector. The trunk
 * comes from the compiled graph or from the code here, and both feed the same pooling and head.
 * Each activation step is told the input quantisation of the convolution that runs next, so it can
 * leave 8-bit values in the per-thread scratch; this ties it to the block order. The vector paths
 * repeat the scalar order of float operations, so they have to change together.
 */
#include "sentarill/kernels/resnet34.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "check.h"
#include "qdq_avx2.h"
#include "qdq_avx512.h"
#include "quantized_input.h"
#include "sentarill/kernels/conv_i8.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/resnet_graph.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

// The fused identity block's 8-bit intermediate and its second convolution's output.
struct FusedBuffers {
  // Grows but never shrinks, so it can be longer than the current block needs; users take a span
  // of exactly mid_len bytes.
  std::vector<std::int8_t> mid;
  Tensor4 out;
};

// Work tensors of a trunk pass, reused from block to block and kept per thread between
// passes (y holds the running activation).
struct TrunkTensors {
  // t1 and t2 take the outputs of conv1 and conv2, r that of the shortcut. general_block swaps y
  // with t2, so a reference to y stays good while the storage behind it changes from block to
  // block.
  Tensor4 y, t1, t2, r;
};

// Empty when the stage has no blocks or its first convolution has no input quantisation; the
// activation before it is then not quantised ahead of time.
std::optional<ActQuant> first_in_quant(const std::vector<ResidualBlock>& stage) {
  if (stage.empty()) return std::nullopt;
  return stage.front().conv1.in_quant;
}

// The length comes from the shape and not from data.size(), so a buffer longer than its shape
// keeps its tail out of the activation.
std::span<float> values_of(Tensor4& t) { return {t.data.data(), t.n * t.c * t.h * t.w}; }

// ReLU of y and, when the layer reads a quantised input, its quantisation into this thread's
// integer input with the mark set.
void relu_quantize_activation(Tensor4& y, const ConvLayer* layer) {
  const std::span<float> v = values_of(y);
  if (layer && layer->in_quant) {
    auto scratch = borrow_activation_scratch();
    relu_quantize_into(v, std::nullopt, *layer->in_quant, *scratch);
    return;
  }
  for (float& x : v) {
    // A comparison with NaN is false, so NaN passes through, and so does -0.0.
    if (x < 0.0f) x = 0.0f;
  }
}

bool fusable(const ResidualBlock& block, std::size_t n) {
  const ConvLayer& c1 = block.conv1;
  const ConvLayer& c2 = block.conv2;
  // Without a shortcut the residual is y itself, and a 3x3 kernel with stride 1 and pad 1 keeps
  // height and width, so the sum lines up. conv2 needs an input quantisation because conv1 writes
  // its output in that form. The epilogue takes the stored scale as it is, so a scale below 1e-12
  // goes to the general path; a NaN scale fails the comparison and goes there too.
  return i8_conv_enabled() && !block.shortcut && c1.kernel == 3 && c1.stride == 1 && c1.pad == 1 &&
         !c1.packed_rows.empty() && !c1.out_scales.empty() && !c2.packed_rows.empty() &&
         c2.in_quant && std::fabs(c2.in_quant->scale) >= 1e-12f && n >= 1;
}

// conv1 with its output quantised for conv2 in its output step, conv2, then the residual.
// False when a convolution declines; y is then unchanged.
bool fused_identity_block(const ResidualBlock& block, Tensor4& y, std::optional<ActQuant> next) {
  const ConvLayer& c1 = block.conv1;
  const ConvLayer& c2 = block.conv2;
  auto fused = ThreadScratch<FusedBuffers>::borrow("fused block buffers borrowed twice");
  const auto [ho, wo] = conv_output_size(c1, y.h, y.w);
  const std::size_t mid_len = y.n * c1.c_out * ho * wo;
  if (fused->mid.size() < mid_len) fused->mid.resize(mid_len);
  {
    // The braces end this borrow once conv1 has read the bytes. The buffer is one per thread and
    // may not be borrowed twice, and the activation at the end of the block may need it for the
    // next layer's input.
    auto scratch = borrow_activation_scratch();
    const std::size_t len = y.n * y.c * y.h * y.w;
    // This spends the mark whether or not conv1 then runs. If the block is declined, the general
    // path has to start from the floats in y, which is why y must stay unchanged until the last
    // step.
    quantize_layer_input(c1, std::span<const float>(y.data.data(), len), *scratch);
    Tensor4 no_output;
    // conv1's result goes to mid as bytes in conv2's input quantisation, so no float tensor is
    // filled and no_output only takes the parameter's place.
    const I8Epilogue epilogue{true, std::span<std::int8_t>(fused->mid.data(), mid_len),
                              c2.in_quant->scale, static_cast<float>(c2.in_quant->zero_point)};
    if (!conv2d_i8_dispatch(c1, y.n, y.h, y.w,
                            std::span<const std::int8_t>(scratch->bytes.data(), len), no_output,
                            true, epilogue)) {
      return false;
    }
  }
  // mid_len was computed from conv1's output channels, so the last test makes sure that conv2
  // reads exactly the bytes conv1 wrote. conv2's out_scales are tested here because fusable does
  // not look at them.
  if (c2.packed_rows.empty() || c2.out_scales.empty() || y.n < 1 || !i8_conv_enabled() ||
      y.n * c2.c_in * ho * wo != mid_len) {
    return false;
  }
  const auto [ho2, wo2] = conv_output_size(c2, ho, wo);
  resize_tensor4(fused->out, y.n, c2.c_out, ho2, wo2);
  if (!conv2d_i8_dispatch(c2, y.n, ho, wo, std::span<const std::int8_t>(fused->mid.data(), mid_len),
                          fused->out, false, I8Epilogue{})) {
    return false;
  }
  // y is both the residual and the destination, so this has to come after the last point that can
  // decline. general_block passes the operands the other way round, which does not change a float
  // sum.
  residual_add_relu(y, fused->out, next);
  return true;
}

void general_block(const ResidualBlock& block, Tensor4& y, std::optional<ActQuant> next,
                   TrunkTensors& t) {
  // y must survive both convolutions, since it is read again afterwards, by the shortcut or
  // directly as the residual. That is why the results go to t1 and t2 and not back into y.
  conv2d_forward(block.conv1, y, t.t1, true);
  conv2d_forward(block.conv2, t.t1, t.t2, false);
  if (block.shortcut) {
    conv2d_forward(*block.shortcut, y, t.r, false);
    residual_add_relu(t.t2, t.r, next);
  } else {
    residual_add_relu(t.t2, y, next);
  }
  // Exchanges the buffers without copying; the old activation becomes the next block's t2 storage.
  std::swap(y, t.t2);
}

void residual_stage_forward(const std::vector<ResidualBlock>& blocks, Tensor4& y,
                            std::optional<ActQuant> hand_over, TrunkTensors& t) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The activation that ends block i prepares the input of block i + 1. In a stage of three
    // blocks, blocks 0 and 1 get the quantisation of blocks 1 and 2, and block 2 gets hand_over,
    // which belongs to the next stage.
    const std::optional<ActQuant> next =
        i + 1 < blocks.size() ? blocks[i + 1].conv1.in_quant : hand_over;
    if (fusable(blocks[i], y.n) && fused_identity_block(blocks[i], y, next)) continue;
    general_block(blocks[i], y, next, t);
  }
}

// Adds strictly from left to right, because float addition is not associative and the vector code
// adds in this order too. The start value matters for signed zeros: from -0.0 a row of -0.0 sums
// to -0.0, from 0.0 it sums to 0.0.
float sum_in_order(const float* v, std::size_t n, std::size_t stride, float start) {
  float s = start;
  for (std::size_t i = 0; i < n; ++i) s += v[i * stride];
  return s;
}

bool has_avx512f() { return cpu_features().avx512f; }

// Lets single functions use AVX-512F whatever the file's build flags are. Such a function may only
// be called after has_avx512f() returned true, or the processor meets instructions it does not
// have.
#define SR_AVX512F __attribute__((target("avx512f")))

// Sixteen rows of n frames (row r at r·n) from `v`: frame t of every row.
SR_AVX512F inline __m512 frame_of_rows(const float* v, __m512i rows, std::size_t t) {
  // The scale of 4 is the size of a float in bytes. With n = 200 and t = 3, lane 2 has index 400
  // and reads v[403], which is frame 3 of row 2.
  return _mm512_i32gather_ps(rows, v + t, 4);
}

// stats_pool_quantized for rows [0, blocks·16), sixteen rows at a time, each row with the
// scalar code's operations in its order.
SR_AVX512F void stats_pool_quantized_blocks(const float* v, std::size_t n, std::size_t blocks,
                                            const PoolQuant& quant, float np, float eps,
                                            float* means, float* devs) {
  const float nf = static_cast<float>(n);
  const float cs = effective_scale(quant.centred.scale);
  const float vs = effective_scale(quant.variance.scale);
  const float us = effective_scale(quant.unbiased.scale);
  // Row offsets 0, n, 2n up to 15n, the same for each block because base moves on by 16 rows. They
  // are 32-bit, so the caller has to bound n first.
  const __m512i lanes =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(static_cast<std::int32_t>(n)));
  const __m512 vnf = _mm512_set1_ps(nf);
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* base = v + b * 16 * n;
    __m512 sum = _mm512_set1_ps(-0.0f);
    for (std::size_t t = 0; t < n; ++t) sum = _mm512_add_ps(sum, frame_of_rows(base, lanes, t));
    // A division, as in the scalar loop of stats_pool_quantized. Multiplying by a reciprocal, as
    // stats_pool does, can round differently.
    const __m512 mean = _mm512_div_ps(sum, vnf);
    __m512 acc = _mm512_setzero_ps();
    for (std::size_t t = 0; t < n; ++t) {
      const __m512 c = qdq_avx512(_mm512_sub_ps(frame_of_rows(base, lanes, t), mean), cs,
                                  quant.centred.zero_point);
      // Product and sum are written as two operations to mirror the scalar acc += c * c; an
      // explicit fused multiply-add rounds once and can change the last bit.
      acc = _mm512_add_ps(acc, _mm512_mul_ps(c, c));
    }
    const __m512 var = qdq_avx512(_mm512_div_ps(acc, vnf), vs, quant.variance.zero_point);
    // np == 1 would divide by zero, so the quantised zero is used instead. Otherwise var is
    // multiplied by np before the division by np - 1, in the scalar code's order, since the two
    // roundings do not commute.
    const __m512 u = np == 1.0f ? qdq_avx512(_mm512_setzero_ps(), us, quant.unbiased.zero_point)
                                : qdq_avx512(_mm512_div_ps(_mm512_mul_ps(var, _mm512_set1_ps(np)),
                                                           _mm512_set1_ps(np - 1.0f)),
                                             us, quant.unbiased.zero_point);
    _mm512_storeu_ps(means + 16 * b, mean);
    _mm512_storeu_ps(devs + 16 * b, _mm512_sqrt_ps(_mm512_add_ps(u, _mm512_set1_ps(eps))));
  }
}

// The same eight rows at a time.
SR_AVX2 void stats_pool_quantized_blocks_avx2(const float* v, std::size_t n, std::size_t blocks,
                                              const PoolQuant& quant, float np, float eps,
                                              float* means, float* devs) {
  const float nf = static_cast<float>(n);
  const float cs = effective_scale(quant.centred.scale);
  const float vs = effective_scale(quant.variance.scale);
  const float us = effective_scale(quant.unbiased.scale);
  // Offsets 0 to 7n for the gathers. Every later step has to match the scalar loop, which finishes
  // the rows left over after the last full block of eight.
  const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                           _mm256_set1_epi32(static_cast<std::int32_t>(n)));
  const __m256 vnf = _mm256_set1_ps(nf);
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* base = v + b * 8 * n;
    __m256 sum = _mm256_set1_ps(-0.0f);
    for (std::size_t t = 0; t < n; ++t) {
      sum = _mm256_add_ps(sum, _mm256_i32gather_ps(base + t, lanes, 4));
    }
    const __m256 mean = _mm256_div_ps(sum, vnf);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t t = 0; t < n; ++t) {
      const __m256 c = qdq_avx2(_mm256_sub_ps(_mm256_i32gather_ps(base + t, lanes, 4), mean), cs,
                                quant.centred.zero_point);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(c, c));
    }
    const __m256 var = qdq_avx2(_mm256_div_ps(acc, vnf), vs, quant.variance.zero_point);
    const __m256 u = np == 1.0f ? qdq_avx2(_mm256_setzero_ps(), us, quant.unbiased.zero_point)
                                : qdq_avx2(_mm256_div_ps(_mm256_mul_ps(var, _mm256_set1_ps(np)),
                                                         _mm256_set1_ps(np - 1.0f)),
                                           us, quant.unbiased.zero_point);
    _mm256_storeu_ps(means + 8 * b, mean);
    _mm256_storeu_ps(devs + 8 * b, _mm256_sqrt_ps(_mm256_add_ps(u, _mm256_set1_ps(eps))));
  }
}

// QDQ of [begin, end) of p in place.
void qdq_range(std::span<float> p, std::size_t begin, std::size_t end, ActQuant q) {
  fake_quantize_slice(p.subspan(begin, end - begin), q.scale, q.zero_point);
}

// Sixteen rows of sixteen floats into sixteen columns, in place.
SR_AVX512F inline void transpose16(__m512 r[16]) {
  // Works in four passes between r and t, so no pass overwrites what it still has to read. The
  // first interleaves neighbouring rows, the second joins pairs into groups of four rows, and the
  // last two move whole 128-bit lanes.
  __m512 t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 2; ++k) {
      const __m512d a = _mm512_castps_pd(t[4 * i + k]), b = _mm512_castps_pd(t[4 * i + k + 2]);
      r[4 * i + k] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
      r[4 * i + k + 2] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
    }
  }
  // r[4i + c] now holds, in each 128-bit lane L, column 4L + c' of rows 4i .. 4i + 3, where
  // c' = (c & 1) · 2 + (c >> 1) picks the element inside the lane.
  for (int i = 0; i < 2; ++i) {
    // 0x88 takes lanes 0 and 2 of both operands, 0xDD lanes 1 and 3. t[8i + c] then holds lanes 0
    // and 2 of rows 8i to 8i + 7, and t[8i + 4 + c] their lanes 1 and 3.
    for (int c = 0; c < 4; ++c) {
      t[8 * i + c] = _mm512_shuffle_f32x4(r[8 * i + c], r[8 * i + 4 + c], 0x88);
      t[8 * i + 4 + c] = _mm512_shuffle_f32x4(r[8 * i + c], r[8 * i + 4 + c], 0xDD);
    }
  }
  for (int c = 0; c < 4; ++c) {
    for (int h = 0; h < 2; ++h) {
      const __m512 lo = _mm512_shuffle_f32x4(t[4 * h + c], t[8 + 4 * h + c], 0x88);
      const __m512 hi = _mm512_shuffle_f32x4(t[4 * h + c], t[8 + 4 * h + c], 0xDD);
      // Undoes the order left by the second pass, where c = 1 holds element 2 and c = 2 holds
      // element 1. For c = 1 and h = 1, e is 2, so lo is column 6 and hi is column 14.
      const int e = (c & 1) * 2 + (c >> 1);  // element inside each 128-bit lane
      r[e + 4 * h] = lo;
      r[e + 8 + 4 * h] = hi;
    }
  }
}

// embedding_head_forward's sums for sixteen rows from `weight` (rows `stride` apart), each
// summed from its bias in input order with a product and a sum per input.
SR_AVX512F void head_rows_avx512(const float* weight, const float* bias, const float* p,
                                 std::size_t len, std::size_t stride, float* g) {
  __m512 acc = _mm512_loadu_ps(bias);
  std::size_t j = 0;
  for (; j + 16 <= len; j += 16) {
    __m512 w[16];
    for (std::size_t r = 0; r < 16; ++r) w[r] = _mm512_loadu_ps(weight + r * stride + j);
    // After this w[m] holds the weights of input j + m for all sixteen rows, so one broadcast
    // input updates sixteen sums and each row still adds its inputs in order.
    transpose16(w);
    for (std::size_t m = 0; m < 16; ++m) {
      acc = _mm512_add_ps(acc, _mm512_mul_ps(w[m], _mm512_set1_ps(p[j + m])));
    }
  }
  // Inputs after the last full group of sixteen are added row by row on top of the vector sums. A
  // length of 5000 leaves j at 4992 and eight inputs for this loop. The aligned store needs the
  // 64-byte alignment.
  alignas(64) float rest[16];
  _mm512_store_ps(rest, acc);
  for (std::size_t r = 0; r < 16; ++r) {
    for (std::size_t k = j; k < len; ++k) rest[r] += weight[r * stride + k] * p[k];
    g[r] = rest[r];
  }
}

// Eight rows of eight floats into eight columns, in place.
SR_AVX2 inline void transpose8(__m256 r[8]) {
  __m256 t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  __m256 u[8];
  for (int i = 0; i < 2; ++i) {
    // 0x44 joins the lower pairs of both operands and 0xEE the upper pairs, within each 128-bit
    // lane. u[4i + c] then holds column c of rows 4i to 4i + 3 in its low lane and column c + 4 in
    // its high lane.
    u[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  for (int c = 0; c < 4; ++c) {
    // 0x20 joins the two low lanes into column c, 0x31 the two high lanes into column c + 4.
    r[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
    r[c + 4] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
  }
}

// head_rows_avx512 for eight rows.
SR_AVX2 void head_rows_avx2(const float* weight, const float* bias, const float* p, std::size_t len,
                            std::size_t stride, float* g) {
  __m256 acc = _mm256_loadu_ps(bias);
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
    __m256 w[8];
    for (std::size_t r = 0; r < 8; ++r) w[r] = _mm256_loadu_ps(weight + r * stride + j);
    transpose8(w);
    for (std::size_t m = 0; m < 8; ++m) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(w[m], _mm256_set1_ps(p[j + m])));
    }
  }
  // The same tail step as in head_rows_avx512, here for at most seven inputs; the aligned store
  // needs 32 bytes.
  alignas(32) float rest[8];
  _mm256_store_ps(rest, acc);
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t k = j; k < len; ++k) rest[r] += weight[r * stride + k] * p[k];
    g[r] = rest[r];
  }
}

}  // namespace

Tensor4 resnet_trunk_forward(const EmbeddingModel& model, const Tensor4& x) {
  auto t = ThreadScratch<TrunkTensors>::borrow("trunk buffers borrowed twice");
  Tensor4& y = t->y;
  const auto [ho, wo] = conv_output_size(model.stem, x.h, x.w);
  resize_tensor4(y, x.n, model.stem.c_out, ho, wo);
  conv2d_forward(model.stem, x, y, false);
  // The stem's activation already prepares the input of the first block's conv1. With an empty
  // first stage there is no such layer, and a plain ReLU is applied.
  relu_quantize_activation(y, model.stages[0].empty() ? nullptr : &model.stages[0].front().conv1);
  for (std::size_t s = 0; s < model.stages.size(); ++s) {
    // Nothing is handed over after the last stage, since no further convolution of the trunk reads
    // its output.
    const std::optional<ActQuant> hand_over =
        s + 1 < model.stages.size() ? first_in_quant(model.stages[s + 1]) : std::nullopt;
    residual_stage_forward(model.stages[s], y, hand_over, *t);
  }
  // y lives in the per-thread scratch and is overwritten by the next pass, so the caller gets a
  // copy of its own.
  Tensor4 out;
  resize_tensor4(out, y.n, y.c, y.h, y.w);
  std::copy_n(y.data.begin(), out.data.size(), out.data.begin());
  return out;
}

std::vector<float> stats_pool(const Tensor4& trunk, std::size_t b) {
  const std::size_t n = trunk.w, rows = trunk.c * trunk.h;
  const float inv = 1.0f / static_cast<float>(n);
  // Turns the mean square into the unbiased variance. The row {1, 3} has mean 2 and acc 2, so 2 ·
  // 0.5 · 2 = 2 and a deviation of about 1.414. For one frame the factor is 0, which avoids
  // dividing by zero and leaves sqrt(1e-7).
  const float f = n > 1 ? static_cast<float>(n) / static_cast<float>(n - 1) : 0.0f;
  // All means come first, then all deviations in the same row order; fake_quantize_pooled_stats
  // relies on this split.
  std::vector<float> out(2 * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* v = trunk.data.data() + (b * rows + r) * n;
    const float mean = sum_in_order(v, n, 1, 0.0f) * inv;
    float acc = 0.0f;
    for (std::size_t t = 0; t < n; ++t) acc += (v[t] - mean) * (v[t] - mean);
    out[r] = mean;
    out[rows + r] = std::sqrt(acc * inv * f + 1e-7f);
  }
  return out;
}

std::vector<float> stats_pool_quantized(const Tensor4& trunk, std::size_t b,
                                        const PoolQuant& quant) {
  const std::size_t n = trunk.w, rows = trunk.c * trunk.h;
  const float nf = static_cast<float>(n);
  const float nq = qdq(nf, quant.frames);
  // A frame count that quantises to 1 or less would make np - 1 zero or negative, so the true
  // count takes over. np is used only in the unbiasing factor; the mean and the variance divide by
  // the true count nf.
  const float np = nq > 1.0f ? nq : nf;
  const float eps = qdq(1e-7f, quant.epsilon);
  std::vector<float> out(2 * rows);
  std::size_t first = 0;
  // The gathers' indexes are 32-bit.
  if (has_avx512f() && 16 * n <= std::size_t{1} << 30) {
    // Only full blocks are vectorised: with 2570 rows, rows 0 to 2559 go through the blocks and
    // the scalar loop does the last ten. When neither vector path applies, first stays 0 and the
    // scalar loop does them all.
    first = rows / 16 * 16;
    stats_pool_quantized_blocks(trunk.data.data() + b * rows * n, n, rows / 16, quant, np, eps,
                                out.data(), out.data() + rows);
  } else if (cpu_level() >= CpuLevel::kAvx2 && 8 * n <= std::size_t{1} << 30) {
    first = rows / 8 * 8;
    stats_pool_quantized_blocks_avx2(trunk.data.data() + b * rows * n, n, rows / 8, quant, np, eps,
                                     out.data(), out.data() + rows);
  }
  for (std::size_t r = first; r < rows; ++r) {
    const float* v = trunk.data.data() + (b * rows + r) * n;
    // The -0.0 start and the division are what the vector blocks do, so a row gets the same mean
    // whichever path it takes.
    const float mean = sum_in_order(v, n, 1, -0.0f) / nf;
    float acc = 0.0f;
    for (std::size_t t = 0; t < n; ++t) {
      const float c = qdq(v[t] - mean, quant.centred);
      acc += c * c;
    }
    const float var = qdq(acc / nf, quant.variance);
    // A single frame gives n′ = 1: the factor is then 0, as in the float pooling.
    const float u =
        np == 1.0f ? qdq(0.0f, quant.unbiased) : qdq(var * np / (np - 1.0f), quant.unbiased);
    out[r] = mean;
    out[rows + r] = std::sqrt(u + eps);
  }
  return out;
}

void fake_quantize_pooled_stats(const EmbeddingModel& model, std::span<float> p) {
  // For 5120 values the means are [0, 2560) and the deviations [2560, 5120). gemm_quant then
  // covers the whole vector on top of the two halves' own rounding, so the order of the three
  // steps affects the result.
  const std::size_t half = p.size() / 2;
  if (model.means_quant && p.size() > 1) qdq_range(p, 0, half, *model.means_quant);
  if (model.stds_quant && !p.empty()) qdq_range(p, half, p.size(), *model.stds_quant);
  if (model.gemm_quant && !p.empty()) qdq_range(p, 0, p.size(), *model.gemm_quant);
}

std::vector<float> embedding_head_forward(const EmbeddingModel& model, std::span<const float> p) {
  constexpr std::size_t kIn = 5120;
  // A shorter p acts as if its missing inputs were zero, and inputs past 5120 are ignored. The
  // rows of the weight stay kIn apart in both cases.
  const std::size_t len = std::min(p.size(), kIn);
  std::vector<float> out(kEmbeddingSize);
  // Eight rows at a time, each summed in input order from its bias.
  constexpr std::size_t kRows = 8;
  std::size_t vector_rows = 0;
  // The vector kernels load whole tiles straight from the weight, so its full size is checked
  // before they are chosen.
  if (has_avx512f() && model.seg1_weight.size() >= kEmbeddingSize * kIn) {
    vector_rows = kEmbeddingSize / 16 * 16;
    for (std::size_t i0 = 0; i0 < vector_rows; i0 += 16) {
      head_rows_avx512(model.seg1_weight.data() + i0 * kIn, model.seg1_bias.data() + i0, p.data(),
                       len, kIn, out.data() + i0);
      for (std::size_t r = i0; r < i0 + 16; ++r) {
        // The quantisation applies to the raw head output, so it has to come before the mean
        // vector is subtracted.
        const float g = model.head_quant ? qdq(out[r], *model.head_quant) : out[r];
        out[r] = g - model.mean_vec[r];
      }
    }
  } else if (cpu_level() >= CpuLevel::kAvx2 && model.seg1_weight.size() >= kEmbeddingSize * kIn) {
    vector_rows = kEmbeddingSize / 8 * 8;
    for (std::size_t i0 = 0; i0 < vector_rows; i0 += 8) {
      head_rows_avx2(model.seg1_weight.data() + i0 * kIn, model.seg1_bias.data() + i0, p.data(),
                     len, kIn, out.data() + i0);
      for (std::size_t r = i0; r < i0 + 8; ++r) {
        const float g = model.head_quant ? qdq(out[r], *model.head_quant) : out[r];
        out[r] = g - model.mean_vec[r];
      }
    }
  }
  // Takes the rows the vector paths left, or all of them. It always handles eight at once, so
  // kEmbeddingSize minus vector_rows must be a multiple of eight, or the last group would run past
  // the end of out.
  for (std::size_t i0 = vector_rows; i0 < kEmbeddingSize; i0 += kRows) {
    float acc[kRows];
    const float* w[kRows];
    for (std::size_t r = 0; r < kRows; ++r) {
      acc[r] = model.seg1_bias[i0 + r];
      w[r] = model.seg1_weight.data() + (i0 + r) * kIn;
    }
    for (std::size_t j = 0; j < len; ++j) {
      for (std::size_t r = 0; r < kRows; ++r) acc[r] += w[r][j] * p[j];
    }
    for (std::size_t r = 0; r < kRows; ++r) {
      const float g = model.head_quant ? qdq(acc[r], *model.head_quant) : acc[r];
      out[i0 + r] = g - model.mean_vec[i0 + r];
    }
  }
  return out;
}

namespace {

std::vector<float> pool_and_head(const EmbeddingModel& model, const Tensor4& trunk, std::size_t b) {
  std::vector<float> p =
      model.pool_quant ? stats_pool_quantized(trunk, b, *model.pool_quant) : stats_pool(trunk, b);
  fake_quantize_pooled_stats(model, p);
  return embedding_head_forward(model, p);
}

void transpose_features(std::span<const float> values, std::size_t t, float* dst) {
  for (std::size_t f = 0; f < t; ++f) {
    // Goes from frame after frame to one row of t frames per mel bin, as the trunk expects with
    // its width as time. With t = 3, bin 1 of frame 2 lands at index 5.
    for (std::size_t m = 0; m < kMelBins; ++m) dst[m * t + f] = values[f * kMelBins + m];
  }
}

}  // namespace

KernelResult<std::vector<float>> embed_fbank_resnet34(const EmbeddingModel& model,
                                                      std::span<const float> values,
                                                      std::size_t t) {
  // Has to come first, because the shape error below divides by t.
  if (t == 0) return std::unexpected(KernelError::no_frames());
  // Dividing the size, rather than multiplying t by kMelBins, cannot overflow for a huge t.
  if (values.size() / kMelBins != t || values.size() % kMelBins != 0) {
    return std::unexpected(KernelError::fbank_shape(t, values.size() / t, kMelBins));
  }
  Tensor4 x;
  resize_tensor4(x, 1, 1, kMelBins, t);
  transpose_features(values, t, x.data.data());
  std::optional<Tensor4> trunk;
  // Shorter inputs do not go to the graph. trunk then stays empty, and the test below picks the
  // trunk code here or, for a graph_only model, an error.
  if (t >= 8) {
    auto graph = run_resnet_graph(model.model_path, x, t);
    if (!graph) return std::unexpected(graph.error());
    trunk = std::move(*graph);
  }
  if (!trunk) {
    if (model.graph_only) {
      return std::unexpected(KernelError::bad_model("compiled ResNet graph failed to run"));
    }
    trunk = resnet_trunk_forward(model, x);
  }
  return pool_and_head(model, *trunk, 0);
}

std::vector<std::vector<float>> embed_fbank_batch(const EmbeddingModel& model,
                                                  std::span<const std::vector<float>> features) {
  check(!model.graph_only, "embed_fbank_batch: the model runs only through the compiled graph");
  check(!features.empty() && !features[0].empty() && features[0].size() % kMelBins == 0,
        "embed_fbank_batch: empty or ill-shaped features");
  // The first chunk sets the frame count for the whole batch. One tensor has a single width, so
  // each chunk is checked against it before it is copied to its own slot of kMelBins * t values.
  const std::size_t t = features[0].size() / kMelBins;
  Tensor4 x;
  resize_tensor4(x, features.size(), 1, kMelBins, t);
  for (std::size_t b = 0; b < features.size(); ++b) {
    check(features[b].size() == t * kMelBins, "embed_fbank_batch: chunks of different lengths");
    transpose_features(features[b], t, x.data.data() + b * kMelBins * t);
  }
  const Tensor4 trunk = resnet_trunk_forward(model, x);
  std::vector<std::vector<float>> out;
  out.reserve(features.size());
  // The trunk runs once for the batch, while pooling and head run per chunk; the results keep the
  // order of the features.
  for (std::size_t b = 0; b < features.size(); ++b) out.push_back(pool_and_head(model, trunk, b));
  return out;
}

}  // namespace sentarill::kernels

#include "sentarill/kernels/lstm.h"

// GCC 12 warns on the undefined registers inside its own AVX-512 intrinsics (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>

#include "check.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/gemm.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

struct LstmBuffers {
  std::vector<float> projection;  // T·B × 4H
  std::vector<float> h;           // B × H
  std::vector<float> c;           // B × H
};

using LstmScratch = ThreadScratch<LstmBuffers>;

// Gate step of units j0..j1 of one sequence; g holds the 4H gate values of the step.
void gates_scalar(const float* g, float* h, float* c, float* out, std::size_t hidden,
                  std::size_t j0, std::size_t j1) {
  for (std::size_t j = j0; j < j1; ++j) {
    const float i = lstm_sigmoid(g[j]);
    const float o = lstm_sigmoid(g[hidden + j]);
    const float f = lstm_sigmoid(g[2 * hidden + j]);
    const float cand = std::tanh(g[3 * hidden + j]);
    c[j] = i * cand + f * c[j];
    h[j] = o * std::tanh(c[j]);
    out[j] = h[j];
  }
}

// exp with the argument clamped to ±87; Cody-Waite reduction and a degree-6 polynomial.
__attribute__((target("avx512f"))) __m512 exp512(__m512 x) {
  // Operand order keeps NaN: max/min return their second operand when either is NaN.
  x = _mm512_min_ps(_mm512_set1_ps(87.0f), _mm512_max_ps(_mm512_set1_ps(-87.0f), x));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

__attribute__((target("avx512f"))) __m512 sigmoid512(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 e =
      exp512(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_max_ps(_mm512_set1_ps(-40.0f), x)));
  const __m512 s = _mm512_div_ps(one, _mm512_add_ps(one, e));
  const __mmask16 big = _mm512_cmp_ps_mask(x, _mm512_set1_ps(40.0f), _CMP_GT_OQ);
  return _mm512_mask_blend_ps(big, s, one);
}

// Polynomial for |x| < 0.625, 1 − 2 / (exp(2|x|) + 1) with the sign of x above.
__attribute__((target("avx512f"))) __m512 tanh512(__m512 x) {
  const __m512 ax = _mm512_abs_ps(x);
  const __m512 z = _mm512_mul_ps(x, x);
  __m512 p = _mm512_set1_ps(-5.70498872745e-3f);
  p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(2.06390887954e-2f));
  p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(-5.37397155531e-2f));
  p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(1.33314422036e-1f));
  p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(-3.33332819422e-1f));
  const __m512 small = _mm512_fmadd_ps(_mm512_mul_ps(p, z), x, x);
  const __m512 e = exp512(_mm512_add_ps(ax, ax));
  const __m512 one = _mm512_set1_ps(1.0f);
  __m512 large = _mm512_sub_ps(one, _mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(e, one)));
  const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
  large = _mm512_mask_sub_ps(large, negative, _mm512_setzero_ps(), large);
  const __mmask16 is_small = _mm512_cmp_ps_mask(ax, _mm512_set1_ps(0.625f), _CMP_LT_OQ);
  return _mm512_mask_blend_ps(is_small, large, small);
}

// Units 0..16·⌊H/16⌋ sixteen at a time; returns the first unit left for the scalar code.
__attribute__((target("avx512f"))) std::size_t gates_avx512(const float* g, float* h, float* c,
                                                            float* out, std::size_t hidden) {
  std::size_t j = 0;
  for (; j + 16 <= hidden; j += 16) {
    const __m512 i = sigmoid512(_mm512_loadu_ps(g + j));
    const __m512 o = sigmoid512(_mm512_loadu_ps(g + hidden + j));
    const __m512 f = sigmoid512(_mm512_loadu_ps(g + 2 * hidden + j));
    const __m512 cand = tanh512(_mm512_loadu_ps(g + 3 * hidden + j));
    const __m512 cn =
        _mm512_add_ps(_mm512_mul_ps(i, cand), _mm512_mul_ps(f, _mm512_loadu_ps(c + j)));
    const __m512 hn = _mm512_mul_ps(o, tanh512(cn));
    _mm512_storeu_ps(c + j, cn);
    _mm512_storeu_ps(h + j, hn);
    _mm512_storeu_ps(out + j, hn);
  }
  return j;
}

}  // namespace

float lstm_sigmoid(float x) {
  if (x > 40.0f) return 1.0f;
  return 1.0f / (1.0f + std::exp(-std::max(x, -40.0f)));
}

void lstm_direction_forward(const BiLstmLayer& layer, std::span<const float> x, std::size_t t,
                            std::size_t b, std::size_t direction, bool reverse,
                            std::span<float> out) {
  const std::size_t hid = layer.hidden, in = layer.input, g4 = 4 * hid;
  check(direction < 2, "lstm: direction must be 0 or 1");
  check(layer.input_weights.size() >= 2 * in * g4 &&
            layer.recurrent_weights.size() >= 2 * hid * g4 && layer.bias.size() >= 2 * g4,
        "lstm: layer weights do not match its sizes");
  check(x.size() >= t * b * in, "lstm: input shorter than T×B×I");
  check(out.size() >= t * b * 2 * hid, "lstm: output shorter than T×B×2H");
  const std::span<const float> wx(layer.input_weights.data() + direction * in * g4, in * g4);
  const std::span<const float> rh(layer.recurrent_weights.data() + direction * hid * g4, hid * g4);
  const std::span<const float> bias(layer.bias.data() + direction * g4, g4);

  auto scratch = LstmScratch::borrow("lstm scratch re-entered");
  if (scratch->projection.size() < t * b * g4) scratch->projection.resize(t * b * g4);
  linear_sgemm(x.first(t * b * in), wx, bias,
               std::span<float>(scratch->projection).first(t * b * g4), t * b, g4, in);
  scratch->h.assign(b * hid, 0.0f);
  scratch->c.assign(b * hid, 0.0f);
  const bool vector = cpu_features().avx512f;
  for (std::size_t s = 0; s < t; ++s) {
    const std::size_t step = reverse ? t - 1 - s : s;
    const std::span<float> g(scratch->projection.data() + step * b * g4, b * g4);
    gemm_accumulate(scratch->h, rh, g, b, g4, hid);
    for (std::size_t seq = 0; seq < b; ++seq) {
      const float* gs = g.data() + seq * g4;
      float* hs = scratch->h.data() + seq * hid;
      float* cs = scratch->c.data() + seq * hid;
      float* os = out.data() + (step * b + seq) * 2 * hid + direction * hid;
      const std::size_t done = vector ? gates_avx512(gs, hs, cs, os, hid) : 0;
      gates_scalar(gs, hs, cs, os, hid, done, hid);
    }
  }
}

void bilstm_layer_forward(const BiLstmLayer& layer, std::span<const float> x, std::size_t t,
                          std::size_t b, std::vector<float>& out) {
  // Every value is written by one of the two directions, so the old contents need no clearing.
  out.resize(t * b * 2 * layer.hidden);
  lstm_direction_forward(layer, x, t, b, 0, false, out);
  lstm_direction_forward(layer, x, t, b, 1, true, out);
}

}  // namespace sentarill::kernels

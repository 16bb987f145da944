/*
 * Checks the float convolution, the quantisation helpers, the filter cache and the entry that
 * picks a path by comparing the fast routes with slower references. Layers and tensors come from
 * seeded generators; one reference sums the definition in double, another forces im2col by
 * refusing filter creation, and a third first passes the input through quantise and dequantise.
 * Shim calls can be routed through a recorder reached by a global pointer, so a test can count
 * creations and applications or make them fail. The filter cache and its counters outlive a single
 * test, so tests compare counter differences and keep their layers distinguishable.
 */
#include "sentarill/kernels/conv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>

#include "conv_f32_internal.h"
#include "conv_winograd.h"
#include "quantized_input.h"
#include "sentarill/kernels/conv_f32.h"
#include "sentarill/kernels/conv_i8.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/embedding_model.h"
#include "testing/cpu_levels.h"

namespace sentarill::kernels {
namespace {

// The generator is seeded on each call, so equal arguments give equal values; a test can build the
// same tensor twice instead of keeping a copy.
std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                 float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Sets neither int8 weights nor input quantisation, so the layer has only its float form. The bias
// is drawn from the next seed, apart from the weights.
ConvLayer float_layer(std::size_t c_out, std::size_t c_in, std::size_t kernel, std::size_t stride,
                      std::size_t pad, std::uint32_t seed) {
  ConvLayer l;
  l.c_out = c_out;
  l.c_in = c_in;
  l.kernel = kernel;
  l.stride = stride;
  l.pad = pad;
  // Dividing by the square root of the taps per output keeps outputs of similar size for every
  // shape, so one absolute tolerance can serve small and large kernels. With 32 input channels and
  // a 3 × 3 kernel there are 288 taps and the bound is about 0.059.
  const float bound = 1.0f / std::sqrt(static_cast<float>(c_in * kernel * kernel));
  l.weights = random_values(c_out * c_in * kernel * kernel, seed, -bound, bound);
  l.bias = random_values(c_out, seed + 1, -0.1f, 0.1f);
  return l;
}

// The values are drawn after the resize because their number is read from the resized storage; a
// batch of 0 draws none.
Tensor4 random_tensor(std::size_t n, std::size_t c, std::size_t h, std::size_t w,
                      std::uint32_t seed) {
  Tensor4 t;
  resize_tensor4(t, n, c, h, w);
  const auto v = random_values(t.data.size(), seed);
  std::copy(v.begin(), v.end(), t.data.begin());
  return t;
}

// The convolution straight from its definition, in double.
std::vector<float> direct_conv(const ConvLayer& l, const std::vector<float>& weights,
                               const Tensor4& x, bool relu) {
  const auto [ho, wo] = conv_output_size(l, x.h, x.w);
  const std::size_t k = l.kernel, s = l.stride;
  std::vector<float> out(x.n * l.c_out * ho * wo);
  for (std::size_t b = 0; b < x.n; ++b) {
    for (std::size_t o = 0; o < l.c_out; ++o) {
      for (std::size_t y = 0; y < ho; ++y) {
        for (std::size_t xx = 0; xx < wo; ++xx) {
          // Starts from the bias and stays in double until the whole sum is done, so the rounding
          // of the reference is negligible beside the float paths it judges.
          double acc = l.bias[o];
          for (std::size_t c = 0; c < l.c_in; ++c) {
            for (std::size_t i = 0; i < k; ++i) {
              for (std::size_t j = 0; j < k; ++j) {
                // The subtraction is unsigned and wraps for taps left of or above the image; the
                // cast brings it back below zero. With y = 0, i = 0 and pad 1 the wrapped value
                // becomes -1, which the next check rejects.
                const std::ptrdiff_t iy = static_cast<std::ptrdiff_t>(y * s + i - l.pad);
                const std::ptrdiff_t ix = static_cast<std::ptrdiff_t>(xx * s + j - l.pad);
                // A tap outside the image adds nothing, which is the same as padding with zeros.
                if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(x.h) ||
                    ix >= static_cast<std::ptrdiff_t>(x.w)) {
                  continue;
                }
                acc += double{weights[((o * l.c_in + c) * k + i) * k + j]} *
                       x.data[((b * l.c_in + c) * x.h + iy) * x.w + ix];
              }
            }
          }
          const float v = static_cast<float>(acc);
          // The comparison is false for NaN, so a NaN sum passes through the ReLU here, as it must
          // on im2col too.
          out[((b * l.c_out + o) * ho + y) * wo + xx] = relu && v < 0.0f ? 0.0f : v;
        }
      }
    }
  }
  return out;
}

// Gives the scale for relative tolerances. std::max keeps its first argument when the second is
// NaN, so NaN entries are passed over, and an empty span gives 0.
float largest(std::span<const float> v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Walks the length of the first span, so the second must be at least as long; compare the sizes
// first where they could differ.
float max_diff(std::span<const float> a, std::span<const float> b) {
  float m = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = std::fabs(a[i] - b[i]);
    if (!(d <= m)) m = d;
  }
  return m;
}

// A view, not a copy: the tensor must outlive it and must not be resized meanwhile.
std::span<const float> values(const Tensor4& t) { return {t.data.data(), t.data.size()}; }

// ---- Shim call recording ----------------------------------------------------------------

struct Recorder {
  // Counts attempts, refused ones included, so a test can tell a remembered failure from a
  // repeated one.
  int creates = 0;
  int made = 0;  // creations the shim accepted
  // Counts single and batched applications together, including those forced to fail.
  int applies = 0;
  // Holds the last result of the real shim. It stays at -99 until a filter is really applied, and
  // a forced failure does not change it.
  int32_t last_apply = -99;
  int32_t last_threads = -1;
  bool refuse_create = false;
  // When not 0, applications return this value without calling the shim, so the output is left
  // unwritten.
  int32_t apply_result = 0;
};
// The shim operations are plain functions with no context argument, so they find their recorder
// here. It is null outside a Recording, and the recording functions must not run then.
Recorder* g_rec = nullptr;

// Notes the attempt and its thread count before it may refuse, so both are known for refused
// creations too. Otherwise it makes a real filter, which stays usable after the recording ends.
sr_bnns_filter* rec_create(int32_t c_in, int32_t h, int32_t w, int32_t c_out, int32_t kernel,
                           int32_t stride, int32_t pad, int32_t relu, int32_t threads,
                           const float* weights, const float* bias) {
  ++g_rec->creates;
  g_rec->last_threads = threads;
  if (g_rec->refuse_create) return nullptr;
  sr_bnns_filter* f =
      sr_bnns_conv_create(c_in, h, w, c_out, kernel, stride, pad, relu, threads, weights, bias);
  if (f) ++g_rec->made;
  return f;
}

int32_t rec_apply(sr_bnns_filter* f, const float* in, float* out) {
  ++g_rec->applies;
  if (g_rec->apply_result != 0) return g_rec->apply_result;
  return g_rec->last_apply = sr_bnns_conv_apply(f, in, out);
}

// The batched twin of rec_apply: it shares the counter and the forced result, so tests need not
// know which of the two a batch goes through.
int32_t rec_apply_n(sr_bnns_filter* f, uint64_t n, const float* in, uint64_t is, float* out,
                    uint64_t os) {
  ++g_rec->applies;
  if (g_rec->apply_result != 0) return g_rec->apply_result;
  return g_rec->last_apply = sr_bnns_conv_apply_n(f, n, in, is, out, os);
}

// Routes the cache's shim calls through a recorder while it lives.
class Recording {
 public:
  // Destruction is left to the real shim and not counted. Only one Recording may live at a time:
  // the end of an inner one would clear the global pointer while the outer one's functions were
  // still installed.
  Recording() : ops_(BnnsConvOps{rec_create, rec_apply, rec_apply_n, sr_bnns_conv_destroy}) {
    g_rec = &rec;
  }
  ~Recording() { g_rec = nullptr; }
  Recorder rec;

 private:
  ScopedBnnsConvOps ops_;
  // Keeps shapes the transform could serve on the filters; otherwise the recorder would see no
  // calls for them and a refused filter would not lead to im2col.
  ScopedWinogradOff filters_everywhere_;
};

// Runs the layer through the float convolution into a fresh output.
Tensor4 run_f32(const ConvLayer& l, const Tensor4& x, bool relu) {
  const auto [ho, wo] = conv_output_size(l, x.h, x.w);
  Tensor4 out;
  resize_tensor4(out, x.n, l.c_out, ho, wo);
  // Enters below conv2d_forward, so no input quantisation or integer path comes into play. The
  // layer must have float weights, and the output must already have its size.
  conv2d_f32(l, x, l.weights, out, ho, wo, relu);
  return out;
}

// The same layer under a new identity through im2col alone (its filter creation refused).
Tensor4 run_im2col(ConvLayer l, const Tensor4& x, bool relu) {
  // The layer is a copy, so the caller's identity is untouched. A fresh one is needed because a
  // filter cached under the old identity would be found without any creation to refuse.
  l.weights_id = next_conv_weights_id();
  Recording r;
  r.rec.refuse_create = true;
  return run_f32(l, x, relu);
}

// ---- Quantisation -------------------------------------------------------------------------

TEST(Quantisation, RoundsHalfAwayFromZeroAndClamps) {
  struct Q {
    float x, s;
    int z, q;
  };
  // At scale 0.5, 0.74 is 1.48 steps, which rounds to 1 and gives -128 + 1 = -127. The value 1e30
  // at scale 1e-3 is 1e33 steps, far beyond an int, and must still end at 127. NaN gives the zero
  // point.
  for (const Q& c : {Q{2.5f, 1, 0, 3}, Q{-2.5f, 1, 0, -3}, Q{2.4f, 1, 0, 2}, Q{300, 1, 5, 127},
                     Q{-300, 1, 5, -128}, Q{0.74f, 0.5f, -128, -127}, Q{1e30f, 1e-3f, 0, 127},
                     Q{std::nanf(""), 1, 4, 4}}) {
    EXPECT_EQ(quantize_value(c.x, c.s, c.z), c.q) << c.x;
  }
  // -1000 is -2000 steps, clamped to -128, and -128 · 0.5 = -64.
  EXPECT_EQ(qdq(-1000.0f, {0.5f, 0}), -64.0f);
  EXPECT_EQ(qdq(2.4f, {0.0f, 0}), 2.0f);  // a scale below 1e-12 counts as 1
  EXPECT_EQ(qdq(2.4f, {1e-13f, 0}), 2.0f);
  std::vector<float> v = {0.26f, -0.26f, 10.0f};
  // 0.26 is 0.52 steps and rounds to one whole step, 0.5; 10 is exactly 20 steps and comes back
  // unchanged.
  fake_quantize_slice(v, 0.5f, 0);
  EXPECT_EQ(v, (std::vector<float>{0.5f, -0.5f, 10.0f}));
}

// Values that test the rule's corners at scale 0.25 and zero point -7: ties both ways, values
// just below a half step, NaN, -0, huge values, and random ones.
std::vector<float> rule_corners(std::size_t n, std::uint32_t seed) {
  std::vector<float> x = random_values(n, seed, -10.0f, 10.0f);
  // In steps of 0.25, 0.125 is 0.5 and 0.375 is 1.5, both exact ties. 31.875 is 127.5, which
  // rounds to 128 and with the zero point gives 121, while -32.125 gives -129 - 7 = -136 and
  // clamps to -128.
  const float corners[] = {
      0.125f, -0.125f, std::nextafter(0.125f, 0.0f),  std::nanf(""), 1e30f,   -1e30f,
      -0.0f,  0.375f,  std::nextafter(-0.375f, 0.0f), 31.875f,       -32.125f};
  // Stepping by 7 spreads the corners over different vector lanes. At length 16 all eleven get
  // their own place (0, 7, 14, 5 and so on); at length 7 they all fall on index 0 and the last one
  // written stays.
  for (std::size_t i = 0; i < n && i < std::size(corners); ++i) x[(i * 7) % n] = corners[i];
  if (n > 0) x[n - 1] = 0.375f;  // a tie in the tail
  return x;
}

// Lengths with no full block, one block of eight or sixteen, and blocks with tails.
constexpr std::size_t kVectorLengths[] = {0, 1, 7, 8, 15, 16, 17, 37, 64, 77};

TEST(Quantisation, VectorReluQuantiseMatchesTheScalarRule) {
  for (const std::size_t n : kVectorLengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::vector<float> x = rule_corners(n, 3);
    const std::vector<float> residual = random_values(n, 4, -1.0f, 1.0f);
    for (const bool with_residual : {false, true}) {
      for_each_cpu_level([&](CpuLevel level) {
        // The call rewrites its values in place, so each level starts from a fresh copy.
        std::vector<float> vx = x;
        ActivationScratch scratch;
        relu_quantize_into(
            vx, with_residual ? std::optional<std::span<const float>>(residual) : std::nullopt,
            ActQuant{0.25f, -7}, scratch);
        // The mark must describe the whole slice, even one of length 0, since a later convolution
        // relies on it to reuse the bytes.
        EXPECT_TRUE(scratch.mark.valid);
        EXPECT_EQ(scratch.mark.len, n);
        for (std::size_t i = 0; i < n; ++i) {
          const float sum = with_residual ? x[i] + residual[i] : x[i];
          const float v = sum > 0.0f ? sum : 0.0f;  // NaN gives 0
          EXPECT_EQ(vx[i], v) << i;
          const int want = quantize_value(v, 0.25f, -7);
          // The float just below 0.125 divided by 0.25 is 0.5 - 2^-25. Adding 0.5 gives 1 - 2^-25,
          // halfway between two floats, which rounds to 1.0: one step up where the scalar rule
          // gives none.
          if (level == CpuLevel::kAvx512) {
            // Its blocks add 0.5: only values just below a half may round apart.
            EXPECT_LE(std::abs(scratch.bytes[i] - want), 1) << i;
          } else {
            EXPECT_EQ(scratch.bytes[i], want) << i;
          }
        }
      });
    }
  }
  std::vector<float> vx(4, 1.0f);
  std::vector<std::int8_t> vq(4);
  // Under an AVX2 override the AVX-512 routine must decline by returning false, even on a
  // processor that has the instructions.
  const ScopedCpuFeatureOverride avx2(CpuLevel::kAvx2);
  EXPECT_FALSE(relu_quantize_avx512(vx, std::nullopt, vq, 0.03f, 0));
}

// Unlike the ReLU variant, this quantisation gets no tolerance at any level: every byte must equal
// the scalar rule's, including values just below a tie.
TEST(Quantisation, LayerInputFollowsTheScalarRule) {
  const float s = 0.25f;
  ConvLayer l;
  l.in_quant = ActQuant{s, -7};
  for (const std::size_t n : kVectorLengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::vector<float> x = rule_corners(n, 8);
    for_each_cpu_level([&](CpuLevel) {
      ActivationScratch scratch;
      quantize_layer_input(l, x, scratch);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(scratch.bytes[i], quantize_value(x[i], s, -7)) << i;
      }
    });
  }
  ActivationScratch scratch;
  // Both values are exactly half a step and round away from zero, to one step above and one step
  // below the zero point.
  quantize_layer_input(l, std::vector<float>{0.125f, -0.125f}, scratch);
  EXPECT_EQ(scratch.bytes[0], -7 + 1);
  EXPECT_EQ(scratch.bytes[1], -7 - 1);
}

TEST(Quantisation, VectorQuantiseDequantiseMatchesTheScalarRule) {
  struct Params {
    float scale;
    std::int8_t zero_point;
  };
  // The second scale counts as 1. In the third, the zero point is already the top of the range, so
  // positive inputs come back as 0 and negative ones reach no lower than (-128 - 127) · 0.001 =
  // -0.255.
  for (const Params p : {Params{0.25f, -7}, Params{0.0f, 3}, Params{1e-3f, 127}}) {
    for (const std::size_t n : kVectorLengths) {
      SCOPED_TRACE("scale " + std::to_string(p.scale) + ", length " + std::to_string(n));
      const std::vector<float> x = rule_corners(n, 9);
      for_each_cpu_level([&](CpuLevel) {
        std::vector<float> v = x;
        fake_quantize_slice(v, p.scale, p.zero_point);
        for (std::size_t i = 0; i < n; ++i) {
          const float want = qdq(x[i], {p.scale, p.zero_point});
          // Comparing the bits also tells -0 from +0, which a float comparison would let pass.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(v[i]), std::bit_cast<std::uint32_t>(want)) << i;
        }
      });
    }
  }
}

TEST(Quantisation, DequantisesPerChannel) {
  std::vector<float> out;
  // Six weights over three channels are two per channel: 1 and 2 are scaled by 2, 3 and 4 by 0.5,
  // and 5 and 6 by 1 for want of a scale.
  dequantize_weights_per_channel(std::vector<std::int8_t>{1, 2, 3, 4, 5, 6},
                                 std::vector<float>{2.0f, 0.5f}, 3, out);
  EXPECT_EQ(out, (std::vector<float>{2, 4, 1.5f, 2, 5, 6}));  // channel 2 has no scale
  dequantize_weights_per_channel(std::vector<std::int8_t>{7, 7}, std::vector<float>{2.0f}, 3, out);
  EXPECT_EQ(out.size(), 2u);  // fewer weights than channels: resized, nothing written
}

TEST(ConvLayerPacking, ZeroInputScaleCountsAsOne) {
  ConvLayer l;
  l.c_out = 2;
  l.c_in = 1;
  l.kernel = 1;
  l.weights_i8 = {3, -2};
  l.weight_scales = {0.5f};  // channel 1 has none
  l.bias = {1.0f};           // channel 1 has none
  l.in_quant = ActQuant{0.0f, 4};
  pack_conv_weights(l);
  EXPECT_EQ(l.row_len16, 16u);
  // Each output scale is the input scale times the channel's weight scale, with the zero input
  // scale and the absent weight scale both taken as 1.
  EXPECT_EQ(l.out_scales, (std::vector<float>{0.5f, 1.0f}));
  // The zero point is folded into the bias because the sum of w · (q - z) equals the sum of w · q
  // minus z times the sum of w. Channel 0 gives 1 - 0.5 · 4 · 3 = -5 and channel 1 gives 0 + 8 =
  // 8.
  EXPECT_EQ(l.folded_bias, (std::vector<float>{1.0f - 0.5f * 4 * 3, 0.0f - 1.0f * 4 * -2}));
}

TEST(ConvGeometry, OutputSizes) {
  const ConvLayer stem = float_layer(32, 1, 3, 1, 1, 1);
  const ConvLayer down = float_layer(64, 32, 3, 2, 1, 1);
  const ConvLayer shortcut = float_layer(64, 32, 1, 2, 0, 1);
  using Size = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(conv_output_size(stem, 80, 200), (Size{80, 200}));
  // (80 + 2 - 3) / 2 + 1 = 40 in whole numbers. The 1 × 1 shortcut reaches the same size by (80 -
  // 1) / 2 + 1, as it must for the two to be added.
  EXPECT_EQ(conv_output_size(down, 80, 200), (Size{40, 100}));
  EXPECT_EQ(conv_output_size(shortcut, 80, 200), (Size{40, 100}));
  EXPECT_EQ(conv_output_size(down, 5, 5), (Size{3, 3}));
}

// ---- Float convolution ------------------------------------------------------------------------

// Every convolution of the trunk, at its place in the network, for T frames.
struct TrunkLayer {
  ConvLayer layer;
  // The size of the layer's input, not of its output.
  std::size_t h, w;
  bool relu;
};

// Walks the table in step with the feature map size: the first convolution, then blocks of two,
// each followed by its shortcut when the block halves the map. The table must keep that order,
// since the sizes are worked out here and not read from it.
std::vector<TrunkLayer> trunk_layers(std::size_t t) {
  std::vector<TrunkLayer> out;
  std::size_t h = 80, w = t, row = 0;
  auto add = [&](std::size_t ih, std::size_t iw, bool relu) {
    const ResnetConvRow& r = kResnet34ConvTable[row];
    out.push_back({float_layer(r.c_out, r.c_in, r.kernel, r.stride, r.kernel == 3 ? 1 : 0,
                               static_cast<std::uint32_t>(row * 7 + t)),
                   ih, iw, relu});
    ++row;
  };
  add(h, w, false);
  while (row < kResnet34ConvTable.size()) {
    // Read before the calls to add, which move row on.
    const bool down = kResnet34ConvTable[row].stride == 2;
    // Matches a 3 × 3 kernel with stride 2 and pad 1, rounding up: a width of 9 becomes 5, then 3,
    // then 2.
    const std::size_t oh = down ? (h - 1) / 2 + 1 : h, ow = down ? (w - 1) / 2 + 1 : w;
    // The first convolution of a block takes its ReLU at once; the second goes without, because
    // the residual is added before that ReLU.
    add(h, w, true);
    add(oh, ow, false);
    // The shortcut reads the block's input, so it must be added before h and w move on to the
    // output size.
    if (down) add(h, w, false);
    h = oh;
    w = ow;
  }
  return out;
}

TEST(FloatConv, FiltersMatchIm2colOnEveryTrunkShape) {
  for (std::size_t t : {200u, 9u}) {
    const auto layers = trunk_layers(t);
    ASSERT_EQ(layers.size(), 36u);
    std::vector<std::array<std::size_t, 7>> seen;  // a shape that repeats is run once
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const TrunkLayer& tl = layers[i];
      const std::array<std::size_t, 7> shape{
          tl.layer.c_out, tl.layer.c_in, tl.layer.kernel, tl.layer.stride, tl.h, tl.w, tl.relu};
      if (std::find(seen.begin(), seen.end(), shape) != seen.end()) continue;
      seen.push_back(shape);
      for (std::size_t n : {1u, 2u}) {
        SCOPED_TRACE("T " + std::to_string(t) + " row " + std::to_string(i) + " N " +
                     std::to_string(n));
        const Tensor4 x = random_tensor(n, tl.layer.c_in, tl.h, tl.w, 50 + i);
        Tensor4 filtered;
        {
          // The inner scope ends this recording before run_im2col starts its own.
          Recording r;
          filtered = run_f32(tl.layer, x, tl.relu);
          // Without this check a silent fallback would compare im2col with itself and pass.
          ASSERT_EQ(r.rec.last_apply, 0);  // a filter ran
        }
        const Tensor4 im2col = run_im2col(tl.layer, x, tl.relu);
        EXPECT_LE(max_diff(values(filtered), values(im2col)), 1e-5f * largest(values(im2col)));
      }
    }
  }
}

// The transform's tiles, odd sizes and block tails, against im2col at every level that runs it.
// F(4 × 4, 3 × 3) loses about a decimal digit against the direct sums: 5e-5 of the largest
// output where the filters keep 1e-5.
TEST(FloatConv, WinogradMatchesIm2colOnEveryTrunkShape) {
  constexpr float kTolerance = 5e-5f;
  // Remembers whether any level got as far as the transform, so a processor that cannot run it
  // reports a skip and not an empty pass.
  bool ran = false;
  for_each_cpu_level([&](CpuLevel level) {
    for (std::size_t t : {200u, 9u}) {
      for (const TrunkLayer& tl : trunk_layers(t)) {
        for (std::size_t n : {1u, 2u}) {
          SCOPED_TRACE("level " + std::string(cpu_level_name(level)) + " T " + std::to_string(t) +
                       " " + std::to_string(tl.layer.c_in) + "→" + std::to_string(tl.layer.c_out) +
                       " " + std::to_string(tl.h) + "×" + std::to_string(tl.w) + " N " +
                       std::to_string(n));
          const Tensor4 x = random_tensor(n, tl.layer.c_in, tl.h, tl.w, 60 + n);
          if (!winograd_serves(tl.layer, x)) continue;
          Tensor4 out;
          resize_tensor4(out, n, tl.layer.c_out, tl.h, tl.w);
          ASSERT_TRUE(conv3x3_winograd(tl.layer, x, tl.layer.weights, out, tl.relu));
          ran = true;
          const Tensor4 im2col = run_im2col(tl.layer, x, tl.relu);
          EXPECT_LE(max_diff(values(out), values(im2col)), kTolerance * largest(values(im2col)));
        }
      }
    }
    // Past the trunk's shapes: odd sizes and a block's tail. A NaN input stays NaN in every
    // output it reaches (and may reach the rest of its tiles).
    ConvLayer l = float_layer(20, 16, 3, 1, 1, 70);
    Tensor4 x = random_tensor(1, 16, 7, 19, 71);
    // Channel 0, row 5, column 11. Through the 3 × 3 kernel it reaches rows 4 to 6 and columns 10
    // to 12 of each output channel.
    x.data[5 * 19 + 11] = std::nanf("");
    // Leaves only this level's turn; the other levels still run.
    if (!winograd_serves(l, x)) return;
    Tensor4 out;
    resize_tensor4(out, 1, 20, 7, 19);
    ASSERT_TRUE(conv3x3_winograd(l, x, l.weights, out, true));
    const Tensor4 im2col = run_im2col(l, x, true);
    std::size_t compared = 0;
    for (std::size_t i = 0; i < 20 * 7 * 19; ++i) {
      if (std::isnan(im2col.data[i])) {
        EXPECT_TRUE(std::isnan(out.data[i])) << i;
      } else if (!std::isnan(out.data[i])) {
        EXPECT_NEAR(out.data[i], im2col.data[i], kTolerance * largest(values(im2col))) << i;
        ++compared;
      }
    }
    // NaN outputs beyond the expected ones are skipped above, so an output made wholly of NaN
    // would pass without this count. More than 1330 of the 2660 values must really have been
    // compared.
    EXPECT_GT(compared, 20u * 7 * 19 / 2);
  });
  if (!ran) GTEST_SKIP() << "no level of this processor runs the transform";
}

TEST(FloatConv, Im2colMatchesTheDefinition) {
  struct Geometry {
    std::size_t c_out, c_in, kernel, stride, pad, n, h, w;
  };
  // The last geometry does not divide evenly: (9 + 4 - 5) / 3 + 1 = 3 rows and (11 + 4 - 5) / 3 +
  // 1 = 4 columns, with the remainders dropped.
  for (const Geometry& g : {Geometry{4, 3, 3, 2, 1, 1, 5, 5}, Geometry{4, 3, 3, 1, 1, 2, 6, 7},
                            Geometry{5, 3, 1, 1, 0, 1, 4, 6}, Geometry{5, 3, 1, 1, 0, 3, 4, 6},
                            Geometry{5, 3, 1, 2, 0, 2, 6, 8}, Geometry{2, 2, 5, 3, 2, 2, 9, 11}}) {
    SCOPED_TRACE(std::to_string(g.kernel) + "x" + std::to_string(g.kernel) + " stride " +
                 std::to_string(g.stride) + " N " + std::to_string(g.n));
    const ConvLayer l = float_layer(g.c_out, g.c_in, g.kernel, g.stride, g.pad, 9);
    const Tensor4 x = random_tensor(g.n, g.c_in, g.h, g.w, 10);
    for (bool relu : {false, true}) {
      const Tensor4 out = run_im2col(l, x, relu);
      const auto want = direct_conv(l, l.weights, x, relu);
      EXPECT_LE(max_diff(values(out), want), 1e-5f);
    }
  }
}

TEST(FloatConv, ReluKeepsNaNOnIm2col) {
  const ConvLayer l = float_layer(2, 1, 1, 1, 0, 3);
  Tensor4 x = random_tensor(1, 1, 2, 2, 4);
  x.data[1] = std::nanf("");
  const Tensor4 out = run_im2col(l, x, true);
  // A 1 × 1 kernel carries the NaN to its own pixel only: index 1 in channel 0 and 4 + 1 = 5 in
  // channel 1.
  EXPECT_TRUE(std::isnan(out.data[1]));
  EXPECT_TRUE(std::isnan(out.data[5]));
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_GE(out.data[i], 0.0f);
}

TEST(FloatConv, EmptyBatchSkipsTheFilter) {
  const ConvLayer l = float_layer(2, 1, 3, 1, 1, 3);
  Recording r;
  Tensor4 x;
  resize_tensor4(x, 0, 1, 4, 4);
  Tensor4 out;
  conv2d_forward(l, x, out, false);
  EXPECT_EQ(r.rec.creates, 0);
  EXPECT_TRUE(out.data.empty());
  // The output still takes its shape from the layer, though it holds no values.
  EXPECT_EQ(out.c, 2u);
}

TEST(FilterCache, ReusesTheFilterOfALayerAndSize) {
  const ConvLayer l = float_layer(8, 4, 3, 1, 1, 21);
  const Tensor4 x = random_tensor(1, 4, 10, 12, 22);
  Recording r;
  // The counters are shared by the whole process, so only their growth from here on means
  // anything.
  const auto before = bnns_conv_stats();
  const Tensor4 a = run_f32(l, x, true);
  const Tensor4 b = run_f32(l, x, true);
  EXPECT_EQ(r.rec.creates, 1);
  EXPECT_EQ(bnns_conv_stats().hits - before.hits, 1u);
  EXPECT_EQ(bnns_conv_stats().creates - before.creates, 1u);
  EXPECT_EQ(values(a).size(), values(b).size());
  EXPECT_EQ(max_diff(values(a), values(b)), 0.0f);
  run_f32(l, x, false);  // ReLU is part of the key
  EXPECT_EQ(r.rec.creates, 2);
}

TEST(FilterCache, KeepsTwentyThreeKeysAfterAMiss) {
  const ConvLayer l = float_layer(2, 1, 3, 1, 1, 23);
  Recording r;
  // The input width is part of the key, so one layer at 25 widths makes 25 filters. The cache is
  // then cut to 23 keys whatever earlier tests left in it.
  for (std::size_t w = 4; w < 4 + 25; ++w) run_f32(l, random_tensor(1, 1, 3, w, 1), false);
  EXPECT_EQ(bnns_cache_key_count(), 23u);
  EXPECT_EQ(r.rec.creates, 25);
  run_f32(l, random_tensor(1, 1, 3, 4 + 24, 1), false);  // the newest is still there
  EXPECT_EQ(r.rec.creates, 25);
}

// Misses on a small layer push out other small layers' filters, never the large one's.
TEST(FilterCache, EvictsTheLayerWithTheFewestWeightsFirst) {
  // Larger than any layer of the other tests, whose filters may still be cached.
  const ConvLayer large = float_layer(64, 1200, 3, 1, 1, 29);
  // 18 weights, against 64 · 1200 · 9 = 691,200 in the large layer.
  const ConvLayer small = float_layer(2, 1, 3, 1, 1, 30);
  const Tensor4 x = random_tensor(1, 1200, 4, 4, 31);
  Recording r;
  run_f32(large, x, false);
  // Enough misses that an eviction order blind to the layers would reach the large one.
  for (std::size_t w = 4; w < 4 + 200; ++w) run_f32(small, random_tensor(1, 1, 3, w, 1), false);
  EXPECT_EQ(bnns_cache_key_count(), 23u);
  EXPECT_EQ(r.rec.creates, 201);
  // A hit: the count stays at the one large filter and 200 small ones, although the large filter
  // had been unused the longest of them.
  run_f32(large, x, false);
  EXPECT_EQ(r.rec.creates, 201);
}

TEST(FilterCache, RemembersAFailedCreation) {
  const ConvLayer l = float_layer(3, 2, 3, 2, 1, 25);
  const Tensor4 x = random_tensor(2, 2, 7, 9, 26);
  Recording r;
  r.rec.refuse_create = true;
  const auto before = bnns_conv_stats();
  const Tensor4 a = run_f32(l, x, false);
  const Tensor4 b = run_f32(l, x, false);
  // The second run finds the failure under the same key and goes straight to im2col instead of
  // trying again.
  EXPECT_EQ(r.rec.creates, 1);
  EXPECT_EQ(bnns_conv_stats().creates - before.creates, 1u);
  const auto want = direct_conv(l, l.weights, x, false);
  EXPECT_LE(max_diff(values(a), want), 1e-5f);
  EXPECT_LE(max_diff(values(b), want), 1e-5f);
}

TEST(FilterCache, FailedApplyFallsBackAndKeepsTheFilter) {
  const ConvLayer l = float_layer(3, 2, 3, 1, 1, 27);
  const Tensor4 x = random_tensor(1, 2, 6, 6, 28);
  Recording r;
  // The filter is made, but its application fails and writes nothing, so the right values, ReLU
  // included, can only come from the fallback.
  r.rec.apply_result = 7;
  const Tensor4 a = run_f32(l, x, true);
  EXPECT_LE(max_diff(values(a), direct_conv(l, l.weights, x, true)), 1e-5f);
  r.rec.apply_result = 0;
  const auto hits = bnns_conv_stats().hits;
  const Tensor4 b = run_f32(l, x, true);
  EXPECT_EQ(r.rec.creates, 1);
  // One failed and one successful application of the same filter: a failed apply does not drop it
  // from the cache.
  EXPECT_EQ(r.rec.applies, 2);
  EXPECT_EQ(bnns_conv_stats().hits - hits, 1u);
  EXPECT_LE(max_diff(values(b), values(a)), 1e-5f);
}

TEST(FilterCache, GivesLargeInputsTwoThreads) {
  const ConvLayer l = float_layer(2, 1, 3, 1, 1, 29);
  Recording r;
  // 100 · 80 = 8000 input values get two threads, while 99 · 80 = 7920 get one.
  run_f32(l, random_tensor(1, 1, 100, 80, 1), false);
  EXPECT_EQ(r.rec.last_threads, 2);
  run_f32(l, random_tensor(1, 1, 99, 80, 1), false);
  EXPECT_EQ(r.rec.last_threads, 1);
  // The product of the two arguments does not fit a size_t, yet the answer must still be two
  // threads.
  EXPECT_EQ(bnns_filter_threads(std::numeric_limits<std::size_t>::max(), 2), 2);
}

TEST(FilterCache, ALayerMadeAfterAnotherWasReleasedGetsItsOwnOutputs) {
  // The second layer's weights usually land where the first one's were; the filter cache
  // must still tell the two apart.
  const Tensor4 x = random_tensor(1, 4, 6, 6, 31);
  std::optional<ConvLayer> first = float_layer(6, 4, 3, 1, 1, 32);
  run_f32(*first, x, false);
  first.reset();
  // The shape and input size are the same and only the seed differs, so a filter wrongly found for
  // the first layer would show up as wrong values. The reset must come first, to free the memory
  // for reuse.
  std::optional<ConvLayer> second = float_layer(6, 4, 3, 1, 1, 33);
  const Tensor4 out = run_f32(*second, x, false);
  EXPECT_LE(max_diff(values(out), direct_conv(*second, second->weights, x, false)), 1e-5f);
}

TEST(FilterCache, LayersWithoutFloatWeightsUseTheirDequantisedWeights) {
  // An integer layer run on the float path: the filter is made from the dequantised weights
  // in the per-thread buffer, and found again by the layer's identity.
  ConvLayer l;
  l.c_out = 3;
  l.c_in = 2;
  l.kernel = 3;
  l.pad = 1;
  l.weights_i8 = {1,  -2, 3, 4, -5, 6, 7, -8, 9,  10, 11, 12, -13, 14, 15, 16, 17, 18,
                  1,  1,  1, 1, 1,  1, 1, 1,  1,  2,  2,  2,  2,   2,  2,  2,  2,  2,
                  -1, 0,  1, 0, -1, 0, 1, 0,  -1, 3,  0,  0,  0,   3,  0,  0,  0,  3};
  l.weight_scales = {0.1f, 0.2f, 0.3f};
  l.bias = {0.5f, -0.5f, 0.0f};
  const ScopedCpuFeatureOverride portable(CpuFeatures{});
  const Tensor4 x = random_tensor(1, 2, 5, 6, 34);
  std::vector<float> dequantised;
  dequantize_weights_per_channel(l.weights_i8, l.weight_scales, 3, dequantised);
  // The first round makes the filter from the dequantised weights and the second meets the layer
  // again; both must give the same right values.
  for (int round = 0; round < 2; ++round) {
    Tensor4 out;
    conv2d_forward(l, x, out, false);
    EXPECT_LE(max_diff(values(out), direct_conv(l, dequantised, x, false)), 1e-5f);
  }
}

// ---- The convolution entry and the quantised-input mark ---------------------------------------

ConvLayer integer_layer(std::size_t c_out, std::size_t c_in, ActQuant in, std::uint32_t seed) {
  ConvLayer l;
  l.c_out = c_out;
  l.c_in = c_in;
  l.kernel = 3;
  l.pad = 1;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-100, 100);
  l.weights_i8.resize(c_out * c_in * 9);
  for (auto& w : l.weights_i8) w = static_cast<std::int8_t>(d(rng));
  l.weight_scales = random_values(c_out, seed + 1, 0.001f, 0.01f);
  l.bias = random_values(c_out, seed + 2, -0.2f, 0.2f);
  // The float weights are derived from the int8 ones, so the float and integer paths compute the
  // same layer and can be held to the same expected values.
  dequantize_weights_per_channel(l.weights_i8, l.weight_scales, c_out, l.weights);
  l.in_quant = in;
  // Comes last because packing folds the input zero point, the scales and the bias into the output
  // step; a later change to them would not reach the packed form.
  pack_conv_weights(l);
  return l;
}

// The float convolution of the quantise-dequantised input.
std::vector<float> qdq_conv(const ConvLayer& l, Tensor4 x, bool relu) {
  // Works on its own copy of the input. The layer must still have its float weights, which the sum
  // below reads.
  fake_quantize_slice(std::span<float>(x.data.data(), x.data.size()), l.in_quant->scale,
                      l.in_quant->zero_point);
  return direct_conv(l, l.weights, x, relu);
}

TEST(ConvForward, FloatPathSimulatesTheQuantisedInput) {
  const ConvLayer l = integer_layer(5, 3, {0.05f, -20}, 41);
  const Tensor4 x = random_tensor(2, 3, 6, 7, 42);
  // The layer is packed for the integer path, so the override is what sends conv2d_forward down
  // the float path.
  const ScopedCpuFeatureOverride portable(CpuFeatures{});
  Tensor4 out;
  conv2d_forward(l, x, out, true);
  EXPECT_LE(max_diff(values(out), qdq_conv(l, x, true)), 1e-5f);
}

// A quantised layer the transform serves sees the quantise-dequantised input, as the other
// float paths do; the weights may come as int8 only.
TEST(ConvForward, WinogradRunsOnTheQuantisedInput) {
  bool ran = false;
  for_each_cpu_level([&](CpuLevel) {
    for (bool float_weights : {true, false}) {
      SCOPED_TRACE(float_weights ? "float weights" : "int8 weights");
      ConvLayer l = integer_layer(20, 16, {0.05f, -20}, 81);
      l.packed_rows.clear();  // never the integer path
      l.out_scales.clear();
      // Taken while the layer still has float weights, because the reference needs them and the
      // next line may clear them.
      const std::vector<float> want = qdq_conv(l, random_tensor(2, 16, 9, 14, 82), true);
      if (!float_weights) l.weights.clear();
      const Tensor4 x = random_tensor(2, 16, 9, 14, 82);
      if (!winograd_serves(l, x)) return;
      ran = true;
      Tensor4 out;
      conv2d_forward(l, x, out, true);
      EXPECT_LE(max_diff(values(out), want), 5e-5f * largest(want));
    }
  });
  if (!ran) GTEST_SKIP() << "no level of this processor runs the transform";
}

// The float path's input QDQ at every level, on filters and on im2col, bit for bit.
TEST(ConvForward, FloatPathIsTheSameAtEveryLevel) {
  ConvLayer l = integer_layer(6, 5, {0.05f, -20}, 51);
  l.packed_rows.clear();  // never the integer path
  l.out_scales.clear();
  Tensor4 x = random_tensor(2, 5, 7, 13, 52);  // 910 values: blocks and a tail
  x.data[3] = 0.025f;                          // a tie
  // The last of the 910 values, so it falls in the tail. It quantises to the zero point and comes
  // back as 0, which keeps the outputs free of NaN and the exact comparison below meaningful.
  x.data[909] = std::nanf("");
  // Filled at the portable level, which must be visited first; the other levels are compared with
  // it.
  std::vector<float> portable;
  for_each_cpu_level([&](CpuLevel level) {
    Tensor4 out;
    conv2d_forward(l, x, out, true);
    const std::vector<float> got(out.data.begin(), out.data.end());
    if (level == CpuLevel::kPortable) {
      portable = got;
      EXPECT_LE(max_diff(portable, qdq_conv(l, x, true)), 1e-5f);
    } else {
      EXPECT_EQ(got, portable);
    }
  });
}

TEST(ConvForward, IntegerPathComputesTheSameValues) {
  if (!i8_conv_enabled()) GTEST_SKIP() << "integer convolution is off on this processor";
  const ConvLayer l = integer_layer(6, 4, {0.04f, 3}, 43);
  const Tensor4 x = random_tensor(2, 4, 5, 18, 44);
  Tensor4 out;
  resize_tensor4(out, 2, 6, 5, 18);
  // Called directly, so a refusal fails the test and cannot be hidden by the float path. The
  // output has to be sized beforehand.
  ASSERT_TRUE(conv2d_try_i8(l, x, out, false));
  EXPECT_LE(max_diff(values(out), qdq_conv(l, x, false)), 1e-5f);
  Tensor4 empty;
  resize_tensor4(empty, 0, 4, 5, 18);
  EXPECT_FALSE(conv2d_try_i8(l, empty, out, false));  // no images: never the integer path
}

TEST(ConvForward, FirstConvolutionConsumesTheMark) {
  if (!i8_conv_enabled()) GTEST_SKIP() << "integer convolution is off on this processor";
  const ActQuant q{0.05f, -128};
  const ConvLayer a = integer_layer(4, 3, q, 45);
  const ConvLayer b = integer_layer(4, 3, q, 46);
  Tensor4 x = random_tensor(1, 3, 4, 5, 47);
  const Tensor4 zero = [] {
    Tensor4 t;
    resize_tensor4(t, 1, 3, 4, 5);
    std::fill(t.data.begin(), t.data.end(), 0.0f);
    return t;
  }();
  // With a zero residual this only applies the ReLU to x, then keeps its quantised bytes. The
  // expected values are computed after it, from the changed x.
  residual_add_relu(x, zero, q);  // marks the quantisation of x
  Tensor4 out;
  conv2d_forward(a, x, out, false);
  EXPECT_LE(max_diff(values(out), qdq_conv(a, x, false)), 1e-5f);
  // Same parameters, same length, new values: the mark is gone, so b quantises again.
  for (float& v : x.data) v = 2.0f - v;
  conv2d_forward(b, x, out, false);
  EXPECT_LE(max_diff(values(out), qdq_conv(b, x, false)), 1e-5f);
}

TEST(ConvForward, MarkWithScaleZeroMatchesAScaleZeroLayer) {
  if (!i8_conv_enabled()) GTEST_SKIP() << "integer convolution is off on this processor";
  const ActQuant q{0.0f, 2};  // quantises with scale 1, marked with 0
  const ConvLayer l = integer_layer(3, 2, q, 48);
  Tensor4 x = random_tensor(1, 2, 4, 4, 49);
  // With the scale counting as 1, inputs within ±1 would quantise to -1, 0 or 1 only; the factor
  // spreads them over more steps.
  for (float& v : x.data) v *= 20.0f;
  Tensor4 none;
  resize_tensor4(none, 1, 2, 4, 4);
  std::fill(none.data.begin(), none.data.end(), 0.0f);
  residual_add_relu(x, none, q);
  // Computed before x is changed below, since these are the values the marked bytes stand for.
  const auto want = qdq_conv(l, x, false);
  // Changed after marking: a match reads the marked bytes, not these values.
  for (float& v : x.data) v += 50.0f;
  Tensor4 out;
  conv2d_forward(l, x, out, false);
  EXPECT_LE(max_diff(values(out), want), 1e-4f);
}

TEST(ResidualAddRelu, AddsClampsAndQuantises) {
  Tensor4 x, r;
  resize_tensor4(x, 1, 1, 1, 4);
  resize_tensor4(r, 1, 1, 1, 4);
  x.data = {1.0f, -3.0f, std::nanf(""), 0.25f};
  r.data = {0.5f, 1.0f, 1.0f, -0.25f};
  residual_add_relu(x, r, std::nullopt);
  // 1 + 0.5 stays, -3 + 1 is clamped to 0, the NaN sum becomes 0 where the convolution's ReLU
  // would keep it, and 0.25 - 0.25 is 0.
  EXPECT_EQ(std::vector<float>(x.data.begin(), x.data.end()),
            (std::vector<float>{1.5f, 0.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace sentarill::kernels

// Settings the kernels read once per process, and the pool's size: each test runs in a
// process of its own with its environment (see CMakeLists.txt).

#include <cpuid.h>
#include <dnnl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "conv_f32_internal.h"
#include "sentarill/kernels/conv_f32.h"
#include "sentarill/kernels/conv_i8.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/gemm.h"
#include "sentarill/kernels/intra.h"
#include "sentarill/kernels/resnet34.h"
#include "sentarill/kernels/resnet_graph.h"
#include "testing/reference_data.h"

namespace sentarill::kernels {
namespace {

// A missing variable is recorded as a non-fatal failure and null is returned, so tests that need
// the value follow up with a fatal assertion of their own.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) ADD_FAILURE() << name << " is not set; run through ctest";
  return v;
}

// The fixed seed gives the same weights on every call. The float weights are derived from the int8
// ones, so both forms describe one layer; with `integer` false, `in` is ignored.
ConvLayer small_layer(bool integer, ActQuant in = {0.05f, -3}) {
  ConvLayer l;
  l.c_out = 4;
  l.c_in = 3;
  l.kernel = 3;
  l.pad = 1;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(-90, 90);
  l.weights_i8.resize(4 * 3 * 9);
  for (auto& w : l.weights_i8) w = static_cast<std::int8_t>(d(rng));
  l.weight_scales = {0.01f, 0.02f, 0.005f, 0.008f};
  l.bias = {0.1f, -0.2f, 0.0f, 0.3f};
  // Has to run before the branch below, because the float case clears the int8 weights and scales
  // that this reads.
  dequantize_weights_per_channel(l.weights_i8, l.weight_scales, 4, l.weights);
  if (integer) {
    l.in_quant = in;
    pack_conv_weights(l);
  } else {
    l.weights_i8.clear();
    l.weight_scales.clear();
  }
  return l;
}

Tensor4 input(std::size_t h, std::size_t w) {
  Tensor4 x;
  resize_tensor4(x, 1, 3, h, w);
  // Values stay within ±1, so at the default scale 0.05 and zero point -3 they quantise to about
  // -23 to 17, clear of the int8 limits.
  for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] = std::sin(0.37f * i);
  return x;
}

// The layer's float convolution of the quantise-dequantised input, straight from the
// definition.
std::vector<float> reference(const ConvLayer& l, Tensor4 x) {
  // Changes only this function's by-value copy of the input, so the caller can still pass the
  // unquantised tensor to the kernel.
  if (l.in_quant) {
    fake_quantize_slice(std::span<float>(x.data.data(), x.data.size()), l.in_quant->scale,
                        l.in_quant->zero_point);
  }
  std::vector<float> out(l.c_out * x.h * x.w);
  for (std::size_t o = 0; o < l.c_out; ++o) {
    for (std::size_t y = 0; y < x.h; ++y) {
      for (std::size_t xx = 0; xx < x.w; ++xx) {
        // Accumulates in double so that the rounding of the expected value stays far below the
        // 1e-4 tolerance of expect_close.
        double acc = l.bias[o];
        for (std::size_t c = 0; c < l.c_in; ++c) {
          for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) {
              // The cast to a signed type comes before the subtraction: y = 0, i = 0 must give -1,
              // which the test below skips as padding, and not a huge unsigned index.
              const std::ptrdiff_t iy = static_cast<std::ptrdiff_t>(y + i) - 1;
              const std::ptrdiff_t ix = static_cast<std::ptrdiff_t>(xx + j) - 1;
              if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(x.h) ||
                  ix >= static_cast<std::ptrdiff_t>(x.w)) {
                continue;
              }
              // The literal 3s fix this helper to three input channels and a 3 × 3 kernel. Output
              // 1, input 2, row 0, column 1 reads weight ((1·3 + 2)·3 + 0)·3 + 1 = 46.
              acc += double{l.weights[((o * 3 + c) * 3 + i) * 3 + j]} *
                     x.data[(c * x.h + iy) * x.w + ix];
            }
          }
        }
        out[(o * x.h + y) * x.w + xx] = static_cast<float>(acc);
      }
    }
  }
  return out;
}

void expect_close(const Tensor4& out, const std::vector<float>& want) {
  ASSERT_EQ(out.data.size(), want.size());
  // A fatal assertion leaves only this helper at the first mismatch; the calling test carries on
  // with its next statement.
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out.data[i], want[i], 1e-4f) << i;
}

TEST(ConvEnv, NoBnnsDisablesFiltersForTheProcess) {
  ASSERT_NE(env("SENTARILL_NO_BNNS"), nullptr);
  const ConvLayer l = small_layer(false);
  const Tensor4 x = input(6, 7);
  Tensor4 out;
  conv2d_forward(l, x, out, false);
  expect_close(out, reference(l, x));
  ::unsetenv("SENTARILL_NO_BNNS");  // read once: stays off
  conv2d_forward(l, x, out, false);
  expect_close(out, reference(l, x));
  // Covers both calls: even with the variable removed between them, no filter may have been
  // created in this process.
  EXPECT_EQ(bnns_conv_stats().creates, 0u);
}

TEST(ConvEnv, FilterThreadSetting) {
  const char* text = env("SENTARILL_BNNS_THREADS");
  ASSERT_NE(text, nullptr);
  struct Setting {
    const char* text;
    std::optional<int32_t> threads;  // none: the default by input size
  };
  // Must list each text that the test is run with. Negative, non-numeric and empty texts fall back
  // to the default by size, one leading plus is dropped, and 0 is a real setting that is passed
  // on.
  const Setting settings[] = {
      {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+3", 3}, {"0", 0}};
  const Setting* s = nullptr;
  for (const Setting& c : settings) {
    if (std::string(c.text) == text) s = &c;
  }
  ASSERT_NE(s, nullptr) << "no expectation for SENTARILL_BNNS_THREADS=" << text;
  // 100 · 80 = 8000 is exactly the size at which the default becomes two threads; 99 · 80 = 7920
  // in the next check is just under it and gets one.
  EXPECT_EQ(bnns_filter_threads(100, 80), s->threads.value_or(2));
  EXPECT_EQ(bnns_filter_threads(99, 80), s->threads.value_or(1));
  ::setenv("SENTARILL_BNNS_THREADS", "5", 1);  // read once
  EXPECT_EQ(bnns_filter_threads(99, 80), s->threads.value_or(1));
  // The filter made with that count still computes the layer.
  const ConvLayer l = small_layer(false);
  const Tensor4 x = input(5, 9);
  Tensor4 out;
  conv2d_forward(l, x, out, false);
  expect_close(out, reference(l, x));
}

TEST(ConvEnv, BothIntegerSwitchesTurnIntegerConvolutionOff) {
  ASSERT_NE(env("SENTARILL_NO_I8_CONV"), nullptr);
  ASSERT_NE(env("SENTARILL_I8_CONV"), nullptr);
  // With both variables set, the one that turns integer convolution off wins.
  EXPECT_FALSE(i8_conv_enabled());
  const ConvLayer l = small_layer(true);
  const Tensor4 x = input(4, 20);
  Tensor4 out;
  // The output gets its final size before the call, as conv2d_try_i8 is called directly and not
  // through conv2d_forward.
  resize_tensor4(out, 1, 4, 4, 20);
  EXPECT_FALSE(conv2d_try_i8(l, x, out, false));
}

TEST(ConvEnv, IntegerSwitchRunsTheRowDotSchemeAnywhere) {
  ASSERT_NE(env("SENTARILL_I8_CONV"), nullptr);
  // An empty feature set hides the processor's extensions, so the same scheme runs on any machine.
  // The override lasts to the end of the test and so covers the network run too.
  const ScopedCpuFeatureOverride portable(CpuFeatures{});
  ASSERT_TRUE(i8_conv_enabled());
  const ConvLayer l = small_layer(true);
  const Tensor4 x = input(4, 37);
  Tensor4 out;
  resize_tensor4(out, 1, 4, 4, 37);
  ASSERT_TRUE(conv2d_try_i8(l, x, out, false));
  expect_close(out, reference(l, x));

  // The whole 8-bit network through it, against the reference runtime.
  auto model = load_embedding_model(testing::models_dir() / "embedding_qdq.onnx");
  ASSERT_TRUE(model) << model.error().to_string();
  const auto feats = testing::read_f32("emb_qdq_t37.in.feats.f32");
  const auto want = testing::read_f32("emb_qdq_t37.embs.f32");
  // The last argument is the number of feature frames, matching the t37 reference files.
  auto got = embed_fbank_resnet34(*model, feats, 37);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), want.size());
  // Dot product and squared lengths for the cosine similarity. The element check allows 0.1 each,
  // which alone would let many small errors add up; the cosine bounds the error of the whole
  // vector.
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ab += double{(*got)[i]} * want[i];
    aa += double{(*got)[i]} * (*got)[i];
    bb += double{want[i]} * want[i];
    EXPECT_NEAR((*got)[i], want[i], 0.1f) << i;
  }
  EXPECT_GE(ab / std::sqrt(aa * bb), 0.999);
}

TEST(ConvEnv, NoGraphSettingHidesCompiledFolders) {
  ASSERT_NE(env("SENTARILL_NO_BNNS_GRAPH"), nullptr);
  // The folder is made under a name that is tried in two ways: first through the variable that
  // points straight at it, then, with that variable removed, as a neighbour of embedding.onnx.
  // Both must come back empty.
  quorlen::testing::TempDir dir;
  quorlen::testing::write_text(dir / "resnet34_bnns.mlmodelc" / "model.mil", "program");
  ::setenv("SENTARILL_RESNET_MLMODELC", (dir / "resnet34_bnns.mlmodelc").c_str(), 1);
  EXPECT_EQ(find_resnet_mlmodelc(dir / "embedding.onnx"), std::nullopt);
  ::unsetenv("SENTARILL_RESNET_MLMODELC");
  EXPECT_EQ(find_resnet_mlmodelc(dir / "embedding.onnx"), std::nullopt);
}

// Pins the process to one processor before the pool exists.
TEST(ConvPoolOneProcessor, LargeLayerRunsEveryJobOnTheCaller) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  // Has to come before the first use of the pool, whose size is taken from the processors
  // available to the process. The processor chosen is the one the test is already running on, so
  // it is known to be allowed.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(conv_pool_workers(), 0u);
  ::setenv("SENTARILL_CONV_THREADS", "4", 1);
  // 256 output channels and about 28 million multiply-adds: four channel jobs.
  ConvLayer l;
  l.c_out = 256;
  l.c_in = 32;
  l.kernel = 3;
  l.pad = 1;
  l.weights_i8.resize(256 * 32 * 9);
  for (std::size_t i = 0; i < l.weights_i8.size(); ++i) {
    // Spreads the weights over -127 to 127 without using -128: i = 0 gives -127, i = 1 gives -90,
    // and i = 7 wraps (259 % 255 = 4) to -123.
    l.weights_i8[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
  }
  l.weight_scales.assign(256, 1.0f);
  l.bias.assign(256, 0.0f);
  l.in_quant = ActQuant{1.0f, 0};
  pack_conv_weights(l);
  const std::size_t h = 8, w = 47;
  std::vector<std::int8_t> in(32 * h * w);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<std::int8_t>(static_cast<int>(i * 11 % 255) - 127);
  }
  // Runs the layer once with the processor's own features, where AVX-512 VNNI exists, and once
  // with all features hidden.
  for (const bool quad : {true, false}) {
    if (quad && !avx512_vnni_available()) continue;
    // Held in an optional so that the override is set only for the second pass and is undone when
    // that pass ends.
    std::optional<ScopedCpuFeatureOverride> portable;
    if (!quad) portable.emplace(CpuFeatures{});
    Tensor4 out;
    resize_tensor4(out, 1, 256, h, w);
    ASSERT_TRUE(conv2d_i8_dispatch(l, 1, h, w, in, out, false, {}));
    // Scales 1 and no bias: every output is its exact sum.
    for (std::size_t o = 0; o < 256; ++o) {
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          // The largest possible sum is 32 · 9 · 127 · 127 = 4,645,152. That fits int32 and lies
          // below 2^24, so the conversion to float is exact and the comparison can demand
          // equality.
          std::int32_t acc = 0;
          for (std::size_t c = 0; c < 32; ++c) {
            for (std::size_t i = 0; i < 3; ++i) {
              for (std::size_t j = 0; j < 3; ++j) {
                const std::ptrdiff_t iy = static_cast<std::ptrdiff_t>(y + i) - 1;
                const std::ptrdiff_t ix = static_cast<std::ptrdiff_t>(x + j) - 1;
                if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(h) ||
                    ix >= static_cast<std::ptrdiff_t>(w)) {
                  continue;
                }
                acc += l.weights_i8[((o * 32 + c) * 3 + i) * 3 + j] * in[(c * h + iy) * w + ix];
              }
            }
          }
          ASSERT_EQ(out.data[(o * h + y) * w + x], static_cast<float>(acc))
              << (quad ? "quad" : "row-dot") << " channel " << o;
        }
      }
    }
  }
}

// SENTARILL_CPU_LEVEL caps the process's level, and overrides cannot go above the cap; a value
// that is unknown or above the processor leaves the processor's own level.
TEST(CpuLevelEnv, CapsTheLevelOfTheProcess) {
  __builtin_cpu_init();
  // Detects the features independently of the library, so the expected level does not come from
  // the code under test.
  CpuFeatures own;
  own.avx512f = __builtin_cpu_supports("avx512f");
  own.avx512bw = __builtin_cpu_supports("avx512bw");
  own.avx512vl = __builtin_cpu_supports("avx512vl");
  own.avx2 = __builtin_cpu_supports("avx2");
  own.fma = __builtin_cpu_supports("fma");
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // AVX-VNNI is reported in CPUID leaf 7, subleaf 1, EAX bit 4. The call returns 0 if the leaf is
  // not supported, and the bit is then not looked at.
  own.avxvnni = __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && ((eax >> 4) & 1u);
  const std::optional<CpuLevel> asked = parse_cpu_level(env("SENTARILL_CPU_LEVEL"));
  // The request counts only when it lies below the processor's level; a text that does not parse
  // or asks for more leaves the processor's own.
  const CpuLevel expected = asked && *asked < level_of(own) ? *asked : level_of(own);
  EXPECT_EQ(cpu_level(), expected);
  ASSERT_FALSE(supported_cpu_levels().empty());
  EXPECT_EQ(supported_cpu_levels().front(), CpuLevel::kPortable);
  EXPECT_EQ(supported_cpu_levels().back(), expected);
  {
    // Asks for the highest level and must still get the cap. The portable override nested inside
    // it goes below the cap, which is allowed, and both are undone at the closing brace.
    const ScopedCpuFeatureOverride top(CpuLevel::kAvx512);
    EXPECT_EQ(cpu_level(), expected);
    const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
    EXPECT_EQ(cpu_level(), CpuLevel::kPortable);
  }
  EXPECT_EQ(cpu_level(), expected);

  // oneDNN's own kernels are capped alike once the level was asked for, and it takes the
  // cap without a word.
  const std::vector<float> a(64 * 64, 0.5f), b(64 * 64, 0.25f);
  std::vector<float> c(64 * 64);
  // The product must be large enough to go to oneDNN, otherwise the checks on its instruction set
  // would say nothing.
  ASSERT_TRUE(uses_blas(64, 64, 64));
  ::testing::internal::CaptureStderr();
  gemm_product(a, b, c, 64, 64, 64);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FLOAT_EQ(c[0], 64 * 0.125f);
  const dnnl_cpu_isa_t isa = dnnl_get_effective_cpu_isa();
  // No level was asked for, so oneDNN was given no cap to compare with.
  if (*env("SENTARILL_CPU_LEVEL") == '\0') return;
  // The portable level maps to SSE4.1, not to something lower. When AVX-512 is expected, none of
  // the branches applies and the instruction set is not checked.
  if (expected == CpuLevel::kPortable) {
    EXPECT_EQ(isa, dnnl_cpu_isa_sse41);
  } else if (expected == CpuLevel::kAvx2) {
    EXPECT_EQ(isa, dnnl_cpu_isa_avx2);
  } else if (expected == CpuLevel::kAvxVnni) {
    EXPECT_EQ(isa, dnnl_cpu_isa_avx2_vnni);
  }
}

// A cap that comes after oneDNN's first kernel is refused: that is said once, with the level
// asked for and oneDNN's answer.
TEST(CpuLevelEnv, ACapOneDnnRefusesIsSaidOnce) {
  ASSERT_STREQ(env("SENTARILL_CPU_LEVEL"), "portable");
  const std::vector<float> a(64 * 64, 0.5f), b(64 * 64, 0.25f);
  std::vector<float> c(64 * 64);
  // oneDNN's own product, before any of ours.
  ASSERT_EQ(dnnl_sgemm('N', 'N', 64, 64, 64, 1.0f, a.data(), 64, b.data(), 64, 0.0f, c.data(), 64),
            dnnl_success);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(uses_blas(64, 64, 64));
  gemm_product(a, b, c, 64, 64, 64);
  // The second product would repeat the message if it were not limited to once per process; the
  // exact match on the captured text would then fail.
  gemm_product(a, b, c, 64, 64, 64);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "sentarill: oneDNN refused SENTARILL_CPU_LEVEL=portable (at most sse41): "
            "invalid_arguments; its kernels may run above that level\n");
  // The refusal affects only which kernels run, not the result: 64 products of 0.5 · 0.25 sum to
  // 8.
  EXPECT_FLOAT_EQ(c[0], 64 * 0.125f);
}

}  // namespace
}  // namespace sentarill::kernels

/*
 * Checks the segmentation forward pass against stored reference outputs, and its activation and
 * log-softmax helpers against hand-worked values. The float model is run as a batch, window by
 * window, on portable code and from several threads, while the int8 model gets looser bounds
 * because of rounding. Tests that loop over CPU levels repeat the same input on each kernel form
 * the machine offers. The float weights are loaded once and shared by the tests that use them. The
 * last test checks that a scratch buffer cannot be borrowed twice at once on one thread.
 */
#include "sentarill/kernels/powerset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "sentarill/kernels/cpu_features.h"
#include "seq1d_phase.h"
#include "testing/cpu_levels.h"
#include "testing/reference_data.h"
#include "thread_scratch.h"

namespace sentarill::kernels {
namespace {

using testing::max_abs_diff;
using testing::models_dir;
using testing::read_f32;
using testing::read_shape;

constexpr std::size_t kWindow = 160000;

// Loaded on first use and kept for the rest of the run. If loading fails, the failure is recorded
// in the test that came first, and later tests get empty weights.
const SegmentationWeights& float_weights() {
  static const SegmentationWeights w = [] {
    auto r = load_segmentation_model(models_dir() / "segmentation_f32.onnx");
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? std::move(*r) : SegmentationWeights{};
  }();
  return w;
}

// The outputs are logarithms, so the exponentials of the 7 classes in a frame must add up to 1.
void expect_distributions(const SegmentationOutput& out) {
  for (std::size_t f = 0; f < out.values.size() / 7; ++f) {
    float s = 0.0f;
    for (std::size_t k = 0; k < 7; ++k) s += std::exp(out.values[f * 7 + k]);
    ASSERT_NEAR(s, 1.0f, 1e-5f) << "frame " << f;
  }
}

TEST(SegmentationForward, FloatModelMatchesReferenceOnABatch) {
  const auto input = read_f32("seg_f32_batch.in.input_values.f32");
  ASSERT_EQ(input.size(), 2 * kWindow);
  EXPECT_EQ(read_shape("seg_f32_batch.log_probabilities.shape"),
            (std::vector<std::size_t>{2, 589, 7}));
  const auto want = read_f32("seg_f32_batch.log_probabilities.f32");
  for_each_cpu_level([&](CpuLevel) {
    auto out = segmentation_forward(float_weights(), input, 2, kWindow);
    // Inside the lambda a failed ASSERT leaves only this call, not the whole test.
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->frames, 589u);
    ASSERT_EQ(out->values.size(), want.size());
    // Float summation order differs across four recurrent layers of 589 steps.
    EXPECT_LT(max_abs_diff(out->values, want), 2e-4f);
    expect_distributions(*out);
  });
}

TEST(SegmentationForward, PortableKernelsMatchReferenceToo) {
  // The generated SincNet filters are mirror images of themselves, as trained ones are, so
  // the test above runs the folded front end where the processor has AVX-512F.
  EXPECT_TRUE(symmetric_bank(float_weights().sinc_filters, 80, 251));
  // With no CPU feature set, leaky_relu takes its scalar path. The override is tied to this
  // object's scope.
  ScopedCpuFeatureOverride portable(CpuFeatures{});
  const auto input = read_f32("seg_f32_batch.in.input_values.f32");
  auto out = segmentation_forward(float_weights(), input, 2, kWindow);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_LT(max_abs_diff(out->values, read_f32("seg_f32_batch.log_probabilities.f32")), 2e-4f);
}

// A single window skips the reordering to batch-major after the LSTMs, so this also compares that
// shortcut with the reordered path.
TEST(SegmentationForward, BatchEqualsSingleWindows) {
  const auto input = read_f32("seg_f32_batch.in.input_values.f32");
  auto both = segmentation_forward(float_weights(), input, 2, kWindow);
  ASSERT_TRUE(both);
  for (std::size_t i = 0; i < 2; ++i) {
    auto one = segmentation_forward(
        float_weights(), std::span<const float>(input).subspan(i * kWindow, kWindow), 1, kWindow);
    ASSERT_TRUE(one);
    // Values are ordered by window, then frame, then class, so window i starts at i × 589 × 7.
    const std::vector<float> part(both->values.begin() + i * 589 * 7,
                                  both->values.begin() + (i + 1) * 589 * 7);
    EXPECT_LT(max_abs_diff(one->values, part), 1e-5f);
  }
}

TEST(SegmentationForward, Int8ModelMatchesReferenceWindowByWindow) {
  auto weights = load_segmentation_model(models_dir() / "segmentation_i8.onnx");
  ASSERT_TRUE(weights) << weights.error().to_string();
  for (const LinearLayer& l : weights->linear) ASSERT_FALSE(l.weights_i8.empty());
  // The first layer has a scale for each of 128 channels and the second a single scale, so both
  // kinds of quantisation are run.
  EXPECT_EQ(weights->linear[0].weight_scales.size(), 128u);
  EXPECT_EQ(weights->linear[1].weight_scales.size(), 1u);
  // Every level, so that a processor with AVX-512 also checks the forms others run.
  for_each_cpu_level([&](CpuLevel) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const std::string run = "seg_i8_w" + std::to_string(i);
      const auto input = read_f32(run + ".in.input_values.f32");
      auto out = segmentation_forward(*weights, input, 1, kWindow);
      ASSERT_TRUE(out) << out.error().to_string();
      // Activations near a rounding boundary may quantise one step apart (the reference rounds
      // x / s before adding the zero point, this forward rounds x / s + z, and float summation
      // orders differ upstream). Such a step moves a frame by a few thousandths; every other
      // frame agrees closely.
      const auto want = read_f32(run + ".log_probabilities.f32");
      ASSERT_EQ(out->values.size(), want.size());
      EXPECT_LT(max_abs_diff(out->values, want), 1e-2f);
      // Counts frames where at least one class is off by more than 1e-4. Up to 589 / 50 = 11 of
      // them may be, which tolerates single rounding steps but not a general drift.
      std::size_t off_frames = 0;
      for (std::size_t f = 0; f < 589; ++f) {
        float worst = 0.0f;
        for (std::size_t k = 0; k < 7; ++k) {
          worst = std::max(worst, std::fabs(out->values[f * 7 + k] - want[f * 7 + k]));
        }
        if (!(worst <= 1e-4f)) ++off_frames;
      }
      EXPECT_LE(off_frames, 589u / 50) << "frames off by more than 1e-4";
      expect_distributions(*out);
    }
  });
}

TEST(SegmentationForward, RefusesBadInputWithKernelTexts) {
  struct Case {
    std::size_t n, t, len;
    std::string text;
  };
  // The cases sit at the edges: 1250 is one sample short of the minimum, and 2599 is one short of
  // 2 × 1300. With n = 0 the length matches the product, so zero has to be refused by itself. With
  // t = 0 the batch error comes first, before the check for short windows.
  const Case cases[] = {
      {1, 1250, 1250, "waveform too short for SincNet: T=1250 (need >= 1251)"},
      {2, 1300, 2599, "waveform batch must be N\u00d71\u00d7T (got n=2, t=1300, len=2599)"},
      {0, 1300, 0, "waveform batch must be N\u00d71\u00d7T (got n=0, t=1300, len=0)"},
      {1, 0, 0, "waveform batch must be N\u00d71\u00d7T (got n=1, t=0, len=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<float> samples(c.len, 0.1f);
    auto r = segmentation_forward(float_weights(), samples, c.n, c.t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(SegmentationForward, ShortestWindowGivesOneFrame) {
  // Three windows of the minimum length, which the front end shrinks to one frame each.
  std::vector<float> samples(3 * 1251);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * i);
  auto r = segmentation_forward(float_weights(), samples, 3, 1251);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->frames, 1u);
  EXPECT_EQ(r->values.size(), 3u * 7u);
  EXPECT_EQ(segmentation_frames(1251), 1u);
  EXPECT_EQ(segmentation_frames(160000), 589u);
}

// Only sizes are checked on entry, so a NaN sample is no error. It spreads through the
// normalisation and comes out as NaN in the result.
TEST(SegmentationForward, NanInputPassesThrough) {
  std::vector<float> samples(4000, 0.2f);
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  auto r = segmentation_forward(float_weights(), samples, 1, samples.size());
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(r->values[0]));
}

TEST(SegmentationForward, ThreadsShareWeights) {
  std::vector<float> samples(2 * 20000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.003f * i * (1 + i % 7));
  auto alone = segmentation_forward(float_weights(), samples, 2, 20000);
  ASSERT_TRUE(alone);
  std::vector<std::vector<float>> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) {
      threads.emplace_back([&] {
        auto out = segmentation_forward(float_weights(), samples, 2, 20000);
        if (out) r = std::move(out->values);
      });
    }
  }
  // Exact equality is meant here, because every thread runs the same code on the same input.
  for (const auto& r : results) EXPECT_EQ(r, alone->values);
}

TEST(LeakyRelu, ScalesOnlyNegativeValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Six values are fewer than one vector of eight, so this covers the scalar loop alone; the next
  // test covers the vector forms.
  std::vector<float> v = {-2.0f, 0.0f, 3.0f, nan, -inf, inf};
  leaky_relu(v);
  EXPECT_EQ(v[0], -2.0f * 0.01f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 3.0f);
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_EQ(v[4], -inf);
  EXPECT_EQ(v[5], inf);
}

TEST(LeakyRelu, VectorFormGivesTheScalarValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 37 is 2 × 16 + 5 and also 4 × 8 + 5, so both vector widths run their loop and leave a tail.
  // The NaN at 3 and the −0 at 20 fall in the vector part, the tiny negative at 35 in the tail.
  std::vector<float> v(37);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(1.7f * static_cast<float>(i)) * 5.0f;
  v[3] = nan;
  v[20] = -0.0f;
  v[35] = -1e-30f;
  std::vector<float> scalar = v;
  {
    ScopedCpuFeatureOverride portable(CpuFeatures{});
    leaky_relu(scalar);
  }
  for_each_cpu_level([&](CpuLevel) {
    std::vector<float> got = v;
    leaky_relu(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(scalar[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(got[i], scalar[i]) << i;
        // −0 equals 0 in the comparison above, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(got[i]), std::signbit(scalar[i])) << i;
      }
    }
  });
}

TEST(LogSoftmax, NanAndInfinityRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {
      1000.0f, 999.0f, 998.0f, 0.0f, 0.0f, 0.0f, 0.0f,  // large values stay finite
      1.0f,    nan,    2.0f,   3.0f, 4.0f, 5.0f, 6.0f,  // one NaN spoils the frame
      -inf,    0.0f,   0.0f,   0.0f, 0.0f, 0.0f, 0.0f,  // −∞ is a probability of 0
      nan,     nan,    nan,    nan,  nan,  nan,  nan,
  };
  log_softmax_rows(v, 7);
  float s = 0.0f;
  for (int k = 0; k < 7; ++k) {
    ASSERT_TRUE(std::isfinite(v[k]));
    s += std::exp(v[k]);
  }
  EXPECT_NEAR(s, 1.0f, 1e-4f);  // one step of a float near 1000 is 6e-5
  // The four zeros in the row lie 1000 below the maximum and add exp(−1000), which is 0 in float,
  // so only the first three values count.
  EXPECT_NEAR(v[0], -std::log(1.0f + std::exp(-1.0f) + std::exp(-2.0f)), 1e-4f);
  for (int k = 7; k < 14; ++k) EXPECT_TRUE(std::isnan(v[k]));
  EXPECT_EQ(v[14], -inf);
  // Six equal values and one of probability 0 leave 1/6 for each of the six.
  EXPECT_NEAR(v[15], -std::log(6.0f), 1e-6f);
  for (int k = 21; k < 28; ++k) EXPECT_TRUE(std::isnan(v[k]));
}

struct Buffers {
  std::vector<float> v;
};

TEST(ThreadScratchDeathTest, ReenteringStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // BLAS keeps threads of its own
  // The first loan is still held when the second is asked for. The child process has to die with
  // this text on its error output, so a mere error return would not pass.
  EXPECT_DEATH(
      {
        auto a = ThreadScratch<Buffers>::borrow("scratch re-entered");
        auto b = ThreadScratch<Buffers>::borrow("scratch re-entered");
      },
      "scratch re-entered");
}

}  // namespace
}  // namespace sentarill::kernels

/*
 * Runs the whole bidirectional layer on stored cases and compares its output with the stored
 * output or with that of the portable level. A case is loaded by name and its W, R and B tensors
 * are made into a layer, using sizes that the test itself supplies. Further tests change a single
 * input step to see which outputs move, pass a sequence without steps, and check the scalar
 * sigmoid at its clamps.
 */
#include "sentarill/kernels/lstm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/segmentation_weights.h"
#include "testing/cpu_levels.h"
#include "testing/reference_data.h"

namespace sentarill::kernels {
namespace {

using testing::load_case;
using testing::max_abs_diff;

// The sizes are not read from the case, so they must agree with the stored tensors.
struct LstmRun {
  std::string name;
  std::size_t t, b, i, h;
};

const LstmRun kRuns[] = {
    {"lstm_h8", 9, 2, 5, 8},      // per-step products on the own kernel
    {"lstm_h20", 6, 9, 7, 20},    // tiled own kernel; 16 vector units and a scalar tail
    {"lstm_h128", 5, 1, 6, 128},  // per-step products on BLAS
};

TEST(BiLstmLayer, MatchesReferenceAtEveryLevel) {
  for_each_cpu_level([](CpuLevel) {
    for (const LstmRun& r : kRuns) {
      SCOPED_TRACE(r.name);
      auto c = load_case(r.name);
      auto layer = load_bilstm_layer(c.weights, "W", "R", "B", r.i, r.h);
      ASSERT_TRUE(layer) << layer.error().to_string();
      std::vector<float> out;
      bilstm_layer_forward(*layer, c.input, r.t, r.b, out);
      // Both directions share the last axis, which is therefore 2H wide.
      EXPECT_EQ(c.output_dims, (std::vector<std::size_t>{r.t, r.b, 2 * r.h}));
      EXPECT_LT(max_abs_diff(out, c.output), 2e-6f);
    }
  });
}

TEST(BiLstmLayer, VectorGatesAgreeWithPortableOnes) {
  for (auto [name, in, hidden, t, b] :
       {std::tuple{"lstm_h20", 7, 20, 6, 9}, std::tuple{"lstm_h128", 6, 128, 5, 1}}) {
    SCOPED_TRACE(name);
    auto c = load_case(name);
    auto layer = load_bilstm_layer(c.weights, "W", "R", "B", in, hidden);
    ASSERT_TRUE(layer);
    std::vector<float> want;
    {
      const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
      bilstm_layer_forward(*layer, c.input, t, b, want);
    }
    ASSERT_EQ(want.size(), std::size_t(t * b * 2 * hidden));
    for_each_cpu_level([&](CpuLevel) {
      std::vector<float> got;
      bilstm_layer_forward(*layer, c.input, t, b, got);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_LT(max_abs_diff(got, want), 1e-6f);
    });
  }
}

TEST(BiLstmLayer, DirectionsSeeOnlyTheirSideOfTheSequence) {
  auto c = load_case("lstm_h8");
  auto layer = load_bilstm_layer(c.weights, "W", "R", "B", 5, 8);
  ASSERT_TRUE(layer);
  const std::size_t t = 9, b = 2, in = 5, h = 8, step = 4;
  std::vector<float> changed = c.input;
  // Changes step 4 of 9 in both sequences, so forward outputs at steps 0 to 3 and backward outputs
  // at steps 5 to 8 cannot depend on it.
  for (std::size_t i = 0; i < b * in; ++i) changed[step * b * in + i] += 1.0f;
  std::vector<float> base, moved;
  bilstm_layer_forward(*layer, c.input, t, b, base);
  bilstm_layer_forward(*layer, changed, t, b, moved);
  for (std::size_t s = 0; s < t; ++s) {
    for (std::size_t seq = 0; seq < b; ++seq) {
      const std::size_t at = (s * b + seq) * 2 * h;
      bool fwd_same = true, bwd_same = true;
      for (std::size_t j = 0; j < h; ++j) {
        // Exact equality works here because an output that does not see the change comes from the
        // same arithmetic on the same numbers.
        fwd_same = fwd_same && base[at + j] == moved[at + j];
        bwd_same = bwd_same && base[at + h + j] == moved[at + h + j];
      }
      // At step 4 itself both conditions are false, so both directions must move.
      EXPECT_EQ(fwd_same, s < step) << "forward at step " << s;
      EXPECT_EQ(bwd_same, s > step) << "backward at step " << s;
    }
  }
}

TEST(BiLstmLayer, EmptySequenceWritesNothing) {
  BiLstmLayer layer;
  layer.hidden = 4;
  layer.input = 3;
  layer.input_weights.assign(2 * 3 * 16, 0.1f);
  layer.recurrent_weights.assign(2 * 4 * 16, 0.1f);
  layer.bias.assign(2 * 16, 0.0f);
  // Starts non-empty, so the test fails if the layer leaves old contents in place.
  std::vector<float> out = {1.0f, 2.0f};
  bilstm_layer_forward(layer, {}, 0, 2, out);
  EXPECT_TRUE(out.empty());
}

TEST(LstmSigmoid, SaturatesExactlyAbove40) {
  // exp(-40) is about 4e-18, far below what a float can add to 1, so the quotient is exactly 1.
  EXPECT_EQ(lstm_sigmoid(50.0f), 1.0f);
  EXPECT_EQ(lstm_sigmoid(40.5f), 1.0f);
  // Inputs below -40 count as -40, which leaves a tiny value instead of 0.
  EXPECT_EQ(lstm_sigmoid(-1000.0f), 1.0f / (1.0f + std::exp(40.0f)));
  EXPECT_EQ(lstm_sigmoid(0.0f), 0.5f);
}

}  // namespace
}  // namespace sentarill::kernels

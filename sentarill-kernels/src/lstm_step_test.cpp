/*
 * Checks one recurrent step, and then the whole bidirectional layer, against plain arithmetic.
 * Layers and states are drawn from seeded generators; run_step calls the step on a copy of the
 * state, and reference_step works out the same result from a matrix product and scalar gate
 * formulas. The comparisons are repeated per CPU level, because the CPU features and the presence
 * of packed panels decide which kernel a step uses. The panels are a second copy of the recurrent
 * weights, so a test that changes one of the two must keep the other in mind.
 */
#include "lstm_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/gemm.h"
#include "sentarill/kernels/lstm.h"
#include "testing/cpu_levels.h"

namespace sentarill::kernels {
namespace {

// Draws from the caller's generator, so the order of the calls decides which values each vector
// gets.
std::vector<float> random_values(std::size_t n, std::mt19937& rng, float bound) {
  std::uniform_real_distribution<float> d(-bound, bound);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

BiLstmLayer random_layer(std::size_t hidden, unsigned seed) {
  std::mt19937 rng(seed);
  BiLstmLayer layer;
  layer.hidden = hidden;
  layer.input = 3;
  // The bound shrinks with the square root of H, so a sum over H products has a similar spread at
  // each size: H 8 gives about 0.71, H 128 about 0.18.
  const float bound = 2.0f / std::sqrt(static_cast<float>(hidden));
  layer.input_weights = random_values(2 * 3 * 4 * hidden, rng, bound);
  layer.recurrent_weights = random_values(2 * hidden * 4 * hidden, rng, bound);
  layer.bias = random_values(2 * 4 * hidden, rng, bound);
  // Packing reads recurrent_weights, so it has to follow their filling and be repeated after any
  // later change to them.
  pack_recurrent_panels(layer);
  return layer;
}

struct StepState {
  std::vector<float> g, h_prev, c;
};

// Braced initialisers are evaluated left to right, so one seed fixes g, then h_prev, then c.
StepState random_state(std::size_t hidden, std::size_t b, unsigned seed) {
  std::mt19937 rng(seed);
  return {random_values(b * 4 * hidden, rng, 3.0f), random_values(b * hidden, rng, 1.0f),
          random_values(b * hidden, rng, 2.0f)};
}

struct StepResult {
  std::vector<float> h, c;
};

// Takes the state by value because the step overwrites g and c; the caller can start again from
// the same state.
StepResult run_step(const BiLstmLayer& layer, std::size_t direction, StepState s, std::size_t b) {
  // A hidden value is a sigmoid times a tanh and stays within -1 and 1, so an entry the step fails
  // to write shows up as -7.
  std::vector<float> h(b * layer.hidden, -7.0f);
  lstm_step(layer, direction, s.g, s.h_prev, h, s.c, b);
  return {h, s.c};
}

// The product on gemm_accumulate, then the ordinary gate formulas.
StepResult reference_step(const BiLstmLayer& layer, std::size_t direction, StepState s,
                          std::size_t b) {
  const std::size_t hid = layer.hidden, g4 = 4 * hid;
  // The two directions lie one after the other, H × 4H each; with H 20, direction 1 starts at
  // 1600.
  const std::span<const float> rh(layer.recurrent_weights.data() + direction * hid * g4, hid * g4);
  gemm_accumulate(s.h_prev, rh, s.g, b, g4, hid);
  std::vector<float> h(b * hid);
  for (std::size_t r = 0; r < b; ++r) {
    for (std::size_t j = 0; j < hid; ++j) {
      const float* g = s.g.data() + r * g4;
      // The 4H sums of a sequence are four blocks of H: input gate, output gate, forget gate,
      // candidate.
      const float i = lstm_sigmoid(g[j]), o = lstm_sigmoid(g[hid + j]),
                  f = lstm_sigmoid(g[2 * hid + j]), cand = std::tanh(g[3 * hid + j]);
      // A reference into the state, so the new cell is stored before the hidden value is taken
      // from it; using the old cell would give another result.
      float& c = s.c[r * hid + j];
      c = i * cand + f * c;
      h[r * hid + j] = o * std::tanh(c);
    }
  }
  return {h, s.c};
}

// Cuts sequence r out of a batch as a state of its own with b 1.
StepState row_of(const StepState& s, std::size_t hidden, std::size_t r) {
  auto slice = [r](const std::vector<float>& v, std::size_t width) {
    return std::vector<float>(v.begin() + r * width, v.begin() + (r + 1) * width);
  };
  return {slice(s.g, 4 * hidden), slice(s.h_prev, hidden), slice(s.c, hidden)};
}

// Without packed panels every level takes gemm_accumulate and its own gate step.
TEST(LstmStep, UnpackedLayerMatchesTheProductAndGates) {
  for_each_cpu_level([](CpuLevel) {
    for (std::size_t hidden : {8, 20, 128}) {
      BiLstmLayer layer = random_layer(hidden, 7);
      // random_layer has already packed the panels; emptying them takes the panel kernel out of
      // play on the vector levels too.
      layer.recurrent_panels.clear();
      for (std::size_t b : {1, 3, 16}) {
        SCOPED_TRACE(::testing::Message() << "H " << hidden << " B " << b);
        const StepState state = random_state(hidden, b, 200 + b);
        const StepResult got = run_step(layer, 1, state, b);
        const StepResult want = reference_step(layer, 1, state, b);
        for (std::size_t i = 0; i < got.h.size(); ++i) {
          ASSERT_NEAR(got.h[i], want.h[i], 4e-6f) << "h at " << i;
          ASSERT_NEAR(got.c[i], want.c[i], 4e-6f) << "c at " << i;
        }
      }
    }
  });
}

// H 8 and 20 take gemm_accumulate's own kernels, H 128 the library; on a vector level the
// panel kernel, with H 20 a part-filled last panel.
TEST(LstmStep, MatchesTheProductAndGatesAndDoesNotDependOnTheBatch) {
  for_each_cpu_level([](CpuLevel level) {
    const bool portable = level == CpuLevel::kPortable;
    for (std::size_t hidden : {8, 20, 128}) {
      const BiLstmLayer layer = random_layer(hidden, 5);
      for (std::size_t b : {1, 2, 3, 4, 5, 7, 16}) {
        for (std::size_t direction : {0, 1}) {
          SCOPED_TRACE(::testing::Message() << "H " << hidden << " B " << b << " d " << direction);
          const StepState state = random_state(hidden, b, 100 + b);
          const StepResult got = run_step(layer, direction, state, b);
          const StepResult want = reference_step(layer, direction, state, b);
          for (std::size_t i = 0; i < got.h.size(); ++i) {
            ASSERT_NEAR(got.h[i], want.h[i], 4e-6f) << "h at " << i;
            ASSERT_NEAR(got.c[i], want.c[i], 4e-6f) << "c at " << i;
          }
          // The library's products sum in an order of their own for each M.
          if (portable) continue;
          for (std::size_t r = 0; r < b; ++r) {
            // Steps the sequence alone from the same start, to compare with its row in the batch.
            const StepResult alone = run_step(layer, direction, row_of(state, hidden, r), 1);
            for (std::size_t j = 0; j < hidden; ++j) {
              // Bit for bit: the same sums in the same order.
              ASSERT_EQ(alone.h[j], got.h[r * hidden + j]) << "sequence " << r << " unit " << j;
              ASSERT_EQ(alone.c[j], got.c[r * hidden + j]) << "sequence " << r << " unit " << j;
            }
          }
        }
      }
    }
  });
}

// Gate sums far out on both sides, at the clamps and NaN: every vector level gives the
// portable values within a few units in the last place, and NaN where they are NaN.
TEST(LstmStep, VectorGatesAgreeWithPortableOnesAtTheEdges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float edges[] = {0.0f,  -0.0f,  0.3f,  -0.6249f, 0.625f, -0.7f,  3.0f,
                         -9.5f, 39.9f,  40.0f, 40.5f,    -40.0f, -41.0f, 86.0f,
                         88.0f, -88.0f, 1e30f, -1e30f,   1e-30f, nan};
  const std::size_t hidden = 20, b = 3, n = sizeof(edges) / sizeof(edges[0]);
  BiLstmLayer layer = random_layer(hidden, 6);
  // No recurrent product, so the sums are exactly the edge values.
  std::fill(layer.recurrent_weights.begin(), layer.recurrent_weights.end(), 0.0f);
  // The panel kernel would still add the old product if the panels were not rebuilt from the
  // zeroed weights.
  pack_recurrent_panels(layer);
  StepState state = random_state(hidden, b, 12);
  // 7 shares no factor with the 20 edges, so the 240 sums take each edge 12 times; i 3 gives index
  // 21 % 20 = 1.
  for (std::size_t i = 0; i < state.g.size(); ++i) state.g[i] = edges[(i * 7) % n];
  // Another stride and a start at 1 pair the cells with different gate edges; the 60 cells take
  // each edge three times.
  for (std::size_t i = 0; i < state.c.size(); ++i) state.c[i] = edges[(i * 3 + 1) % n];
  StepResult want;
  {
    // The block ends the override before the levels are walked below.
    const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
    want = run_step(layer, 0, state, b);
  }
  for_each_cpu_level([&](CpuLevel) {
    const StepResult got = run_step(layer, 0, state, b);
    for (std::size_t i = 0; i < want.h.size(); ++i) {
      for (auto [g, w] : {std::pair{got.h[i], want.h[i]}, std::pair{got.c[i], want.c[i]}}) {
        // A NaN compares as unequal to everything, so ASSERT_NEAR cannot check it.
        if (std::isnan(w)) {
          ASSERT_TRUE(std::isnan(g)) << "at " << i;
        } else {
          // Absolute up to 1 and relative above: a cell of 1e30 may differ by 4e23.
          ASSERT_NEAR(g, w, 4e-7f * std::max(1.0f, std::fabs(w))) << "at " << i;
        }
      }
    }
  });
}

// The layer reads and writes its hidden states in the output rows and alternates the panel
// order from step to step; it must still be the steps one after the other.
TEST(LstmLayerSteps, LayerEqualsItsStepsOneAfterTheOther) {
  const std::size_t t = 7, in = 3;
  for (std::size_t hidden : {20, 128}) {
    const BiLstmLayer layer = random_layer(hidden, 8);
    for (std::size_t b : {1, 2, 3, 4, 5}) {
      SCOPED_TRACE(::testing::Message() << "H " << hidden << " B " << b);
      std::mt19937 rng(30 + b);
      const std::vector<float> x = random_values(t * b * in, rng, 1.0f);
      std::vector<float> got;
      bilstm_layer_forward(layer, x, t, b, got);

      const std::size_t g4 = 4 * hidden;
      std::vector<float> want(t * b * 2 * hidden);
      for (std::size_t d = 0; d < 2; ++d) {
        std::vector<float> g(t * b * g4);
        linear_sgemm(x, std::span<const float>(layer.input_weights).subspan(d * in * g4, in * g4),
                     std::span<const float>(layer.bias).subspan(d * g4, g4), g, t * b, g4, in);
        // Each direction starts from zero hidden and cell states, with nothing carried over from
        // the other.
        std::vector<float> h(b * hidden, 0.0f), h_next(b * hidden), c(b * hidden, 0.0f);
        for (std::size_t s = 0; s < t; ++s) {
          // Direction 1 runs from the last step to the first: with t 7, s 0 is step 6.
          const std::size_t step = d == 0 ? s : t - 1 - s;
          lstm_step(layer, d, std::span<float>(g).subspan(step * b * g4, b * g4), h, h_next, c, b);
          for (std::size_t r = 0; r < b; ++r) {
            // An output row is 2H wide with direction 0 in front; H 20, b 3, step 2, sequence 1,
            // direction 1 starts at (2 × 3 + 1) × 40 + 20 = 300.
            std::copy_n(h_next.begin() + r * hidden, hidden,
                        want.begin() + (step * b + r) * 2 * hidden + d * hidden);
          }
          // The new hidden states become the previous ones of the next step; c needs no swap,
          // being updated in place.
          h.swap(h_next);
        }
      }
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
    }
  }
}

// Zeroing the panels alone shows which copy of the weights a step reads: the result must stay
// equal on the portable level and change on the others.
TEST(LstmStepPaths, VectorStepReadsThePanelsAndThePortableOneThePlainWeights) {
  const BiLstmLayer layer = random_layer(20, 9);
  BiLstmLayer zeroed = layer;
  std::fill(zeroed.recurrent_panels.begin(), zeroed.recurrent_panels.end(), 0.0f);
  const StepState state = random_state(20, 3, 4);
  for_each_cpu_level([&](CpuLevel level) {
    if (level == CpuLevel::kPortable) {
      EXPECT_EQ(run_step(zeroed, 1, state, 3).h, run_step(layer, 1, state, 3).h);
    } else {
      EXPECT_NE(run_step(zeroed, 1, state, 3).h, run_step(layer, 1, state, 3).h);
    }
  });
}

TEST(LstmStepPaths, PanelsHoldTheGatesOfSixteenUnitsAndZerosPastH) {
  BiLstmLayer layer;
  layer.hidden = 20;
  layer.recurrent_weights.resize(2 * 20 * 80);
  // The weights run from 1 to 3200, all different and none zero, so a misplaced or missing entry
  // cannot pass for the right one.
  for (std::size_t i = 0; i < layer.recurrent_weights.size(); ++i) {
    layer.recurrent_weights[i] = static_cast<float>(i + 1);
  }
  pack_recurrent_panels(layer);
  // 20 units need two panels of 16: 2 directions × 2 panels × 20 rows × 4 gates × 16 lanes = 5120.
  ASSERT_EQ(layer.recurrent_panels.size(), 2u * 2 * 20 * 64);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(layer.recurrent_panels.data()) % 64, 0u);
  // Direction 1, panel 1 (units 16..31), row k 3, gate f (2), unit 17 → lane 1.
  const std::size_t at = ((1 * 2 + 1) * 20 + 3) * 64 + 2 * 16 + 1;
  // The panel index is 63 × 64 + 33 = 4065 and the plain one 23 × 80 + 57 = 1897.
  EXPECT_EQ(layer.recurrent_panels[at], layer.recurrent_weights[(20 + 3) * 80 + 2 * 20 + 17]);
  // Unit 20 does not exist: lane 4 of the same panel row is zero.
  EXPECT_EQ(layer.recurrent_panels[at + 3], 0.0f);
}

}  // namespace
}  // namespace sentarill::kernels

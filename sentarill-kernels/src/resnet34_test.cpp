#include "sentarill/kernels/resnet34.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "sentarill/kernels/conv_i8.h"
#include "sentarill/kernels/cpu_features.h"
#include "testing/cpu_levels.h"
#include "testing/reference_data.h"

namespace sentarill::kernels {
namespace {

using testing::models_dir;
using testing::read_f32;

const EmbeddingModel& model(const std::string& file) {
  static std::map<std::string, EmbeddingModel> models;
  auto it = models.find(file);
  if (it == models.end()) {
    auto m = load_embedding_model(models_dir() / file);
    if (!m) ADD_FAILURE() << m.error().to_string();
    it = models.emplace(file, m ? std::move(*m) : EmbeddingModel{}).first;
  }
  return it->second;
}

double cosine(std::span<const float> a, std::span<const float> b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

float max_abs(std::span<const float> a, std::span<const float> b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = std::fabs(a[i] - b[i]);
    if (!(d <= worst)) worst = d;
  }
  return worst;
}

std::vector<float> minus(std::span<const float> a, std::span<const float> b) {
  std::vector<float> d(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  return d;
}

// The chunks of one generated run: its features (T × 80 each) and the reference embeddings.
struct RunData {
  std::vector<std::vector<float>> feats;
  std::vector<std::vector<float>> embs;
};

RunData load_run(const std::string& name, std::size_t t) {
  RunData r;
  const auto feats = read_f32(name + ".in.feats.f32");
  const auto embs = read_f32(name + ".embs.f32");
  const std::size_t n = feats.size() / (t * kMelBins);
  EXPECT_EQ(embs.size(), n * kEmbeddingSize);
  for (std::size_t i = 0; i < n; ++i) {
    r.feats.emplace_back(feats.begin() + i * t * kMelBins, feats.begin() + (i + 1) * t * kMelBins);
    r.embs.emplace_back(embs.begin() + i * kEmbeddingSize, embs.begin() + (i + 1) * kEmbeddingSize);
  }
  return r;
}

std::vector<float> embed(const EmbeddingModel& m, const std::vector<float>& feats, std::size_t t) {
  auto out = embed_fbank_resnet34(m, feats, t);
  if (!out) {
    ADD_FAILURE() << out.error().to_string();
    return std::vector<float>(kEmbeddingSize);
  }
  return *out;
}

// Checked per item (cosine and largest difference) and on the difference between two items,
// since the random networks map different inputs to close embeddings. The 8-bit network
// quantises every activation: a value that float summation order (or the reference's ties to
// even) moves across a rounding boundary changes by a whole step, and such steps travel
// through the later layers, so its bounds are wider.
struct ReferenceCase {
  const char* run;
  const char* model;
  std::size_t t;
  float max_abs;
  double delta_cosine;
};

constexpr float kFloatMaxAbs = 1e-4f;
constexpr float kQdqMaxAbs = 0.1f;

void expect_matches_reference(const ReferenceCase& c) {
  SCOPED_TRACE(c.run);
  const RunData run = load_run(c.run, c.t);
  ASSERT_FALSE(run.feats.empty());
  std::vector<std::vector<float>> ours;
  for (const auto& f : run.feats) ours.push_back(embed(model(c.model), f, c.t));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_GE(cosine(ours[i], run.embs[i]), 0.999) << "item " << i;
    EXPECT_LE(max_abs(ours[i], run.embs[i]), c.max_abs) << "item " << i;
  }
  if (ours.size() >= 2) {
    EXPECT_GE(cosine(minus(ours[0], ours[1]), minus(run.embs[0], run.embs[1])), c.delta_cosine);
  }
}

TEST(EmbeddingForward, FloatModelMatchesReference) {
  for_each_cpu_level([](CpuLevel) {
    for (const ReferenceCase& c :
         {ReferenceCase{"emb_f32_t200", "embedding_f32.onnx", 200, kFloatMaxAbs, 0.999},
          ReferenceCase{"emb_f32_t37", "embedding_f32.onnx", 37, kFloatMaxAbs, 0.999}}) {
      expect_matches_reference(c);
    }
  });
}

TEST(EmbeddingForward, QuantisedModelMatchesReference) {
  // Every level, so that a processor with AVX-512 also checks the forms others run.
  for_each_cpu_level([](CpuLevel) {
    for (const ReferenceCase& c :
         {ReferenceCase{"emb_qdq_t200", "embedding_qdq.onnx", 200, kQdqMaxAbs, 0.8},
          ReferenceCase{"emb_qdq_t37", "embedding_qdq.onnx", 37, kQdqMaxAbs, 0.8}}) {
      expect_matches_reference(c);
    }
  });
}

TEST(EmbeddingForward, QuantisedModelOnTheFloatPathMatchesReference) {
  // Without the processor features the integer convolutions stand aside and the float path
  // simulates the quantised network.
  const ScopedCpuFeatureOverride portable(CpuFeatures{});
  ASSERT_FALSE(i8_conv_enabled());
  expect_matches_reference({"emb_qdq_t200", "embedding_qdq.onnx", 200, kQdqMaxAbs, 0.8});
}

TEST(EmbeddingForward, IntegerPathAgreesWithFloatQuantisedPath) {
  if (!i8_conv_enabled()) GTEST_SKIP() << "no AVX-512 VNNI: the integer path is off";
  const RunData run = load_run("emb_qdq_t200", 200);
  for (const auto& f : run.feats) {
    const auto integer = embed(model("embedding_qdq.onnx"), f, 200);
    std::vector<float> floating;
    {
      const ScopedCpuFeatureOverride portable(CpuFeatures{});
      floating = embed(model("embedding_qdq.onnx"), f, 200);
    }
    // The same arithmetic apart from summation order and where rounding happens.
    EXPECT_GE(cosine(integer, floating), 0.999);
    EXPECT_LE(max_abs(integer, floating), kQdqMaxAbs);
  }
}

TEST(EmbeddingForward, BatchEqualsSingleCalls) {
  const RunData run = load_run("emb_f32_t200", 200);
  for (const char* file : {"embedding_f32.onnx", "embedding_qdq.onnx"}) {
    SCOPED_TRACE(file);
    const auto batch = embed_fbank_batch(model(file), run.feats);
    ASSERT_EQ(batch.size(), run.feats.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto single = embed(model(file), run.feats[i], 200);
      EXPECT_LE(max_abs(batch[i], single), 1e-6f) << "item " << i;
    }
  }
}

TEST(EmbeddingForward, ThreadsShareOneModel) {
  // Per-thread buffers and marks, and filters handed to one thread at a time.
  const RunData run = load_run("emb_f32_t37", 37);
  ASSERT_EQ(run.feats.size(), 1u);
  for (const char* file : {"embedding_f32.onnx", "embedding_qdq.onnx"}) {
    SCOPED_TRACE(file);
    const EmbeddingModel& m = model(file);
    const auto want = embed(m, run.feats[0], 37);
    std::vector<std::vector<float>> got(3);
    std::vector<std::thread> threads;
    for (auto& g : got) {
      threads.emplace_back([&] {
        for (int r = 0; r < 3; ++r) g = embed(m, run.feats[0], 37);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_LE(max_abs(g, want), 1e-6f);
  }
}

TEST(EmbeddingForward, RefusesEmptyOrIllShapedFeatures) {
  const EmbeddingModel m;  // refused before any layer runs
  auto none = embed_fbank_resnet34(m, {}, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "need at least 1 fbank frame");
  const std::vector<float> short_by_one(799, 0.5f);
  auto bad = embed_fbank_resnet34(m, short_by_one, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "fbank must be T\u00d780 (got T=10, mels=79)");
}

TEST(EmbeddingForward, TrunkGeometryFollowsTheStrides) {
  const EmbeddingModel& f = model("embedding_f32.onnx");
  Tensor4 x;
  resize_tensor4(x, 1, 1, kMelBins, 200);
  std::fill(x.data.begin(), x.data.end(), 0.25f);
  const Tensor4 trunk = resnet_trunk_forward(f, x);
  EXPECT_EQ((std::vector<std::size_t>{trunk.n, trunk.c, trunk.h, trunk.w}),
            (std::vector<std::size_t>{1, 256, 10, 25}));
  EXPECT_EQ(stats_pool(trunk, 0).size(), 5120u);
  // One frame keeps a trunk width of 1; eight frames are the shortest the graph would take.
  for (const char* file : {"embedding_f32.onnx", "embedding_qdq.onnx"}) {
    for (std::size_t t : {1u, 7u, 8u}) {
      SCOPED_TRACE(std::string(file) + " T=" + std::to_string(t));
      std::vector<float> feats(t * kMelBins);
      for (std::size_t i = 0; i < feats.size(); ++i) feats[i] = -4.0f + 0.01f * (i % 97);
      const auto e = embed(model(file), feats, t);
      ASSERT_EQ(e.size(), kEmbeddingSize);
      for (float v : e) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

TEST(EmbeddingForward, GraphOnlyModelFailsWhenTheGraphDeclines) {
  EmbeddingModel m;
  m.graph_only = true;
  m.model_path = models_dir() / "embedding_f32.onnx";
  for (std::size_t t : {7u, 8u}) {
    auto r = embed_fbank_resnet34(m, std::vector<float>(t * kMelBins, 0.0f), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "not a usable sentarill kernel model: compiled ResNet graph failed to run");
  }
}

Tensor4 single_frame_trunk() {
  Tensor4 t;
  resize_tensor4(t, 1, 256, 10, 1);
  for (std::size_t i = 0; i < t.data.size(); ++i) t.data[i] = 0.001f * static_cast<float>(i);
  return t;
}

TEST(StatsPool, SingleFrameGivesTheEpsilonDeviation) {
  const Tensor4 t = single_frame_trunk();
  const auto p = stats_pool(t, 0);
  for (std::size_t r = 0; r < 2560; ++r) {
    ASSERT_EQ(p[r], t.data[r]);
    ASSERT_FLOAT_EQ(p[2560 + r], std::sqrt(1e-7f));
  }
}

TEST(StatsPool, QuantisedSingleFrameTakesAZeroFactor) {
  const Tensor4 t = single_frame_trunk();
  const PoolQuant q{{0.02f, 0}, {0.01f, -128}, {1.0f, -128}, {0.01f, -128}, {1e-9f, -128}};
  const auto p = stats_pool_quantized(t, 0, q);
  const float dev = std::sqrt(qdq(0.0f, q.unbiased) + qdq(1e-7f, q.epsilon));
  for (std::size_t r = 0; r < 2560; ++r) {
    ASSERT_EQ(p[r], t.data[r]);
    ASSERT_EQ(p[2560 + r], dev);
  }
  // Two frames: the unbiased variance of (0, 0.2) is 0.02.
  Tensor4 two;
  resize_tensor4(two, 1, 1, 1, 2);
  two.data = {0.0f, 0.2f};
  EXPECT_NEAR(stats_pool_quantized(two, 0, q)[1], std::sqrt(0.02f), 1e-3f);
}

// At every level, in blocks of rows and with a pooled vector shorter than the rows (a tail of
// inputs), each row summed from its bias in input order.
TEST(EmbeddingHead, WithoutHeadQuantisationIsTheAffineMapMinusTheMean) {
  EmbeddingModel m;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  m.seg1_weight.resize(256 * 5120);
  for (float& w : m.seg1_weight) w = 0.02f * d(rng);
  m.seg1_bias.assign(256, 0.5f);
  m.mean_vec.assign(256, 0.25f);
  for (const std::size_t len : {std::size_t{5120}, std::size_t{5117}}) {
    SCOPED_TRACE("inputs " + std::to_string(len));
    std::vector<float> p(len);
    for (float& v : p) v = d(rng);
    std::vector<float> want(256);
    for (std::size_t i = 0; i < 256; ++i) {
      float g = m.seg1_bias[i];
      for (std::size_t j = 0; j < len; ++j) g += m.seg1_weight[i * 5120 + j] * p[j];
      want[i] = g - m.mean_vec[i];
    }
    for_each_cpu_level([&](CpuLevel) {
      m.head_quant.reset();
      EXPECT_EQ(embedding_head_forward(m, p), want);
      m.head_quant = ActQuant{0.5f, 0};
      const auto q = embedding_head_forward(m, p);
      for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(q[i], qdq(want[i] + m.mean_vec[i], *m.head_quant) - m.mean_vec[i]) << i;
      }
    });
  }
}

TEST(PooledStats, QuantisesMeansThenDeviationsThenTheWhole) {
  EmbeddingModel m;
  m.means_quant = ActQuant{0.5f, 0};
  m.stds_quant = ActQuant{0.25f, 0};
  std::vector<float> p = {0.3f, 0.8f, 0.3f, 0.8f};
  fake_quantize_pooled_stats(m, p);
  EXPECT_EQ(p, (std::vector<float>{0.5f, 1.0f, 0.25f, 0.75f}));
  m.gemm_quant = ActQuant{1.0f, 0};
  fake_quantize_pooled_stats(m, p);
  EXPECT_EQ(p, (std::vector<float>{1.0f, 1.0f, 0.0f, 1.0f}));
}

// The vector forms of the pooling and of the pooled vector's QDQ against the scalar ones, bit
// for bit: rows that fill blocks of sixteen and a tail that does not, ties, values beyond the
// clamp, NaN, a value just below a half, and a zero scale.
TEST(PooledStats, VectorFormsMatchTheScalarOnesBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  const PoolQuant q{{0.03f, 5}, {0.01f, -128}, {1.0f, -128}, {0.0f, -100}, {1e-9f, -128}};
  auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
  };
  struct Sizes {
    std::size_t n, c, h, w;
  };
  for (const Sizes& z : {Sizes{1, 256, 10, 25}, Sizes{2, 3, 7, 13}, Sizes{1, 1, 5, 1}}) {
    SCOPED_TRACE(std::to_string(z.c) + "x" + std::to_string(z.h) + "x" + std::to_string(z.w));
    Tensor4 t;
    resize_tensor4(t, z.n, z.c, z.h, z.w);
    for (float& v : t.data) v = d(rng);
    const std::size_t item = z.c * z.h * z.w;
    t.data[(z.n - 1) * item + std::min<std::size_t>(7, item - 1)] = std::nanf("");
    std::vector<float> scalar_form;
    for_each_cpu_level([&](CpuLevel level) {
      const auto got = stats_pool_quantized(t, z.n - 1, q);
      if (level == CpuLevel::kPortable) {
        scalar_form = got;
      } else {
        EXPECT_TRUE(same(got, scalar_form));
      }
    });
  }
  EmbeddingModel m;
  m.means_quant = ActQuant{0.05f, 3};
  m.stds_quant = ActQuant{0.0f, -7};
  m.gemm_quant = ActQuant{0.5f, -1};
  std::vector<float> p(37);
  for (float& v : p) v = d(rng);
  p[0] = 0.125f;  // 2.5 steps of 0.05
  p[1] = std::nanf("");
  p[2] = 1e30f;
  p[20] = -1e30f;
  p[21] = 2.5f;         // a tie at scale 1
  p[22] = 0.49999997f;  // just below a half: rounds down, where adding 0.5 would round up
  std::vector<float> scalar_form = p;
  {
    const ScopedCpuFeatureOverride portable(CpuLevel::kPortable);
    fake_quantize_pooled_stats(m, scalar_form);
  }
  for_each_cpu_level([&](CpuLevel) {
    std::vector<float> vector_form = p;
    fake_quantize_pooled_stats(m, vector_form);
    EXPECT_TRUE(same(vector_form, scalar_form));
  });
}

}  // namespace
}  // namespace sentarill::kernels

#include "sentarill/kmeans.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace sentarill {
namespace {

using Embeddings = std::vector<std::vector<float>>;

TEST(KMeansTest, GeneratorFirstStepFromSeed42) {
  Xorshift64Star rng(42);
  EXPECT_EQ(rng.next(), 0x56CE4AB7719BA3A0ULL);
  EXPECT_EQ(rng.state(), 0x54000020ULL);
}

TEST(KMeansTest, DegenerateInputsGiveZeros) {
  const Embeddings three = {{1, 0}, {0, 1}, {-1, 0}};
  EXPECT_EQ(kmeans_cluster(three, 0), (std::vector<std::size_t>{0, 0, 0}));
  const Embeddings ragged = {{1, 0}, {0, 1, 0}, {-1, 0}};
  EXPECT_EQ(kmeans_cluster(ragged, 2), (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(kmeans_cluster(Embeddings{{0.3f, 0.4f}}, 5), (std::vector<std::size_t>{0}));
  // Identical embeddings: seeding stops at a zero distance sum, the first
  // assignment changes nothing and the run ends.
  const Embeddings same = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  EXPECT_EQ(kmeans_cluster(same, 3), (std::vector<std::size_t>(4, 0)));
}

TEST(KMeansTest, FirstCentreComesFromTheUpperHalfOfThe128BitProduct) {
  // With n = 3 the first output picks index 1 (a modulo would pick 0), so
  // embedding 1 seeds centre 0.
  const Embeddings orthogonal = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const auto labels = kmeans_cluster(orthogonal, 3);
  EXPECT_EQ(labels[1], 0u);
  EXPECT_EQ(std::set<std::size_t>(labels.begin(), labels.end()).size(), 3u);
}

// Noisy copies of k random 256-value directions, interleaved.
Embeddings separable(std::size_t k, std::size_t per_cluster, std::vector<std::size_t>& truth) {
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Embeddings centres(k, std::vector<float>(256));
  for (auto& c : centres) {
    for (float& v : c) v = normal(gen);
  }
  Embeddings out;
  truth.clear();
  for (std::size_t i = 0; i < per_cluster; ++i) {
    for (std::size_t c = 0; c < k; ++c) {
      std::vector<float> e = centres[c];
      for (float& v : e) v = v * 3.0f + normal(gen) * 0.5f;  // length must not matter
      out.push_back(std::move(e));
      truth.push_back(c);
    }
  }
  return out;
}

TEST(KMeansTest, RecoversSeparableClustersDeterministically) {
  for (std::size_t k : {2u, 3u, 5u}) {
    SCOPED_TRACE(k);
    std::vector<std::size_t> truth;
    const Embeddings embeddings = separable(k, 12, truth);
    const auto labels = kmeans_cluster(embeddings, k);
    ASSERT_EQ(labels.size(), truth.size());
    // Same partition: equal truths exactly when equal labels.
    for (std::size_t i = 0; i < labels.size(); ++i) {
      for (std::size_t j = 0; j < labels.size(); ++j) {
        ASSERT_EQ(truth[i] == truth[j], labels[i] == labels[j]) << i << "," << j;
      }
    }
    EXPECT_EQ(kmeans_cluster(embeddings, k), labels);
  }
}

TEST(KMeansTest, CosineToCentroidGuards) {
  const std::vector<float> e = {1.0f, 0.0f};
  EXPECT_FLOAT_EQ(cosine_to_centroid(e, std::vector<double>{2.0, 0.0}), 1.0f);
  EXPECT_EQ(cosine_to_centroid(e, std::vector<double>{0.0, 0.0}), 0.0f);
  EXPECT_EQ(cosine_to_centroid(e, std::vector<double>{1.0}), 0.0f);
  EXPECT_EQ(cosine_to_centroid(e, std::vector<double>{1e300, 0.0}), 0.0f);  // inf in f32
}

}  // namespace
}  // namespace sentarill

/*
 * Checks the clustering on small vectors whose similarities can be worked out by hand, mostly unit
 * vectors in a plane. The cases cover input errors, the automatic and fixed thresholds, the
 * cluster cap, label order and the handling of small clusters. A scoring lambda and a fake inner
 * clusterer expose what the code under test passes on.
 */
#include "sentarill/ahc.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sentarill/numeric.h"
#include "test_fakes.h"

namespace sentarill {
namespace {

using Embeddings = std::vector<std::vector<float>>;

// The cosine similarity of two such vectors is the cosine of the angle between them, so a test
// sets similarities by choosing degrees.
std::vector<float> at_angle(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

TEST(AhcTest, EmptyOneAndRaggedInputs) {
  const AhcClusterer clusterer(std::nullopt, 0);
  auto none = clusterer.cluster(Embeddings{});
  ASSERT_FALSE(none.has_value());
  const auto* e = none.error().get_if<ClusterError::NoEmbeddings>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->got, 0u);
  EXPECT_EQ(e->need, 1u);

  EXPECT_EQ(*clusterer.cluster(Embeddings{{1, 2, 3}}), (std::vector<std::size_t>{0}));

  auto ragged = clusterer.cluster(Embeddings{{1, 0}, {1, 0}, {1, 0, 0}});
  ASSERT_FALSE(ragged.has_value());
  const auto* d = ragged.error().get_if<ClusterError::DimensionMismatch>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->expected, 2u);
  EXPECT_EQ(d->actual, 3u);
  EXPECT_EQ(d->index, 2u);
}

// Two embeddings give a single similarity, too few to look for a gap, so the threshold is the
// fixed 0.5.
TEST(AhcTest, TwoEmbeddingsUseTheHalfThreshold) {
  const AhcClusterer automatic(std::nullopt, 0);
  EXPECT_EQ(*automatic.cluster(Embeddings{at_angle(0), at_angle(55)}),
            (std::vector<std::size_t>{0, 0}));  // cos 0.57
  EXPECT_EQ(*automatic.cluster(Embeddings{at_angle(0), at_angle(65)}),
            (std::vector<std::size_t>{0, 1}));  // cos 0.42
}

// The threshold is set to the pair's own similarity, then to the next float above it, so the
// smallest possible step separates merging from not merging.
TEST(AhcTest, ThresholdIsInclusive) {
  const Embeddings pair = {at_angle(0), at_angle(40)};
  const float s = cosine_similarity(pair[0], pair[1]);
  EXPECT_EQ(*AhcClusterer(s, 0).cluster(pair), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(*AhcClusterer(std::nextafter(s, 2.0f), 0).cluster(pair),
            (std::vector<std::size_t>{0, 1}));
}

TEST(AhcTest, AutomaticThresholdFromTheLargestLowGap) {
  auto matrix_of = [](std::vector<float> upper) {
    // Four embeddings: six values above the diagonal, row by row.
    SimilarityMatrix m(4, std::vector<float>(4, 1.0f));
    std::size_t k = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t j = i + 1; j < 4; ++j) m[i][j] = m[j][i] = upper[k++];
    }
    return m;
  };
  struct Case {
    std::vector<float> upper;
    float want;
  };
  // In the second case the gap from 0.55 to 0.9 lies in the upper half and is not considered. The
  // third picks about 0.98 and is lowered to 0.7; the fourth picks a value no greater than 0 and
  // is raised to 0.2.
  const Case cases[] = {
      {{0.9f, 0.1f, 0.62f, 0.15f, 0.65f, 0.6f}, 0.6f},     // gaps 0.05 then 0.45: index 2
      {{0.1f, 0.5f, 0.52f, 0.55f, 0.9f, 0.95f}, 0.5f},     // largest early gap at index 1
      {{0.99f, 0.98f, 0.97f, 0.99f, 0.98f, 0.99f}, 0.7f},  // capped
      {{0.0f, -0.1f, 0.05f, 0.1f, -0.2f, 0.0f}, 0.2f},     // raised
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(auto_threshold(matrix_of(c.upper)), c.want);
  }
  EXPECT_EQ(auto_threshold(SimilarityMatrix{{1, 0.3f}, {0.3f, 1}}), 0.5f);
}

// All similarities are 0, below the 0.5 threshold, so only the cap of 2 can cause merges: two of
// them take four clusters to two. Without a cap nothing merges.
TEST(AhcTest, CapMergesBelowThresholdUntilMaxClustersRemain) {
  const Embeddings orthogonal = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  const auto labels = *AhcClusterer(0.5f, 2).cluster(orthogonal);
  EXPECT_EQ(std::set<std::size_t>(labels.begin(), labels.end()), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(*AhcClusterer(0.5f, 0).cluster(orthogonal), (std::vector<std::size_t>{0, 1, 2, 3}));
}

// In the first input the lone vector comes first, yet gets label 1 because the other three form
// the larger cluster. In the second both clusters have two members, so the one holding index 0
// gets label 0.
TEST(AhcTest, LabelZeroIsTheLargestClusterAndTiesGoByFirstMember) {
  const Embeddings lone_first = {at_angle(90), at_angle(0), at_angle(2), at_angle(4)};
  EXPECT_EQ(*AhcClusterer(0.5f, 0).cluster(lone_first), (std::vector<std::size_t>{1, 0, 0, 0}));
  const Embeddings two_pairs = {at_angle(90), at_angle(0), at_angle(92), at_angle(2)};
  EXPECT_EQ(*AhcClusterer(0.5f, 0).cluster(two_pairs), (std::vector<std::size_t>{0, 1, 0, 1}));
}

TEST(AhcTest, MergeKeepsTheLargerClustersRepresentative) {
  // 2 and 3 merge first (representative 2); then 0 joins that larger cluster
  // and takes its representative. The score function sees the representatives.
  const Embeddings e = {at_angle(10), at_angle(80), at_angle(0), at_angle(1)};
  std::vector<std::pair<std::size_t, std::size_t>> reps;
  const ClusterScore score = [&](std::span<const float> a, std::size_t ra, std::span<const float> b,
                                 std::size_t rb) {
    reps.emplace_back(ra, rb);
    return cosine_similarity(a, b);
  };
  const auto result = ahc_merge(e, 0, score, 0.9f, build_similarity_matrix(e));
  EXPECT_EQ(result.labels, (std::vector<std::size_t>{0, 1, 0, 0}));
  EXPECT_EQ(result.threshold, 0.9f);
  // The first merge rescores slot 2 against 0 and 1. The second puts the result in slot 0, which
  // now carries representative 2, and rescores it against 1 only. The last pair stays well below
  // 0.9, so no third merge follows.
  EXPECT_EQ(reps, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 0}, {2, 1}, {2, 1}}));
}

// Labels 0 and 2 are kept and become 0 and 1. The vector at 80 degrees is 10 degrees from the
// first centroid and 80 from the second, so it joins 0.
TEST(MinSizeTest, SmallClustersMoveToTheMostSimilarKeptOne) {
  auto log = std::make_shared<testing::CallLog>();
  // Sizes: label 2 has 5, label 0 has 3, label 1 has 1.
  const std::vector<std::size_t> inner_labels = {2, 2, 2, 2, 2, 0, 0, 0, 1};
  auto inner = std::make_unique<testing::FakeClusterer>(
      log, [inner_labels](std::span<const std::vector<float>>) {
        return std::expected<std::vector<std::size_t>, ClusterError>(inner_labels);
      });
  const MinSizeClusterer clusterer(std::move(inner), 2);
  Embeddings e(5, at_angle(0));
  for (int i = 0; i < 3; ++i) e.push_back(at_angle(90));
  e.push_back(at_angle(80));  // nearer label 0's members
  EXPECT_EQ(*clusterer.cluster(e), (std::vector<std::size_t>{1, 1, 1, 1, 1, 0, 0, 0, 0}));
  std::vector<double> weights(e.size(), 1.0);
  EXPECT_EQ(*clusterer.cluster_weighted(e, weights),
            (std::vector<std::size_t>{1, 1, 1, 1, 1, 0, 0, 0, 0}));
  // Shows that the wrapper hands the weights on to the inner clusterer unchanged.
  EXPECT_EQ(log->weights, weights);
}

// No label reaches three members, so label 1 with two is kept, takes everything and becomes 0. The
// other two calls return their input as it is, without renumbering: a minimum of 1 asks for
// nothing, and in the last all clusters are large enough.
TEST(MinSizeTest, NoQualifyingClusterKeepsTheLargest) {
  const Embeddings e = {at_angle(0), at_angle(90), at_angle(180), at_angle(181)};
  const std::vector<std::size_t> labels = {4, 3, 1, 1};
  EXPECT_EQ(reassign_small_clusters(e, labels, 3), (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_EQ(reassign_small_clusters(e, labels, 1), labels);
  const std::vector<std::size_t> all_big = {1, 1, 0, 0};
  EXPECT_EQ(reassign_small_clusters(e, all_big, 2), all_big);
}

}  // namespace
}  // namespace sentarill

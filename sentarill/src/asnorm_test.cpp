/*
 * Checks cohort normalisation bottom up: first the statistics of the best cohort scores, then the
 * score built from two such pairs, then the clusterer with its input checks. Two-dimensional unit
 * vectors keep the cosines easy to work out by hand. Some clustering tests compare against
 * AhcClusterer to show when normalisation is neutral and when it changes the labels.
 */
#include "sentarill/asnorm.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sentarill/ahc.h"
#include "sentarill/numeric.h"

namespace sentarill {
namespace {

using Rows = std::vector<std::vector<float>>;

std::vector<float> at_angle(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

TEST(AsNormTest, StatisticsOfTheBestCohortScores) {
  const Rows cohort = {{0, 1}, {1, 0}, {-1, 0}};
  const Rows embeddings = {{1, 0}};
  // Scores 0, 1, -1; best two 1 and 0: mean 0.5, deviation 0.5.
  auto stats = cohort_statistics(embeddings, cohort, 2);
  EXPECT_FLOAT_EQ(stats[0].first, 0.5f);
  EXPECT_FLOAT_EQ(stats[0].second, 0.5f);
  // top_n beyond the rows uses them all; 0 counts as 1, which never normalises.
  stats = cohort_statistics(embeddings, cohort, 10);
  EXPECT_FLOAT_EQ(stats[0].first, 0.0f);
  // The mean is 0 and the squares are 1, 0 and 1; the deviation divides by m, not by m - 1.
  EXPECT_FLOAT_EQ(stats[0].second, std::sqrt(2.0f / 3.0f));
  for (std::size_t top_n : {0u, 1u}) {
    stats = cohort_statistics(embeddings, cohort, top_n);
    EXPECT_EQ(stats[0], (CohortStats{0.0f, 1.0f}));
  }
  // Equal best scores: deviation 0, not normalised; an empty cohort neither.
  EXPECT_EQ(cohort_statistics(Rows{{0, 1}}, Rows{{1, 0}, {-1, 0}}, 2)[0],
            (CohortStats{0.0f, 1.0f}));
  EXPECT_EQ(cohort_statistics(embeddings, Rows{}, 3)[0], (CohortStats{0.0f, 1.0f}));
}

TEST(AsNormTest, ScoreAveragesBothNormalisations) {
  const std::vector<CohortStats> stats = {{0.5f, 0.5f}, {0.0f, 0.25f}};
  const auto a = at_angle(0);
  const auto b = at_angle(60);
  const float s = cosine_similarity(a, b);
  // With s about 0.5 this is (2 + 0) / 2 = 1; the statistics at 0 belong to a and those at 1 to b.
  EXPECT_FLOAT_EQ(asnorm_score(stats, a, b, 0, 1), ((s - 0.0f) / 0.25f + (s - 0.5f) / 0.5f) * 0.5f);
  // Index 9 lies past the two entries, so b's half stays s and the result is about 0.25.
  EXPECT_FLOAT_EQ(asnorm_score(stats, a, b, 0, 9), ((s - 0.0f) / 1.0f + (s - 0.5f) / 0.5f) * 0.5f);
}

TEST(AsNormTest, CohortOfAnotherDimensionFailsFirst) {
  const AsNormClusterer clusterer(Rows(3, std::vector<float>(192, 0.1f)), 0, 5, 0.5f);
  auto got = clusterer.cluster(Rows(2, std::vector<float>(256, 0.2f)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "as-norm cohort dim 192 does not match embedding dim 256");
  EXPECT_TRUE(clusterer.cluster(Rows{}).error().is<ClusterError::NoEmbeddings>());
  // One embedding returns before the dimension check, so 256 against 192 is no error here.
  EXPECT_EQ(*clusterer.cluster(Rows{std::vector<float>(256)}), (std::vector<std::size_t>{0}));
}

TEST(AsNormTest, TopOneEqualsPlainCosineClustering) {
  const Rows embeddings = {at_angle(0), at_angle(20), at_angle(70), at_angle(95), at_angle(180)};
  const Rows cohort = {at_angle(45), at_angle(135), at_angle(200)};
  for (float threshold : {0.3f, 0.6f, 0.9f}) {
    SCOPED_TRACE(threshold);
    // A single score has deviation 0, so both halves are s and (s + s) / 2 gives the cosine back.
    EXPECT_EQ(*AsNormClusterer(cohort, 0, 1, threshold).cluster(embeddings),
              *AhcClusterer(threshold, 0).cluster(embeddings));
  }
}

TEST(AsNormTest, NormalisationChangesWhatMerges) {
  // Two speakers near 0° and 90°; the cohort crowds around the first one, so its
  // scores are discounted heavily and the first pair no longer reaches 0.9.
  const Rows embeddings = {at_angle(0), at_angle(10), at_angle(90), at_angle(95)};
  const Rows cohort = {at_angle(-5), at_angle(5), at_angle(15), at_angle(170)};
  EXPECT_EQ(*AhcClusterer(0.9f, 0).cluster(embeddings), (std::vector<std::size_t>{0, 0, 1, 1}));
  const auto normalised = *AsNormClusterer(cohort, 0, 3, 0.9f).cluster(embeddings);
  // Both have mean 0.986 and deviation 0.014, so their cosine of 0.985 becomes about -0.09.
  EXPECT_NE(normalised[0], normalised[1]);
}

}  // namespace
}  // namespace sentarill

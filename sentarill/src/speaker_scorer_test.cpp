#include "sentarill/speaker_scorer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sentarill {
namespace {

SpeakerTurn turn(double start, double end, std::uint32_t speaker) {
  return SpeakerTurn{std::nullopt, start, end, speaker, true};
}

// Unit vectors in 2-D at the given angle (degrees) from the x axis.
std::vector<float> at_angle(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

OverlapCandidate known(std::uint32_t first, std::uint32_t second, double start, double end) {
  return OverlapCandidate{{}, second, start, end, first};
}

OverlapCandidate embedded(std::vector<float> e, std::uint32_t first, double start, double end) {
  return OverlapCandidate{std::move(e), std::nullopt, start, end, first};
}

std::vector<Centroid> three_centroids() {
  return {{0, at_angle(0)}, {1, at_angle(90)}, {2, at_angle(180)}};
}

struct Spans {
  double start;
  double end;
  std::uint32_t speaker;
  bool operator==(const Spans&) const = default;
};

std::vector<Spans> spans(const std::vector<SpeakerTurn>& turns) {
  std::vector<Spans> out;
  for (const auto& t : turns) out.push_back({t.start, t.end, t.speaker});
  return out;
}

TEST(SpeakerScorerTest, KnownSpeakersAddTurnsWhenLongEnough) {
  const DefaultSpeakerScorer scorer;
  ScoringContext context{{turn(0, 1, 0)},
                         three_centroids(),
                         {known(2, 2, 1.0, 1.5), known(0, 1, 2.0, 2.05), known(0, 1, 3.0, 3.1)}};
  auto got = scorer.score(context);
  ASSERT_TRUE(got.has_value());
  // 0.1 s in f64 is below 0.1f widened, so the last stretch adds nothing either.
  EXPECT_EQ(spans(*got), (std::vector<Spans>{{0, 1, 0}, {1.0, 1.5, 2}}));
}

TEST(SpeakerScorerTest, SimilarityPicksBestOtherCentroidAboveMinimum) {
  const DefaultSpeakerScorer scorer;
  struct Case {
    double angle;  // of the candidate's embedding; centroid 0 is its first
    std::vector<Spans> want;
  };
  const Case cases[] = {
      // cos to 1 (90°) = -0.98, to 2 (180°) = -0.17: the best is not above 0.
      {-80.0, {}},
      // 45°: cos to 1 = 0.707, to 2 = -0.707: goes to 1.
      {45.0, {{5.0, 6.0, 1}}},
      // 160°: cos to 1 = 0.34, to 2 = 0.94: goes to 2.
      {160.0, {{5.0, 6.0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    std::vector<Centroid> centroids = {
        {0, at_angle(c.angle)}, {1, at_angle(90)}, {2, at_angle(180)}};
    ScoringContext context{{}, centroids, {embedded(at_angle(c.angle), 0, 5.0, 6.0)}};
    auto got = scorer.score(context);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(spans(*got), c.want);
  }
}

TEST(SpeakerScorerTest, TiedSimilaritiesGoToTheFirstCentroid) {
  const DefaultSpeakerScorer scorer;
  std::vector<Centroid> centroids = {
      {0, {1, 0, 0}}, {1, {0.3f, 0.9539392f, 0}}, {2, {0.3f, 0, 0.9539392f}}};
  ScoringContext context{{}, centroids, {embedded({1, 0, 0}, 0, 0.0, 1.0)}};
  auto got = scorer.score(context);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(spans(*got), (std::vector<Spans>{{0.0, 1.0, 1}}));
}

TEST(SpeakerScorerTest, FailuresComeBeforeTheDurationTest) {
  const DefaultSpeakerScorer scorer;
  {
    ScoringContext context{{}, three_centroids(), {embedded(at_angle(0), 7, 1.0, 1.01)}};
    auto got = scorer.score(context);
    ASSERT_FALSE(got.has_value());
    const auto* e = got.error().get_if<ScorerError::NoCentroid>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->speaker, 7u);
    EXPECT_EQ(e->index, 0u);
  }
  {
    ScoringContext context{
        {}, three_centroids(), {known(0, 1, 0, 1), embedded({1, 0, 0}, 0, 1.0, 1.01)}};
    auto got = scorer.score(context);
    ASSERT_FALSE(got.has_value());
    const auto* e = got.error().get_if<ScorerError::CandidateDimMismatch>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 1u);
    EXPECT_EQ(e->expected, 2u);
    EXPECT_EQ(e->actual, 3u);
  }
  {
    std::vector<Centroid> centroids = {{0, {1, 0}}, {1, {1, 0, 0}}};
    ScoringContext context{{}, centroids, {known(0, 1, 0, 1)}};
    auto got = scorer.score(context);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<ScorerError::CentroidDimMismatch>());
  }
}

TEST(SpeakerScorerTest, OneCentroidOnlySortsTheTurns) {
  const DefaultSpeakerScorer scorer;
  ScoringContext context{
      {turn(2, 3, 0), turn(0, 1, 0)}, {{0, at_angle(0)}}, {embedded(at_angle(0), 9, 0, 1)}};
  auto got = scorer.score(context);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(spans(*got), (std::vector<Spans>{{0, 1, 0}, {2, 3, 0}}));
}

TEST(SpeakerScorerTest, CopiedTurnsStayBeforeAppendedOnesWithTheSameStart) {
  const DefaultSpeakerScorer scorer;
  ScoringContext context{{turn(1, 2, 0), turn(0, 1, 2)}, three_centroids(), {known(1, 2, 1, 2)}};
  auto got = scorer.score(context);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(spans(*got), (std::vector<Spans>{{0, 1, 2}, {1, 2, 0}, {1, 2, 1}, {1, 2, 2}}));
}

}  // namespace
}  // namespace sentarill

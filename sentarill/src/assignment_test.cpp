/*
 * Covers the steps from votes to rated turns in three groups. The map tests use seconds per
 * speaker and label that can be added by hand, and check the assignment, the fallback and the
 * repair. The confidence tests check the similarity curve, the merging of close turns and the mean
 * over supporting pieces. The overlap tests share a fixture with a fake embedder and a recording
 * scorer, so they can inspect the candidates handed over as well as the result.
 */
#include "sentarill/assignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sentarill/numeric.h"
#include "sentarill/speaker_scorer.h"
#include "test_fakes.h"

namespace sentarill {
namespace {

using testing::CallLog;
using testing::FakeEmbedder;

// The two constant fields are not read by build_speaker_map or compute_turn_confidences, so only
// times and speaker matter here.
SpeechSegment piece(double start, double end, std::uint8_t speaker) {
  return SpeechSegment{start, end, 0.9f, speaker, false};
}

SpeakerTurn turn(double start, double end, std::uint32_t speaker) {
  return SpeakerTurn{std::nullopt, start, end, speaker, true};
}

TEST(SpeakerMapTest, SkipGivesAnEmptyMap) {
  const std::vector<SpeechSegment> pieces = {piece(0, 1, 0)};
  const std::vector<std::size_t> labels = {0};
  EXPECT_TRUE(build_speaker_map(pieces, labels, {}, true, false).empty());
}

TEST(SpeakerMapTest, OneToOneMaximisesAgreement) {
  // Speaker 0: 5 s on label 3, 1 s on label 1; speaker 1: 3 s on 3, 2 s on 4.
  const std::vector<SpeechSegment> pieces = {piece(0, 5, 0), piece(5, 6, 0), piece(6, 9, 1),
                                             piece(9, 11, 1)};
  const std::vector<std::size_t> labels = {3, 1, 3, 4};
  // Label 3 for speaker 0 and label 4 for speaker 1 agree for 5 + 2 = 7 s; giving label 3 to
  // speaker 1 reaches at most 1 + 3 = 4 s.
  const SpeakerMap map = build_speaker_map(pieces, labels, {}, false, false);
  EXPECT_EQ(map, (SpeakerMap{{0, 3}, {1, 4}}));
}

// Speaker 1 picks label 3 for its 3 s against 2 s on label 4, regardless of speaker 0 holding it.
TEST(SpeakerMapTest, GreedyTakesEachSpeakersLargestLabel) {
  const std::vector<SpeechSegment> pieces = {piece(0, 5, 0), piece(5, 6, 0), piece(6, 9, 1),
                                             piece(9, 11, 1)};
  const std::vector<std::size_t> labels = {3, 1, 3, 4};
  const std::vector<SpeakerPair> overlaps = {{0, 1}};
  // No repair after the greedy map, even for overlapping speakers.
  EXPECT_EQ(build_speaker_map(pieces, labels, overlaps, false, true), (SpeakerMap{{0, 3}, {1, 3}}));
}

TEST(SpeakerMapTest, SpeakerWithoutColumnTakesItsBestLabelAndRepairSeparatesOverlaps) {
  // Three speakers, two labels: speaker 1 gets no column and takes label 3,
  // which speaker 0 holds.
  const std::vector<SpeechSegment> pieces = {piece(0, 5, 0), piece(5, 9, 1), piece(9, 10, 1),
                                             piece(10, 16, 2), piece(16, 16, 2)};
  const std::vector<std::size_t> labels = {3, 3, 7, 7, 9};  // the 0 s piece does not vote
  // Speakers 0 and 2 win the two real columns with 5 + 6 = 11 s, against 4 + 6 = 10 s with speaker
  // 1 on label 3. Speaker 1 gets the padding column and falls back to label 3, its 4 s there
  // beating 1 s on label 7.
  EXPECT_EQ(build_speaker_map(pieces, labels, {}, false, false),
            (SpeakerMap{{0, 3}, {1, 3}, {2, 7}}));
  // Overlapping 0 and 1: speaker 1 has fewer seconds on 3 and moves to 7, its
  // only other label, although speaker 2 uses it.
  const std::vector<SpeakerPair> overlaps = {{0, 1}};
  // Labels 3 and 7 are both in use, so the first search finds nothing and the second, which
  // excludes only label 3, returns 7.
  EXPECT_EQ(build_speaker_map(pieces, labels, overlaps, false, false),
            (SpeakerMap{{0, 3}, {1, 7}, {2, 7}}));
}

TEST(SpeakerMapTest, RepairMovesTheFirstSpeakerOnEqualVotes) {
  // Speakers 0 and 1 vote alike (2 s on label 3, 0.5 s on label 7); speaker 2
  // holds label 7. Both 0 and 1 end on label 3 before the repair.
  const std::vector<SpeechSegment> pieces = {piece(0, 2, 0), piece(2, 2.5, 0), piece(3, 5, 1),
                                             piece(5, 5.5, 1), piece(6, 12, 2)};
  const std::vector<std::size_t> labels = {3, 7, 3, 7, 7};
  // Only one of speakers 0 and 1 can get label 3 from the assignment; the other falls back to the
  // same label, so the result is equal whichever one it is.
  EXPECT_EQ(build_speaker_map(pieces, labels, {}, false, false),
            (SpeakerMap{{0, 3}, {1, 3}, {2, 7}}));
  const std::vector<SpeakerPair> overlaps = {{0, 1}};
  // With 2 s each the less-than test is false, so the pair's first speaker moves.
  EXPECT_EQ(build_speaker_map(pieces, labels, overlaps, false, false),
            (SpeakerMap{{0, 7}, {1, 3}, {2, 7}}));
}

// At similarity 1 the curve's input is 10 * (1 - 0.5) = 5, and at 0 it is -5. NaN is taken as -1,
// which gives -15 and about 3e-7.
TEST(ConfidenceTest, SimilarityConfidenceValues) {
  struct Case {
    float similarity;
    float want;
  };
  const Case cases[] = {
      {1.0f, 0.9933072f},
      {0.5f, 0.5f},
      {0.0f, 0.0066929f},
      {7.0f, 0.9933072f},  // clamped to 1
      {std::numeric_limits<float>::quiet_NaN(), 3.0590e-7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.similarity);
    EXPECT_NEAR(similarity_confidence(c.similarity), c.want, 1e-7f);
  }
  EXPECT_EQ(similarity_confidence(1.0f), 0.9933072f);
}

TEST(ConfidenceTest, MergesCloseTurnsOfOneSpeaker) {
  struct Case {
    std::vector<TurnConfidence> records;
    std::vector<TurnConfidence> want;
  };
  // The limit is 0.5. In the first case the gaps 0.4 and 0.2 join, and the mean is (0.8 + 0.4) / 2
  // because the empty confidence is left out. In the second the gap is 0.6, and in the third the
  // speaker changes.
  const std::vector<Case> cases = {
      {{{0, 0.8f, 0.0, 1.0}, {0, std::nullopt, 1.4, 2.0}, {0, 0.4f, 2.2, 3.0}},
       {{0, 0.6f, 0.0, 3.0}}},
      {{{0, 0.8f, 0.0, 1.0}, {0, std::nullopt, 1.6, 2.0}},
       {{0, 0.8f, 0.0, 1.0}, {0, std::nullopt, 1.6, 2.0}}},
      {{{0, std::nullopt, 0.0, 1.0}, {1, 0.5f, 1.1, 2.0}, {0, 0.5f, 2.1, 3.0}},
       {{0, std::nullopt, 0.0, 1.0}, {1, 0.5f, 1.1, 2.0}, {0, 0.5f, 2.1, 3.0}}},
      // A nested turn keeps the group's end, and the gap is measured from it.
      {{{0, 0.5f, 0.0, 5.0}, {0, 0.5f, 1.0, 2.0}, {0, 0.5f, 5.3, 6.0}}, {{0, 0.5f, 0.0, 6.0}}},
      // A NaN gap does not join.
      {{{0, 0.5f, 0.0, 1.0}, {0, 0.5f, std::numeric_limits<double>::quiet_NaN(), 2.0}},
       {{0, 0.5f, 0.0, 1.0}, {0, 0.5f, std::numeric_limits<double>::quiet_NaN(), 2.0}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto got = merge_turn_confidences(cases[i].records, 0.5f);
    ASSERT_EQ(got.size(), cases[i].want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].speaker, cases[i].want[k].speaker);
      ASSERT_EQ(got[k].confidence.has_value(), cases[i].want[k].confidence.has_value());
      if (got[k].confidence) {
        EXPECT_FLOAT_EQ(*got[k].confidence, *cases[i].want[k].confidence);
      }
      const double want_start = cases[i].want[k].start;
      // NaN never equals itself, so the last case needs the isnan branch.
      EXPECT_TRUE(got[k].start == want_start ||
                  (std::isnan(got[k].start) && std::isnan(want_start)));
      EXPECT_EQ(got[k].end, cases[i].want[k].end);
    }
  }
}

TEST(ConfidenceTest, TurnConfidenceIsTheMeanOverSupportingPieces) {
  // Label 0 pieces point along x; piece 1 is off by 60° (cosine to the sum < 1).
  const std::vector<SpeechSegment> pieces = {piece(0, 1, 0), piece(1, 2, 0), piece(5, 6, 1)};
  const std::vector<std::size_t> labels = {0, 0, 1};
  const std::vector<std::vector<float>> embeddings = {{1, 0}, {0.5f, 0.8660254f}, {0, 1}};
  // The middle turn has no piece whose midpoint lies in it.
  const std::vector<SpeakerTurn> turns = {turn(0, 2, 0), turn(2.5, 3, 0), turn(5, 6, 1)};
  // A merge gap of 0 keeps the turns ending at 2 and starting at 2.5 apart, so each turn's own
  // mean can be seen.
  const MergedTurns got = compute_turn_confidences(turns, pieces, labels, embeddings, 0.0f);
  ASSERT_EQ(got.confidences.size(), 3u);
  // Label 0 sums to (1.5, 0.866), which is 30° from both pieces, so s0 and s1 are each about
  // 0.866.
  const float s0 = cosine_similarity(embeddings[0], std::vector<float>{1.5f, 0.8660254f});
  const float s1 = cosine_similarity(embeddings[1], std::vector<float>{1.5f, 0.8660254f});
  EXPECT_FLOAT_EQ(*got.confidences[0].confidence,
                  (similarity_confidence(s0) + similarity_confidence(s1)) / 2.0f);
  EXPECT_FALSE(got.confidences[1].confidence.has_value());
  EXPECT_FLOAT_EQ(*got.confidences[2].confidence, 0.9933072f);
  ASSERT_EQ(got.turns.size(), 3u);
  EXPECT_EQ(got.turns[1].start, 2.5);
  EXPECT_TRUE(got.turns[1].assigned);
  EXPECT_FALSE(got.turns[1].label.has_value());
}

TEST(ConfidenceTest, PieceWhoseLabelHasNoSumGetsZero) {
  const std::vector<SpeechSegment> pieces = {piece(0, 1, 0)};
  const std::vector<std::size_t> labels = {0};
  const std::vector<std::vector<float>> embeddings = {{std::numeric_limits<float>::infinity(), 0}};
  const MergedTurns got = compute_turn_confidences(std::vector<SpeakerTurn>{turn(0, 1, 0)}, pieces,
                                                   labels, embeddings, 0.5f);
  ASSERT_EQ(got.confidences.size(), 1u);
  // The infinite embedding is kept out of the sums, so the label has none and the piece keeps 0.
  // Its midpoint 0.5 still supports the turn, so the confidence is 0 and not empty.
  EXPECT_EQ(got.confidences[0].confidence, 0.0f);
}

// Records the context it was given and answers its turns sorted.
class RecordingScorer final : public SpeakerScorer {
 public:
  // The holder is shared because the pipeline takes ownership of the scorer, and the test must
  // still read what was recorded.
  explicit RecordingScorer(std::shared_ptr<std::optional<ScoringContext>> seen)
      : seen_(std::move(seen)) {}
  // The method is const, so the context is stored through the shared pointer rather than in a
  // member.
  std::expected<std::vector<SpeakerTurn>, ScorerError> score(
      const ScoringContext& context) const override {
    *seen_ = context;
    return DefaultSpeakerScorer().score(context);
  }

 private:
  std::shared_ptr<std::optional<ScoringContext>> seen_;
};

struct OverlapFixture {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<std::optional<ScoringContext>> seen =
      std::make_shared<std::optional<ScoringContext>>();
  Pipeline pipeline;
  std::vector<float> samples = std::vector<float>(16000 * 10, 0.25f);
  std::vector<Centroid> centroids = {{0, {1, 0}}, {1, {0, 1}}};

  explicit OverlapFixture(bool fail_embed = false) {
    pipeline.config = default_pipeline_config();
    // The successful answer is (0, 3) for any input: it points along centroid 1, and its length of
    // 3 shows whether the result gets normalised.
    pipeline.embedder = std::make_unique<FakeEmbedder>(
        log,
        [fail_embed](std::span<const float>) -> std::expected<std::vector<float>, EmbedderError> {
          if (fail_embed) return std::unexpected(EmbedderError::InferenceFailed{"boom"});
          return std::vector<float>{0.0f, 3.0f};
        });
    pipeline.scorer = std::make_unique<RecordingScorer>(seen);
  }
};

TEST(OverlapTest, KnownPairsNeedNoEmbeddingAndOthersAreEmbedded) {
  OverlapFixture f;
  // Speaker 2 is not in the map below, so the second and third pairs have only one known side.
  const std::vector<OverlapPair> pairs = {{1.0, 2.0, 0, 1}, {3.0, 4.0, 0, 2}, {5.0, 5.15, 1, 2}};
  const std::vector<SpeakerTurn> turns = {turn(6, 7, 1), turn(0, 5, 0)};
  const SpeakerMap map = {{0, 0}, {1, 1}};
  auto got = resolve_overlapped_speech(f.pipeline, pairs, f.centroids, turns, map, f.samples);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(f.seen->has_value());
  const auto& candidates = (*f.seen)->candidates;
  ASSERT_EQ(candidates.size(), 2u);  // the 0.15 s stretch with one known speaker gives none
  EXPECT_EQ(candidates[0].second, 1u);
  EXPECT_TRUE(candidates[0].embedding.empty());
  EXPECT_FALSE(candidates[1].second.has_value());
  EXPECT_EQ(candidates[1].first, 0u);
  EXPECT_EQ(candidates[1].embedding, (std::vector<float>{0.0f, 1.0f}));  // unit length
  ASSERT_EQ(f.log->embed_calls, 1);
  EXPECT_EQ(f.log->embedded_regions[0].size(), 16000u);
  // Turns [1,2] for 0 and 1 from the known pair; [3,4] goes to speaker 1 by similarity.
  std::vector<std::pair<double, std::uint32_t>> starts;
  for (const auto& t : *got) starts.emplace_back(t.start, t.speaker);
  EXPECT_EQ(starts, (std::vector<std::pair<double, std::uint32_t>>{
                        {0, 0}, {1, 0}, {1, 1}, {3, 1}, {6, 1}}));
}

TEST(OverlapTest, UnknownSpeakersComeFromTheTurns) {
  OverlapFixture f;
  // The empty map passed below is what makes the speakers unknown; resolve_overlapped_speech does
  // not read this setting itself.
  f.pipeline.config.skip_speaker_map = true;
  const std::vector<OverlapPair> pairs = {{1.0, 2.0, 0, 1}, {8.0, 8.5, 0, 1}};
  const std::vector<SpeakerTurn> turns = {turn(0, 3, 1), turn(3, 4, 0), turn(9, 9.5, 0)};
  auto got =
      resolve_overlapped_speech(f.pipeline, pairs, f.centroids, turns, SpeakerMap{}, f.samples);
  ASSERT_TRUE(got.has_value());
  const auto& candidates = (*f.seen)->candidates;
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].first, 1u);  // contained in [0, 3]
  // The midpoint 8.25 is 6.75, 4.75 and 1 away from the three turn midpoints.
  EXPECT_EQ(candidates[1].first, 0u);  // nearest midpoint: [9, 9.5]
  EXPECT_EQ(f.log->embed_calls, 2);
}

TEST(OverlapTest, NothingToResolveSkipsTheScorer) {
  struct Case {
    bool resolve;
    std::size_t centroids;
    bool pairs;
  };
  // Each case breaks exactly one of the three conditions, which shows that each is enough by
  // itself.
  for (const Case c : {Case{false, 2, true}, Case{true, 1, true}, Case{true, 2, false}}) {
    OverlapFixture f;
    f.pipeline.config.resolve_overlaps = c.resolve;
    f.centroids.resize(c.centroids);
    std::vector<OverlapPair> pairs;
    if (c.pairs) pairs.push_back({1.0, 2.0, 0, 1});
    const std::vector<SpeakerTurn> turns = {turn(3, 4, 0), turn(0, 1, 1)};
    auto got =
        resolve_overlapped_speech(f.pipeline, pairs, f.centroids, turns, SpeakerMap{}, f.samples);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(f.seen->has_value());
    EXPECT_EQ(f.log->embed_calls, 0);
    ASSERT_EQ(got->size(), 2u);
    // The input starts at 3 and then 0, so this shows that the early return sorts too.
    EXPECT_EQ((*got)[0].start, 0.0);
  }
}

TEST(OverlapTest, EmbeddingFailureStopsTheRun) {
  OverlapFixture f(/*fail_embed=*/true);
  const std::vector<OverlapPair> pairs = {{1.0, 2.0, 0, 1}};
  // The empty map and the length of 1 s make sure that this pair reaches the embedder.
  auto got =
      resolve_overlapped_speech(f.pipeline, pairs, f.centroids,
                                std::vector<SpeakerTurn>{turn(0, 3, 0)}, SpeakerMap{}, f.samples);
  ASSERT_FALSE(got.has_value());
  const auto* e = got.error().get_if<Error::Embedding>();
  ASSERT_NE(e, nullptr);
  // The embedder's error is wrapped, not replaced, so its own message survives.
  EXPECT_EQ(e->error.message(), "ONNX inference failed: boom");
}

}  // namespace
}  // namespace sentarill

/*
 * Checks the config defaults, the rules for building a pipeline, and the run itself stage by
 * stage. Most run tests script the segments, embeddings and labels through fakes and then read a
 * shared call log to see which chunks, weights and embeddings reached each component. This makes
 * intermediate steps visible that the final result would hide, such as silenced samples or dropped
 * pieces. The last test follows a scripted conversation with overlap from segments to speaker
 * summaries.
 */
#include "sentarill/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sentarill/speaker_scorer.h"
#include "test_fakes.h"

namespace sentarill {
namespace {

using testing::CallLog;
using testing::FakeClusterer;
using testing::FakeEmbedder;
using testing::FakeSegmenter;
using testing::KMeansTestClusterer;

// Keeps the scripted segments short to write; the third field is fixed because no test here varies
// it.
SpeechSegment seg(double start, double end, std::uint8_t speaker, bool overlap = false) {
  return SpeechSegment{start, end, 0.9f, speaker, overlap};
}

// Gives every chunk the same direction. It already has unit length, so the scaling in run_pipeline
// leaves it unchanged.
std::expected<std::vector<float>, EmbedderError> unit_x(std::span<const float>) {
  return std::vector<float>{1.0f, 0.0f};
}

// Puts all embeddings in one cluster, with exactly one label for each as run_pipeline expects by
// default.
std::expected<std::vector<std::size_t>, ClusterError> all_zero(
    std::span<const std::vector<float>> e) {
  return std::vector<std::size_t>(e.size(), 0);
}

// Answers every name alike: either a path under a fixed directory, which is only composed and not
// looked up on disk, or a not-found error carrying the name.
class FakeRegistry final : public ModelRegistry {
 public:
  explicit FakeRegistry(bool known) : known_(known) {}
  std::expected<std::filesystem::path, ModelError> resolve_model(std::string_view name) override {
    if (!known_) return std::unexpected(ModelError::ModelNotFound{std::string(name)});
    return std::filesystem::path("/models") / name;
  }

 private:
  bool known_;
};

// The defaults with only the profile changed, because the custom profile is the one that accepts
// supplied components.
PipelineConfig custom_config() {
  PipelineConfig config = default_pipeline_config();
  config.profile = Profile::custom;
  return config;
}

// A custom pipeline over the fakes; the log shows what the components saw.
struct Fixture {
  // Shared with the fakes, so a test can still read it after the pipeline has taken ownership of
  // them.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  // Read when build is called, so a test has to change it before that.
  PipelineConfig config = custom_config();

  // The default arguments describe a plain run: one direction for all chunks, one cluster, no
  // per-piece batch answers and scaled embeddings. A test replaces only the part it is about.
  Pipeline build(std::vector<SpeechSegment> segments, FakeEmbedder::EmbedFn embed = unit_x,
                 FakeClusterer::LabelFn labels = all_zero, FakeEmbedder::BatchFn batch = nullptr,
                 bool raw = false) {
    auto built = build_pipeline(
        PipelineBuilder(config)
            .set_segmenter(std::make_unique<FakeSegmenter>(log, std::move(segments)))
            .set_embedder(std::make_unique<FakeEmbedder>(log, std::move(embed), std::move(batch)))
            .set_clusterer(std::make_unique<FakeClusterer>(log, std::move(labels), raw)));
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
};

// Other tests here lean on these values without setting them, mainly the 16 kHz rate, the 0.25 s
// minimum turn and the 0.5 s merge gap.
TEST(PipelineConfigTest, Defaults) {
  const PipelineConfig c = default_pipeline_config();
  EXPECT_EQ(c.profile, Profile::balanced);
  EXPECT_EQ(c.max_speakers, 20);
  EXPECT_EQ(c.sample_rate, 16000u);
  EXPECT_EQ(c.min_turn_secs, 0.25f);
  EXPECT_EQ(c.merge_gap_secs, 0.5f);
  EXPECT_TRUE(c.resolve_overlaps);
  EXPECT_FALSE(c.skip_speaker_map);
  EXPECT_FALSE(c.greedy_speaker_map);
  ASSERT_TRUE(std::holds_alternative<ClusteringMethod::Ahc>(c.clustering.value));
  EXPECT_EQ(std::get<ClusteringMethod::Ahc>(c.clustering.value).threshold, 0.45f);
  // None of these is set by default, so segments stay uncut unless a test asks for a limit.
  EXPECT_FALSE(c.cohort || c.cohort_top_n || c.calibration || c.max_segment_secs);
  EXPECT_EQ(c.min_cluster_size, 1u);
}

TEST(BuildPipelineTest, CustomProfileChecks) {
  auto log = std::make_shared<CallLog>();
  // These make a fresh fake on each call, since a builder takes ownership of what it is given.
  auto segmenter = [&] {
    return std::make_unique<FakeSegmenter>(log, std::vector<SpeechSegment>{});
  };
  auto embedder = [&] { return std::make_unique<FakeEmbedder>(log, unit_x); };
  auto clusterer = [&] { return std::make_unique<FakeClusterer>(log, all_zero); };

  auto with_registry = build_pipeline(PipelineBuilder(custom_config())
                                          .set_registry(std::make_unique<FakeRegistry>(true))
                                          .set_segmenter(segmenter())
                                          .set_embedder(embedder())
                                          .set_clusterer(clusterer()));
  // All three components are present, so the registry alone is the reason for the refusal.
  ASSERT_FALSE(with_registry.has_value());
  EXPECT_TRUE(with_registry.error().is<BuildError::RegistryWithCustomProfile>());

  auto only_clusterer = build_pipeline(PipelineBuilder(custom_config()).set_clusterer(clusterer()));
  ASSERT_FALSE(only_clusterer.has_value());
  ASSERT_NE(only_clusterer.error().get_if<BuildError::MissingComponents>(), nullptr);
  // Every missing component is reported at once, in a fixed order, and not just the first.
  EXPECT_EQ(only_clusterer.error().get_if<BuildError::MissingComponents>()->components,
            (std::vector<std::string>{"segmenter", "embedder"}));

  auto nothing = build_pipeline(PipelineBuilder(custom_config()));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().get_if<BuildError::MissingComponents>()->components,
            (std::vector<std::string>{"segmenter", "embedder", "clusterer"}));

  // The supplied clusterer satisfies the build although the config names another clustering
  // method, and the config keeps that method.
  PipelineConfig vbx = custom_config();
  vbx.clustering = ClusteringMethod::Vbx{};
  auto built = build_pipeline(PipelineBuilder(vbx)
                                  .set_segmenter(segmenter())
                                  .set_embedder(embedder())
                                  .set_clusterer(clusterer()));
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(std::holds_alternative<ClusteringMethod::Vbx>(built->config.clustering.value));
  // The cast gives null for any other scorer type, so the next check proves that the default
  // scorer was put in without being asked for.
  const auto* scorer = dynamic_cast<const DefaultSpeakerScorer*>(built->scorer.get());
  ASSERT_NE(scorer, nullptr);
  EXPECT_EQ(scorer->min_similarity(), 0.0f);
  EXPECT_EQ(scorer->min_overlap_secs(), 0.1f);
}

TEST(BuildPipelineTest, OtherProfilesNeedARegistryAndNoComponents) {
  auto log = std::make_shared<CallLog>();
  PipelineConfig fast = default_pipeline_config();
  fast.profile = Profile::fast;

  // This builder breaks several rules: it has two components and no registry. The error names the
  // embedder, which shows that supplied components are checked before the missing registry.
  auto supplied =
      build_pipeline(PipelineBuilder(fast)
                         .set_embedder(std::make_unique<FakeEmbedder>(log, unit_x))
                         .set_clusterer(std::make_unique<FakeClusterer>(log, all_zero)));
  ASSERT_FALSE(supplied.has_value());
  ASSERT_NE(supplied.error().get_if<BuildError::ComponentWithProfile>(), nullptr);
  EXPECT_EQ(supplied.error().get_if<BuildError::ComponentWithProfile>()->component, "embedder");

  auto no_registry = build_pipeline(PipelineBuilder(fast));
  ASSERT_FALSE(no_registry.has_value());
  ASSERT_NE(no_registry.error().get_if<BuildError::RegistryMissing>(), nullptr);
  EXPECT_EQ(no_registry.error().get_if<BuildError::RegistryMissing>()->profile, Profile::fast);

  // The registry exists but knows no model. The build error names the model it could not get and
  // keeps the registry's own error as its source.
  auto unknown =
      build_pipeline(PipelineBuilder(fast).set_registry(std::make_unique<FakeRegistry>(false)));
  ASSERT_FALSE(unknown.has_value());
  const auto* component = unknown.error().get_if<BuildError::Component>();
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->model, "powerset_int8");
  EXPECT_EQ(component->source->message(), "model 'powerset_int8' not found in manifest");
}

// Numbers are padded to two digits, and longer ones are not cut: 9 becomes 09 while 123 stays 123.
TEST(RecordsTest, SpeakerLabels) {
  EXPECT_EQ(speaker_label(0), "SPEAKER_00");
  EXPECT_EQ(speaker_label(9), "SPEAKER_09");
  EXPECT_EQ(speaker_label(10), "SPEAKER_10");
  EXPECT_EQ(speaker_label(123), "SPEAKER_123");
}

TEST(RunPipelineTest, RefusesAnotherRateBeforeSegmenting) {
  Fixture f;
  Pipeline p = f.build({seg(0, 1, 0)});
  const std::vector<float> samples(16000, 0.1f);
  auto got = run_pipeline(p, samples, 44100);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().get_if<Error::SampleRateMismatch>(), nullptr);
  EXPECT_EQ(got.error().get_if<Error::SampleRateMismatch>()->rate, 44100u);
  // The refusal has to come first, because a segmenter given audio at the wrong rate would report
  // wrong times.
  EXPECT_EQ(f.log->segment_calls, 0);
}

TEST(RunPipelineTest, AcceptsOneHourAndRefusesOneSampleMore) {
  Fixture f;
  Pipeline p = f.build({});
  // Never written or read: the fakes find no speech, so the pages stay untouched.
  auto buffer = std::make_unique_for_overwrite<float[]>(kMaxSamples + 1);
  // 57,600,000 samples at 16 kHz are exactly 3600 s, and the limit itself is still accepted.
  auto ok = run_pipeline(p, std::span<const float>(buffer.get(), kMaxSamples), 16000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->duration_secs, 3600.0);
  auto too_long = run_pipeline(p, std::span<const float>(buffer.get(), kMaxSamples + 1), 16000);
  ASSERT_FALSE(too_long.has_value());
  const auto* e = too_long.error().get_if<Error::AudioTooLong>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->samples, 57'600'001u);
  EXPECT_EQ(e->max_samples, 57'600'000u);
}

// Finding no speech is a success, not an error.
TEST(RunPipelineTest, NoSpeechGivesAnEmptyResultThatStillNamesItsAudio) {
  Fixture f;
  Pipeline p = f.build({});
  const std::vector<float> samples(24000, 0.0f);
  auto got = run_pipeline(p, samples, 16000);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->turns.empty() && got->confidences.empty() && got->speakers.empty());
  EXPECT_EQ(got->speaker_count, 0u);
  EXPECT_EQ(got->schema, "diarization-result-v1");
  EXPECT_EQ(got->library_version, "0.21.0");
  EXPECT_EQ(got->profile, "custom");
  // 24,000 samples / 16,000 per second.
  EXPECT_EQ(got->duration_secs, 1.5);
  EXPECT_EQ(got->sample_rate, 16000u);
  // The run returns as soon as the segment list is empty, so neither later component is called.
  EXPECT_EQ(f.log->embed_batch_calls, 0);
  EXPECT_EQ(f.log->cluster_calls, 0);
}

TEST(RunPipelineTest, PiecesShorterThanTwoTenthsOfASecondAreNotEmbedded) {
  Fixture f;
  // 3,199 and 3,200 samples at 16 kHz.
  Pipeline p = f.build({seg(0.0, 3199.0 / 16000.0, 0), seg(1.0, 1.2, 0)});
  const std::vector<float> samples(32000, 0.1f);
  ASSERT_TRUE(run_pipeline(p, samples, 16000).has_value());
  ASSERT_EQ(f.log->chunks.size(), 1u);
  EXPECT_EQ(f.log->chunks[0].size(), 3200u);
}

TEST(RunPipelineTest, LongSegmentsAreCutIntoHalfOverlappingPieces) {
  struct Case {
    float max_secs;
    SpeechSegment segment;
    std::vector<double> weights;
  };
  // In the second case the segment is exactly as long as the limit, so it stays whole.
  const Case cases[] = {
      {3.0f, seg(0, 7, 0), {3, 3, 3, 2.5}},
      {1.0f, seg(0, 1, 0), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_secs);
    Fixture f;
    f.config.max_segment_secs = c.max_secs;
    Pipeline p = f.build({c.segment});
    const std::vector<float> samples(16000 * 8, 0.1f);
    auto got = run_pipeline(p, samples, 16000);
    ASSERT_TRUE(got.has_value());
    // The clusterer's weights are the piece lengths, which makes them a handy record of how a
    // segment was cut.
    EXPECT_EQ(f.log->weights, c.weights);
  }
  // The chunks of the 7 s segment start at 0, 1.5, 3 and 4.5 s.
  Fixture f;
  f.config.max_segment_secs = 3.0f;
  Pipeline p = f.build({seg(0, 7, 0)});
  std::vector<float> samples(16000 * 8);
  // Each sample holds its own index, so the first value of a chunk tells where it was taken from:
  // 1.5 s is 24000 and 4.5 s is 72000. Floats hold whole numbers of this size exactly.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  ASSERT_TRUE(run_pipeline(p, samples, 16000).has_value());
  ASSERT_EQ(f.log->chunks.size(), 4u);
  EXPECT_EQ(f.log->chunks[1].front(), 24000.0f);
  EXPECT_EQ(f.log->chunks[3].front(), 72000.0f);
  EXPECT_EQ(f.log->chunks[3].back(), 16000.0f * 7 - 1);
}

TEST(RunPipelineTest, CuttingStopsAtTheEndOfTheAudio) {
  Fixture f;
  f.config.max_segment_secs = 1.0f;
  // Following the segment to its stated end would make about 2e12 pieces. Cutting instead starts
  // pieces at 0, 0.5, 1 and 1.5 s, and the next start, 2 s, is no longer inside the audio.
  Pipeline p = f.build({seg(0, 1e12, 0)});
  const std::vector<float> samples(16000 * 2, 0.1f);
  ASSERT_TRUE(run_pipeline(p, samples, 16000).has_value());
  // The last piece weighs a full second although only half of it holds samples: the weight comes
  // from the piece bounds, which are not clipped to the audio.
  EXPECT_EQ(f.log->weights, (std::vector<double>{1, 1, 1, 1}));
  ASSERT_EQ(f.log->chunks.size(), 4u);
  EXPECT_EQ(f.log->chunks[3].size(), 8000u);  // [1.5, 2.5] holds the last half second
}

TEST(RunPipelineTest, OverlappedStretchesAreSilencedInTheChunks) {
  struct Case {
    double second_start;  // of the overlapped segment of speaker 2
    bool pairs;
  };
  // The starts differ by 0.5 microseconds in the first case, inside the 1e-6 s tolerance, and by
  // 10 in the second, outside it.
  for (const Case c : {Case{2.0000005, true}, Case{2.00001, false}}) {
    SCOPED_TRACE(c.second_start);
    Fixture f;
    Pipeline p =
        f.build({seg(1.0, 4.0, 0), seg(2.0, 2.5, 0, true), seg(c.second_start, 2.5, 2, true)});
    const std::vector<float> samples(16000 * 5, 0.5f);
    ASSERT_TRUE(run_pipeline(p, samples, 16000).has_value());
    ASSERT_EQ(f.log->chunks.size(), 1u);
    const auto& chunk = f.log->chunks[0];
    // Only the clean segment from 1 to 4 s becomes a chunk; its 3 s make 48,000 samples in both
    // cases.
    ASSERT_EQ(chunk.size(), 48000u);
    std::size_t zeros = 0;
    for (float v : chunk) zeros += v == 0.0f;
    if (c.pairs) {
      // The pair covers 2.0 to 2.5 s, which is 1.0 to 1.5 s into the chunk: samples 16000 to
      // 23999. The four checks below pin both edges.
      EXPECT_EQ(zeros, 8000u);
      EXPECT_EQ(chunk[15999], 0.5f);
      EXPECT_EQ(chunk[16000], 0.0f);
      EXPECT_EQ(chunk[23999], 0.0f);
      EXPECT_EQ(chunk[24000], 0.5f);
    } else {
      // Without a partner of equal bounds the overlapped segments form no pair, so the clean chunk
      // keeps its sound.
      EXPECT_EQ(zeros, 0u);
    }
  }
}

TEST(RunPipelineTest, UnusableEmbeddingsDropOnlyTheirOwnPiece) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Fixture f;
  // Piece 0: fine; 1: NaN; 2: no answer; 3: finite but its squares overflow;
  // 4: all zeros (kept); 5: fine.
  auto batch = [nan](std::size_t i, std::span<const float>) -> std::optional<std::vector<float>> {
    switch (i) {
      case 1:
        return std::vector<float>{nan, 1.0f};
      case 2:
        return std::nullopt;
      case 3:
        // The square of 3e20 is 9e40, beyond the float maximum of about 3.4e38.
        return std::vector<float>{3e20f, 1.0f};
      case 4:
        return std::vector<float>{0.0f, 0.0f};
      default:
        return std::vector<float>{2.0f, 0.0f};
    }
  };
  Pipeline p =
      f.build({seg(0, 1, 0), seg(1, 2, 0), seg(2, 3, 0), seg(3, 4, 0), seg(4, 5, 0), seg(5, 6, 0)},
              unit_x, all_zero, batch);
  const std::vector<float> samples(16000 * 6, 0.1f);
  ASSERT_TRUE(run_pipeline(p, samples, 16000).has_value());
  // Pieces 0, 4 and 5 remain. Their embeddings arrive scaled, with {2, 0} turned into {1, 0},
  // while the zero vector stays as it is.
  EXPECT_EQ(f.log->weights, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(f.log->clustered,
            (std::vector<std::vector<float>>{{1.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 0.0f}}));
}

TEST(RunPipelineTest, RawEmbeddingsAreHandedOverUnscaled) {
  Fixture f;
  Pipeline p = f.build(
      {seg(0, 1, 0)},
      [](std::span<const float>) {
        return std::expected<std::vector<float>, EmbedderError>(std::vector<float>{3.0f, 4.0f});
      },
      all_zero, nullptr, /*raw=*/true);
  const std::vector<float> samples(16000, 0.1f);
  ASSERT_TRUE(run_pipeline(p, samples, 16000).has_value());
  // Scaling would have turned this into {0.6, 0.8}.
  EXPECT_EQ(f.log->clustered, (std::vector<std::vector<float>>{{3.0f, 4.0f}}));
}

TEST(RunPipelineTest, ShortTurnsAreDropped) {
  Fixture f;
  f.config.merge_gap_secs = 0.0f;
  // The first segment is long enough to be embedded (0.2 s) but too short for a turn (0.25 s). The
  // second has exactly the minimum length and stays.
  Pipeline p = f.build({seg(0, 0.24, 0), seg(1, 1.25, 0), seg(3, 4, 0)});
  const std::vector<float> samples(16000 * 5, 0.1f);
  auto got = run_pipeline(p, samples, 16000);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->turns.size(), 2u);
  EXPECT_EQ(got->turns[0].start, 1.0);
  EXPECT_EQ(got->turns[0].end, 1.25);
  EXPECT_EQ(got->turns[1].start, 3.0);
}

// Each block makes one stage fail and expects the error kind of that stage, in the order in which
// the run reaches them.
TEST(RunPipelineTest, ComponentFailuresBecomeRunErrors) {
  auto log = std::make_shared<CallLog>();
  const std::vector<float> samples(16000 * 2, 0.1f);
  {
    auto built = build_pipeline(
        PipelineBuilder(custom_config())
            .set_segmenter(std::make_unique<FakeSegmenter>(
                log,
                [](std::span<const float>)
                    -> std::expected<std::vector<SpeechSegment>, SegmentationError> {
                  return std::unexpected(SegmentationError::AudioTooShort{0.5f, 10.0f});
                }))
            .set_embedder(std::make_unique<FakeEmbedder>(log, unit_x))
            .set_clusterer(std::make_unique<FakeClusterer>(log, all_zero)));
    auto got = run_pipeline(*built, samples, 16000);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<Error::Segmentation>());
  }
  {
    Fixture f;
    auto embedder = std::make_unique<FakeEmbedder>(f.log, unit_x);
    // Has to be set before the builder takes the embedder.
    embedder->batch_error = EmbedderError::ResourceExhausted{"memory"};
    auto built = build_pipeline(
        PipelineBuilder(f.config)
            .set_segmenter(std::make_unique<FakeSegmenter>(f.log, std::vector{seg(0, 1, 0)}))
            .set_embedder(std::move(embedder))
            .set_clusterer(std::make_unique<FakeClusterer>(f.log, all_zero)));
    auto got = run_pipeline(*built, samples, 16000);
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(got.error().is<Error::Embedding>());
    // The wrapped error keeps the embedder's own message reachable through its cause.
    EXPECT_EQ(got.error().cause()->message(), "resource exhausted: memory");
  }
  {
    Fixture f;
    Pipeline p = f.build({seg(0, 1, 0)}, unit_x,
                         [](std::span<const std::vector<float>>)
                             -> std::expected<std::vector<std::size_t>, ClusterError> {
                           return std::unexpected(ClusterError::Other{"no"});
                         });
    auto got = run_pipeline(p, samples, 16000);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<Error::Clustering>());
  }
}

TEST(RunPipelineTest, PiecesWithoutALabelTakePartInNothing) {
  Fixture f;
  Pipeline p =
      f.build({seg(0, 1, 0), seg(2, 3, 0)}, unit_x, [](std::span<const std::vector<float>>) {
        // One label for two embeddings: the second piece has none, so it gives no turn.
        return std::expected<std::vector<std::size_t>, ClusterError>(std::vector<std::size_t>{0});
      });
  const std::vector<float> samples(16000 * 4, 0.1f);
  auto got = run_pipeline(p, samples, 16000);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->turns.size(), 1u);
  EXPECT_EQ(got->turns[0].end, 1.0);
}

// Samples carry the segmenter speaker as their value, so the embedder can tell
// the voices apart: 0.1 for local speaker 0, 0.2 for local speaker 1.
TEST(RunPipelineTest, ScriptedRunGivesTurnsConfidencesAndSpeakers) {
  Fixture f;
  // Speakers 0 and 1 overlap from 6 to 7 s with equal bounds, so these two segments form a pair.
  // The other four are the clean pieces that get embedded and clustered.
  const std::vector<SpeechSegment> segments = {seg(0, 2, 0),       seg(2.5, 4.5, 1),
                                               seg(5, 6, 0),       seg(6, 7, 0, true),
                                               seg(6, 7, 1, true), seg(7.2, 9, 1)};
  auto embed = [](std::span<const float> chunk) {
    double mean = 0;
    for (float v : chunk) mean += v;
    mean /= static_cast<double>(chunk.size());
    // A clean chunk holds one constant value, so its mean is 0.1 or 0.2 and 0.15 lies between
    // them.
    return std::expected<std::vector<float>, EmbedderError>(
        mean < 0.15 ? std::vector<float>{1.0f, 0.0f} : std::vector<float>{0.0f, 1.0f});
  };
  Pipeline p = f.build(segments, embed);
  // Replaces the fake that puts everything in one cluster, which has to happen before the run.
  p.clusterer = std::make_unique<KMeansTestClusterer>(2);
  std::vector<float> samples(16000 * 10, 0.0f);
  for (const auto& s : segments) {
    // The overlapped second stays at zero, so its speakers can only be found from the segments and
    // the clusters, not from the sound.
    if (s.overlap) continue;
    for (auto i = static_cast<std::size_t>(s.start * 16000); i < s.end * 16000; ++i) {
      samples[i] = s.speaker == 0 ? 0.1f : 0.2f;
    }
  }
  auto got = run_pipeline(p, samples, 16000);
  ASSERT_TRUE(got.has_value());

  ASSERT_EQ(got->turns.size(), 4u);
  // The clusterer may number the voices either way, so the first two turns fix the names used
  // below.
  const std::uint32_t a = got->turns[0].speaker;
  const std::uint32_t b = got->turns[1].speaker;
  EXPECT_NE(a, b);
  struct Want {
    double start, end;
    std::uint32_t speaker;
  };
  // The overlap goes to both voices. It touches a's piece from 5 to 6 s, giving 5 to 7. For b it
  // is followed after 0.2 s by the piece from 7.2 s, which is within the merge gap, giving 6 to 9.
  const Want want[] = {{0, 2, a}, {2.5, 4.5, b}, {5, 7, a}, {6, 9, b}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got->turns[i].start, want[i].start);
    EXPECT_EQ(got->turns[i].end, want[i].end);
    EXPECT_EQ(got->turns[i].speaker, want[i].speaker);
    EXPECT_TRUE(got->turns[i].assigned);
    EXPECT_EQ(got->confidences[i].speaker, want[i].speaker);
    ASSERT_TRUE(got->confidences[i].confidence.has_value());
    EXPECT_FLOAT_EQ(*got->confidences[i].confidence, 0.9933072f);
  }
  ASSERT_EQ(got->speakers.size(), 2u);
  EXPECT_EQ(got->speaker_count, 2u);
  const SpeakerSummary& first = got->speakers[0];
  const SpeakerSummary& second = got->speakers[1];
  // Summaries come in ascending speaker number, not in order of first speech, so a may be either
  // entry.
  EXPECT_LT(first.speaker, second.speaker);
  const SpeakerSummary& sa = first.speaker == a ? first : second;
  const SpeakerSummary& sb = first.speaker == a ? second : first;
  EXPECT_EQ(sa.label, speaker_label(a));
  EXPECT_DOUBLE_EQ(sa.total_secs, 4.0);
  EXPECT_EQ(sa.turn_count, 2u);
  // 2 + 3 s: the second turn of b includes the bridged 0.2 s between 7.0 and 7.2.
  EXPECT_DOUBLE_EQ(sb.total_secs, 5.0);
  EXPECT_EQ(sb.turn_count, 2u);
  // The summaries are built from turns alone, so this field stays unset.
  EXPECT_FALSE(sa.embedding.has_value());
  EXPECT_EQ(got->profile, "custom");
  EXPECT_EQ(got->duration_secs, 10.0);
  EXPECT_EQ(f.log->embed_calls, 0);  // both speakers of the overlap were known
}

}  // namespace
}  // namespace sentarill

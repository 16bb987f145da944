/*
 * Runs the whole pipeline on rendered sine tones. The segmenter and embedder derive their answers
 * from the samples themselves, and both measure pitch as sign changes per second, which is about
 * twice the frequency of a tone. They are handed to the builder with a clusterer set to two
 * clusters, so the expected turns appear only if every stage keeps the two pitches apart. The
 * voices lie on frame boundaries, which lets the test demand almost exact turn times.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sentarill/pipeline.h"
#include "test_fakes.h"

namespace sentarill {
namespace {

// Has to equal the sample rate in the config, since run_pipeline refuses a different one.
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kFrame = 320;  // 20 ms

// Zero counts as non-negative, so silence yields 0, as does a span of fewer than two samples.
std::size_t zero_crossings(std::span<const float> samples) {
  std::size_t count = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++count;
  }
  return count;
}

// Speech where a 20 ms frame has energy; the voice is told by its pitch
// (zero crossings), low voices are local speaker 0, high ones speaker 1.
class EnergySegmenter final : public Segmenter {
 public:
  std::expected<std::vector<SpeechSegment>, SegmentationError> segment(
      std::span<const float> samples) const override {
    std::vector<SpeechSegment> out;
    // A trailing stretch shorter than a frame is ignored.
    for (std::size_t f = 0; (f + 1) * kFrame <= samples.size(); ++f) {
      const auto frame = samples.subspan(f * kFrame, kFrame);
      double energy = 0;
      for (float v : frame) energy += v * v;
      if (std::sqrt(energy / kFrame) < 0.05) continue;
      // There are 50 frames a second: 220 Hz gives 8 or 9 crossings in a frame (400 or 450 a
      // second) and 660 Hz gives 26 or 27 (1300 or 1350), so 900 separates them.
      const double crossings_per_sec = zero_crossings(frame) * (double(kRate) / kFrame);
      const auto speaker = static_cast<std::uint8_t>(crossings_per_sec < 900.0 ? 0 : 1);
      const double start = double(f * kFrame) / kRate;
      const double end = double((f + 1) * kFrame) / kRate;
      // Exact equality holds for neighbouring frames because both times come from the same
      // expression on the same sample index.
      if (!out.empty() && out.back().speaker == speaker && out.back().end == start) {
        out.back().end = end;
      } else {
        out.push_back(SpeechSegment{start, end, 1.0f, speaker, false});
      }
    }
    return out;
  }
  std::size_t max_local_speakers() const override { return 2; }
  bool is_powerset() const override { return false; }
};

// A direction that turns with the pitch of the chunk.
class PitchEmbedder final : public Embedder {
 public:
  std::size_t dimension() const override { return 3; }
  std::expected<std::vector<float>, EmbedderError> embed(
      std::span<const float> samples) const override {
    if (samples.size() < kFrame) return std::unexpected(EmbedderError::AudioTooShort{0, 0.02f});
    const double rate = zero_crossings(samples) * (double(kRate) / samples.size());
    // 220 Hz lands near 20 degrees and 660 Hz near 59; the cap keeps the angle within a quarter
    // turn.
    const double angle = M_PI / 2 * std::min(rate / 2000.0, 1.0);
    return std::vector<float>{float(std::cos(angle)), float(std::sin(angle)), 0.1f};
  }
  std::expected<std::vector<std::optional<std::vector<float>>>, EmbedderError> embed_batch(
      std::span<const std::span<const float>> chunks) const override {
    std::vector<std::optional<std::vector<float>>> out;
    for (auto chunk : chunks) {
      auto e = embed(chunk);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }
};

struct Voice {
  double start, end, hz;
};

std::vector<float> render(const std::vector<Voice>& voices, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kRate), 0.0f);
  for (const Voice& v : voices) {
    // The end is exclusive and not checked against the buffer, so a voice must not run past the
    // rendered length.
    for (auto i = static_cast<std::size_t>(v.start * kRate); i < v.end * kRate; ++i) {
      samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * v.hz * i / kRate + 0.3));
    }
  }
  return samples;
}

TEST(PipelineEndToEndTest, SuppliedComponentsDiarizeTwoVoicesAt16kHz) {
  // All bounds are multiples of 20 ms. A voice returns only after 4.5 s or 3.5 s, too long for the
  // default merge gap to join its turns.
  const std::vector<Voice> voices = {
      {0.0, 3.0, 220}, {3.5, 7.0, 660}, {7.5, 10.0, 220}, {10.5, 12.0, 660}};
  const std::vector<float> samples = render(voices, 12.0);

  PipelineConfig config = default_pipeline_config();
  config.profile = Profile::custom;
  config.max_speakers = 2;
  auto pipeline =
      build_pipeline(PipelineBuilder(config)
                         .set_segmenter(std::make_unique<EnergySegmenter>())
                         .set_embedder(std::make_unique<PitchEmbedder>())
                         .set_clusterer(std::make_unique<testing::KMeansTestClusterer>(2)));
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().message();

  auto result = run_pipeline(*pipeline, samples, kRate);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->turns.size(), 4u);
  // Cluster numbers are arbitrary, so the first two turns define which one is the low voice and
  // which the high.
  const std::uint32_t low = result->turns[0].speaker;
  const std::uint32_t high = result->turns[1].speaker;
  EXPECT_NE(low, high);
  for (std::size_t i = 0; i < voices.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(result->turns[i].start, voices[i].start, 1e-9);
    EXPECT_NEAR(result->turns[i].end, voices[i].end, 1e-9);
    EXPECT_EQ(result->turns[i].speaker, voices[i].hz < 400 ? low : high);
    ASSERT_TRUE(result->confidences[i].confidence.has_value());
    EXPECT_GT(*result->confidences[i].confidence, 0.99f);
  }
  EXPECT_EQ(result->speaker_count, 2u);
  ASSERT_EQ(result->speakers.size(), 2u);
  for (const SpeakerSummary& s : result->speakers) {
    EXPECT_EQ(s.label, speaker_label(s.speaker));
    EXPECT_EQ(s.turn_count, 2u);
    // Low voice: 3.0 + 2.5 s; high voice: 3.5 + 1.5 s.
    EXPECT_NEAR(s.total_secs, s.speaker == low ? 5.5 : 5.0, 1e-9);
  }
  EXPECT_EQ(result->duration_secs, 12.0);
  EXPECT_EQ(result->sample_rate, kRate);
  EXPECT_EQ(result->profile, "custom");
  EXPECT_EQ(result->schema, "diarization-result-v1");
}

}  // namespace
}  // namespace sentarill

/*
 * Tests the parts of a diarization run that need no working networks. The first tests cover the
 * conversion of library turns to milliseconds and the k-means clusterer on its own. The fixture
 * then drives run_diarization with files that pass verification but hold no network, so each case
 * stops at a known step and the error shows which one.
 */
#include "infrastructure/diarization/run_diarization.h"
#include "infrastructure/diarization/speaker_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/hashing.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/diarization/diarization_wav.h"
#include "sentarill/kmeans.h"

namespace quorlen::diarization {
namespace {

using application::DiarizationTurn;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

TEST(DiarizationTurns, SecondsToMilliseconds) {
  struct Case {
    double seconds;
    std::int64_t ms;
  };
  // 9.3e15 s is 9.3e18 ms, just past the 64-bit limit of about 9.22e18. 0.0019999999995 s is
  // 1999999.9995 ns and rounds to 2000000, hence 2 ms, where plain truncation would give 1. 9.0e9
  // s still fits as 9e18 ns; 9.0e12 s does not and has to be converted without the integer
  // nanosecond step.
  const Case cases[] = {
      {std::nan(""), 0},
      {-1.0, 0},
      {-0.0, 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {1e300, kMaxMs},
      {9.3e15, kMaxMs},
      {0.0019999999995, 2},
      {0.0019994, 1},
      {1.2345678, 1234},
      {9.0e9, 9000000000000},
      {9.0e12, 9000000000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(turn_time_ms(c.seconds), c.ms);
  }
}

TEST(DiarizationTurns, KeepsOrderAndSpeakersAndDropsEmptyTurns) {
  sentarill::DiarizationResult result;
  auto turn = [](double start, double end, std::uint32_t speaker) {
    sentarill::SpeakerTurn t;
    t.start = start;
    t.end = end;
    t.speaker = speaker;
    return t;
  };
  // Four of the seven are dropped: 1.0005 s truncates to 1000 ms and equals its start, 4.0 to 3.0
  // runs backwards, -2.0 and 0.0 both become 0, and the two huge times both become INT64_MAX. The
  // NaN start becomes 0, so that turn stays as 0 to 250. The survivors are not sorted by time.
  result.turns = {turn(2.0, 3.5, 1),    turn(0.5, 1.0, 0),  turn(1.0, 1.0005, 0),
                  turn(4.0, 3.0, 1),    turn(-2.0, 0.0, 0), turn(std::nan(""), 0.25, 4),
                  turn(1e300, 1e301, 2)};
  EXPECT_EQ(read_diarization_turns(result),
            (std::vector<DiarizationTurn>{{2000, 3500, 1}, {500, 1000, 0}, {0, 250, 4}}));
}

TEST(KMeansClustererTest, RunsKMeansWithItsCount) {
  const KMeansClusterer clusterer(3);
  EXPECT_EQ(clusterer.max_speakers(), 3u);
  EXPECT_FALSE(clusterer.wants_raw_embeddings());
  auto none = clusterer.cluster({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The last two vectors lean towards the first and the third, so three clusters must group them
  // as {0, 3}, {1} and {2, 4}.
  const std::vector<std::vector<float>> embeddings{
      {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.9f, 0.1f, 0}, {0, 0.1f, 0.9f}};
  // Compared label by label, so the library has to number its clusters the same way on every call
  // with the same input.
  const auto expected = sentarill::kmeans_cluster(embeddings, 3);
  EXPECT_EQ(clusterer.cluster(embeddings), expected);
  const std::vector<double> weights(5, 1.0);
  EXPECT_EQ(clusterer.cluster_weighted(embeddings, weights), expected);
  // Three distinct directions really are three clusters.
  EXPECT_NE(expected[0], expected[1]);
  EXPECT_NE(expected[1], expected[2]);
  EXPECT_EQ(expected[0], expected[3]);
  EXPECT_EQ(expected[2], expected[4]);
}

// Model files of arbitrary bytes with their own sizes and digests: verification
// passes and the failure comes from the step after it.
class RunDiarizationTest : public ::testing::Test {
 protected:
  RunDiarizationTest() {
    write_text(dir / "powerset_int8.onnx", "segmentation");
    write_text(dir / "resnet34_int8.onnx", "embedding");
    // 12 and 9 are the byte lengths of the two texts and must change with them.
    expected = {{12, sha256_hex("segmentation")}, {9, sha256_hex("embedding")}};
  }

  TempDir dir;
  ExpectedModels expected;
};

TEST_F(RunDiarizationTest, FailsAtTheFirstStepThatFails) {
  // One second of valid, non-empty audio, so that the last case gets past the audio step and fails
  // on loading the networks.
  const std::vector<float> second(16000, 0.25f);
  ASSERT_TRUE(write_diarization_wav(dir / "voice.wav", second));
  ASSERT_TRUE(write_diarization_wav(dir / "silence.wav", {}));
  write_text(dir / "text.wav", "not audio");
  ExpectedModels wrong_embedding = expected;
  // The size still matches, so the answer is "invalid" and not "missing".
  wrong_embedding.embedding.sha256 = sha256_hex("other");
  ExpectedModels unset;

  struct Case {
    const char* name;
    const char* audio;
    std::uint8_t count;
    const ExpectedModels* models;
    AppError error;
  };
  const AppError speaker_count = validation_error("speaker_count");
  // Most rows hold more than one fault, and the expected error belongs to the earliest step. The
  // first two also lack audio and model settings, yet the speaker count answers; the model rows
  // name an audio file that does not exist, which shows that models are checked before audio.
  // Counts 2 and 10 are the accepted ends of the range.
  const Case cases[] = {
      {"one speaker", "missing.wav", 1, &unset, speaker_count},
      {"eleven speakers", "missing.wav", 11, &unset, speaker_count},
      {"settings unset", "missing.wav", 2, &unset,
       make_error("diarization_model_missing", "stt.diarizationFailed", true)},
      {"second model differs", "missing.wav", 10, &wrong_embedding,
       make_error("diarization_model_invalid", "stt.diarizationFailed", true)},
      {"audio missing", "missing.wav", 2, &expected,
       make_error("diarization_audio_invalid", "stt.diarizationFailed", true)},
      {"audio undecodable", "text.wav", 2, &expected,
       make_error("diarization_audio_invalid", "stt.diarizationFailed", true)},
      {"audio without samples", "silence.wav", 2, &expected,
       make_error("diarization_audio_empty", "stt.diarizationFailed", true)},
      {"networks unusable", "voice.wav", 2, &expected,
       make_error("diarization_model_invalid", "stt.diarizationFailed", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto turns = run_diarization(dir / c.audio, dir.path(), c.count, *c.models);
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error(), c.error);
  }
}

}  // namespace
}  // namespace quorlen::diarization

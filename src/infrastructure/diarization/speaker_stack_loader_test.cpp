// This executable links the module loader only: every library call goes through the module,
// as in the program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "infrastructure/diarization/diarization_wav.h"
#include "infrastructure/diarization/speaker_stack.h"

namespace quorlen::diarization {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::TempDir;

// Aborts when the module does not load, because a reference must be returned and ASSERT macros
// work only in functions that return void.
const SpeakerStackEntries& module_entries() {
  auto entries = load_speaker_stack(QUORLEN_SPEAKER_MODULE);
  if (!entries) {
    ADD_FAILURE() << "the module did not load: " << entries.error().code;
    std::abort();
  }
  return **entries;
}

fs::path generated_models() {
  const char* dir = std::getenv("TESTMODELS_DIR");
  EXPECT_TRUE(dir && *dir) << "TESTMODELS_DIR is not set; run through ctest";
  // Building a path from a null pointer is undefined, so an unset variable gives an empty path;
  // the failure is already recorded by then.
  return dir ? fs::path(dir) : fs::path();
}

std::string mapped_files() {
  // Linux lists here each file mapped into the process, including libraries pulled in by other
  // libraries. It is a snapshot, so it has to be read after the code under test has run.
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SpeakerModule, AFileThatIsNoModuleIsUnavailableAndTheModuleStillLoadsAfter) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(dir / "text.so") << "not a shared object";
  for (const fs::path& module : {dir / "missing.so", dir / "text.so", fs::path()}) {
    auto loaded = load_speaker_stack(module);
    ASSERT_FALSE(loaded) << module;
    EXPECT_EQ(loaded.error().code, "diarization_unavailable");
    EXPECT_EQ(loaded.error().safe_details,
              (std::map<std::string, std::string>{{"module", "quorlen-speakers.so"}}));
  }
  // Earlier failures must not stand in the way of a good path.
  EXPECT_TRUE(load_speaker_stack(QUORLEN_SPEAKER_MODULE));
}

TEST(SpeakerModule, DecodesThroughTheModule) {
  TempDir dir;
  std::vector<float> samples(1600);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0));
  ASSERT_TRUE(write_diarization_wav(dir / "tone.wav", samples));

  auto decoded = module_entries().decode(dir / "tone.wav");
  ASSERT_TRUE(decoded) << decoded.error().code;
  EXPECT_EQ(decoded->sample_rate, 16000u);
  ASSERT_EQ(decoded->samples.size(), samples.size());
  // The tolerance is about one step of a 16-bit sample at full scale.
  for (std::size_t i = 0; i < samples.size(); ++i)
    ASSERT_NEAR(decoded->samples[i], samples[i], 1.0 / 32767) << i;

  // Starts with the correct four letters, so a decoder that looked at those alone would accept it.
  std::ofstream(dir / "noise.wav") << "RIFF but not really";
  auto refused = module_entries().decode(dir / "noise.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "diarization_audio_invalid");
}

// The module runs the library whole, with BLAS from the serial build only.
TEST(SpeakerModule, DiarizesThroughTheModuleOnSerialBlas) {
  TempDir dir;
  const fs::path models = generated_models();
  // 12 s is longer than the segmenter's 10 s window, so one window cannot cover the recording.
  std::vector<float> samples(12 * 16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The tone changes every three seconds: 120, 260, 120, 260 Hz.
    const double f = static_cast<int>(t / 3.0) % 2 == 0 ? 120.0 : 260.0;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * f * t));
  }
  const SpeakerStackEntries& stack = module_entries();
  auto first =
      stack.diarize(samples, models / "segmentation_i8.onnx", models / "embedding_qdq.onnx", 2);
  ASSERT_TRUE(first) << first.error().code;
  // Only the form of the turns is checked, not who speaks when, since the generated networks have
  // random weights.
  for (const auto& turn : *first) {
    EXPECT_LT(turn.start_ms, turn.end_ms);
    EXPECT_LE(turn.end_ms, 12000);
  }
  auto second =
      stack.diarize(samples, models / "segmentation_i8.onnx", models / "embedding_qdq.onnx", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  const std::string maps = mapped_files();
  // Finding the serial library first proves that a BLAS is loaded at all; without that, the two
  // absences below would prove nothing.
  EXPECT_NE(maps.find("/openblas-serial/libopenblas"), std::string::npos);
  EXPECT_EQ(maps.find("/openblas-pthread/"), std::string::npos);
  EXPECT_EQ(maps.find("/openblas-openmp/"), std::string::npos);

  std::ofstream(dir / "not_a_model.onnx") << "not a model";
  auto bad_model =
      stack.diarize(samples, dir / "not_a_model.onnx", models / "embedding_qdq.onnx", 2);
  ASSERT_FALSE(bad_model);
  EXPECT_EQ(bad_model.error().code, "diarization_model_invalid");
  // Both models are good here, so the error can only come from the missing samples.
  auto no_samples =
      stack.diarize({}, models / "segmentation_i8.onnx", models / "embedding_qdq.onnx", 2);
  ASSERT_FALSE(no_samples);
  EXPECT_EQ(no_samples.error().code, "diarization_audio_empty");
}

}  // namespace
}  // namespace quorlen::diarization

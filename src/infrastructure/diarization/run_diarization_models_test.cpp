#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include "common/testing/temp_dir.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/diarization/diarization_wav.h"
#include "infrastructure/diarization/run_diarization.h"
#include "testing/reference_data.h"

namespace quorlen::diarization {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::TempDir;

// A voice: a fundamental with a few falling harmonics, gated on and off.
float voice(double t, double f0, double brightness) {
  double value = 0;
  for (int h = 1; h <= 6; ++h) {
    value += std::pow(brightness, h - 1) * std::sin(2 * std::numbers::pi * f0 * h * t);
  }
  const double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
  return static_cast<float>(0.2 * syllable * value);
}

ExpectedModel copy_model(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  auto hashed = backup::hash_file_sha256(to);
  EXPECT_TRUE(hashed);
  return {hashed->size, hashed->sha256};
}

// The generated random-weight networks under their shipped names in a resource
// folder of the test's own, with their own sizes and digests.
TEST(DiarizationWithModels, TwoVoicesGiveWellFormedTurnsTwiceAlike) {
  TempDir resources;
  const fs::path models = resources / "diarization";
  fs::create_directories(models);
  const auto generated = sentarill::kernels::testing::models_dir();
  ExpectedModels expected{
      copy_model(generated / "segmentation_i8.onnx", models / "powerset_int8.onnx"),
      copy_model(generated / "embedding_qdq.onnx", models / "resnet34_int8.onnx")};

  // 24 s: three-second stretches of a low dark voice and a high bright one in turn.
  std::vector<float> samples(24 * 16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const bool first = static_cast<int>(t / 3.0) % 2 == 0;
    samples[i] = first ? voice(t, 110.0, 0.4) : voice(t, 240.0, 0.8);
  }
  ASSERT_TRUE(write_diarization_wav(resources / "voices.wav", samples));

  auto first = run_diarization(resources / "voices.wav", models, 2, expected);
  ASSERT_TRUE(first) << first.error().code;
  ASSERT_FALSE(first->empty());
  for (const auto& turn : *first) {
    EXPECT_GE(turn.start_ms, 0);
    EXPECT_GT(turn.end_ms, turn.start_ms);
    EXPECT_LT(turn.speaker, 2u);
  }
  auto second = run_diarization(resources / "voices.wav", models, 2, expected);
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace quorlen::diarization

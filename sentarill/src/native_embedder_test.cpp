/*
 * Checks that an embedding does not depend on whether its chunk was sent alone or in a batch, nor
 * on the processor count, and that finishing a raw embedding copes with odd norms and wrong
 * lengths. The batch test loads a model from the test model directory, while the finishing test
 * works on plain vectors.
 */
#include "sentarill/native_embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "sentarill/processors.h"
#include "testing/reference_data.h"

namespace sentarill {
namespace {

// The fixed seed makes each chunk the same on every run with the same standard library.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> out(n);
  for (float& s : out) s = dist(rng);
  return out;
}

class NativeEmbedderTest : public ::testing::Test {
 protected:
  // Runs even after a fatal assertion, so a forced processor count does not reach the next test.
  void TearDown() override { set_processor_count_for_testing(std::nullopt); }
};

TEST_F(NativeEmbedderTest, BatchGivesWhatSingleCallsGive) {
  auto embedder = NativeEmbedder::load(kernels::testing::models_dir() / "embedding_qdq.onnx");
  ASSERT_TRUE(embedder) << embedder.error().message();
  // Three chunks of one frame count (a batch job), two others of their own counts.
  std::vector<std::vector<float>> audio;
  // The seed is the chunk's index, so the three chunks of 8000 samples differ in content and a
  // swapped result would show.
  for (std::size_t n : {8000u, 4000u, 8000u, 12000u, 8000u})
    audio.push_back(noise(n, audio.size()));
  // The spans point into audio, which must stay unchanged while they are used.
  std::vector<std::span<const float>> chunks(audio.begin(), audio.end());
  std::vector<std::vector<float>> single;
  for (auto chunk : chunks) {
    auto e = (*embedder)->embed(chunk);
    ASSERT_TRUE(e) << e.error().message();
    single.push_back(std::move(*e));
  }
  for (std::size_t processors : {1u, 4u}) {
    set_processor_count_for_testing(processors);
    auto batch = (*embedder)->embed_batch(chunks);
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_TRUE((*batch)[i]);
      const auto& e = *(*batch)[i];
      ASSERT_EQ(e.size(), 256u);
      float norm = 0;
      for (std::size_t k = 0; k < 256; ++k) {
        norm += e[k] * e[k];
        EXPECT_NEAR(e[k], single[i][k], 1e-4) << processors << " chunk " << i << " at " << k;
      }
      EXPECT_NEAR(norm, 1.0f, 1e-4);
    }
  }
}

TEST_F(NativeEmbedderTest, MissingModelIsAModelIoError) {
  auto embedder = NativeEmbedder::load("/nonexistent/embedding.onnx");
  ASSERT_FALSE(embedder);
  auto* io = embedder.error().get_if<EmbedderError::ModelIo>();
  ASSERT_TRUE(io);
  EXPECT_EQ(io->path, "/nonexistent/embedding.onnx");
}

TEST(FinishEmbedding, NonFiniteNormComesBackAsItIs) {
  // 1e30 squared overflows a float, so the norm is infinite and the values must come back
  // undivided.
  std::vector<float> huge(256, 1e30f);
  auto kept = finish_embedding(huge);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, huge);
  std::vector<float> with_nan(256, 0.5f);
  with_nan[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan((*finish_embedding(with_nan))[3]));
  EXPECT_EQ(*finish_embedding(std::vector<float>(256, 0.0f)), std::vector<float>(256, 0.0f));
  // The squares sum to 256 × 4 = 1024, the norm is 32, and 2 / 32 gives 1/16.
  auto scaled = finish_embedding(std::vector<float>(256, 2.0f));
  EXPECT_NEAR((*scaled)[0], 1.0f / 16.0f, 1e-7);
  auto short_one = finish_embedding(std::vector<float>(10, 1.0f));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message(), "expected embedding dim 256, got 10");
}

}  // namespace
}  // namespace sentarill

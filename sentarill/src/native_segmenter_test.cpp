/*
 * Covers the window schedule and the thread plan as plain arithmetic, then runs a loaded model to
 * check the length limit and that every plan yields the same segments. The model tests use a
 * fixture that clears the forced processor count after each test.
 */
#include "sentarill/native_segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sentarill/processors.h"
#include "testing/reference_data.h"

namespace sentarill {
namespace {

class NativeSegmenterTest : public ::testing::Test {
 protected:
  void TearDown() override { set_processor_count_for_testing(std::nullopt); }
};

TEST(WindowSchedule, StartsEveryHopBelowTheEnd) {
  auto five = window_schedule(160000, 160000, 32000);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.back().start, 128000u);
  // One sample more lets the start at 160000 fall below the end, which adds a sixth window.
  auto six = window_schedule(160001, 160000, 32000);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six.back().start, 160000u);
  // Audio shorter than a single hop still gets the window at 0.
  EXPECT_EQ(window_schedule(1600, 160000, 32000).size(), 1u);
}

TEST(WindowPlan, ThreadsAndBlocks) {
  struct Case {
    std::size_t windows, processors, threads, block;
    bool queue;
  };
  // The rows reach the outcomes in turn: a share of 13 with one block per thread, a share of 225
  // that needs the queue, a lone thread with batches of 16, and threads capped at the 3 windows
  // there are.
  for (const Case& c : {Case{100, 8, 8, 13, false}, Case{1800, 8, 8, 4, true},
                        Case{200, 1, 1, 16, false}, Case{3, 8, 3, 1, false}}) {
    const WindowPlan plan = plan_windows(c.windows, c.processors);
    EXPECT_EQ(plan.threads, c.threads) << c.windows;
    EXPECT_EQ(plan.block, c.block) << c.windows;
    EXPECT_EQ(plan.shared_queue, c.queue) << c.windows;
  }
}

TEST_F(NativeSegmenterTest, ShortAudioIsRefused) {
  auto segmenter = NativeSegmenter::load(kernels::testing::models_dir() / "segmentation_i8.onnx");
  ASSERT_TRUE(segmenter) << segmenter.error().message();
  EXPECT_EQ((*segmenter)->max_local_speakers(), 3u);
  // 1599 / 16000 is 0.0999375 s, one sample under the limit; 1600 samples below are accepted.
  auto got = (*segmenter)->segment(std::vector<float>(1599, 0.1f));
  ASSERT_FALSE(got);
  auto* short_audio = got.error().get_if<SegmentationError::AudioTooShort>();
  ASSERT_TRUE(short_audio);
  EXPECT_FLOAT_EQ(short_audio->actual_secs, 0.0999375f);
  EXPECT_FLOAT_EQ(short_audio->min_secs, 0.1f);
  EXPECT_TRUE((*segmenter)->segment(std::vector<float>(1600, 0.1f)));
}

// Serial batches of 16, blocks per thread and the shared queue give the same segments.
TEST_F(NativeSegmenterTest, EveryThreadPlanGivesTheSameSegments) {
  auto segmenter = NativeSegmenter::load(kernels::testing::models_dir() / "segmentation_i8.onnx");
  ASSERT_TRUE(segmenter) << segmenter.error().message();
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // These 1280000 samples make 40 windows at a hop of 32000. Two threads would get 20 each, above
  // 16, hence the queue; eight get 5 each.
  std::vector<float> samples(40 * 32000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Bursts of tone over noise, so that segments start and end.
    const bool loud = (i / 48000) % 3 != 0;
    samples[i] =
        noise(rng) + (loud ? 0.4f * std::sin(0.05f * static_cast<float>(i % 16000)) : 0.0f);
  }
  set_processor_count_for_testing(1);
  auto one = (*segmenter)->segment(samples);
  ASSERT_TRUE(one) << one.error().message();
  // With no segments the comparisons below would pass without checking anything.
  ASSERT_FALSE(one->empty());
  // Two: a shared queue of blocks of 4; eight: one block of 5 per thread.
  for (std::size_t processors : {2u, 8u}) {
    set_processor_count_for_testing(processors);
    auto other = (*segmenter)->segment(samples);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_EQ(one->size(), other->size()) << processors;
    for (std::size_t i = 0; i < one->size(); ++i) {
      EXPECT_NEAR((*one)[i].start, (*other)[i].start, 1e-6) << i;
      EXPECT_NEAR((*one)[i].end, (*other)[i].end, 1e-6) << i;
      EXPECT_EQ((*one)[i].speaker, (*other)[i].speaker) << i;
      EXPECT_NEAR((*one)[i].score, (*other)[i].score, 1e-4) << i;
    }
  }
}

}  // namespace
}  // namespace sentarill

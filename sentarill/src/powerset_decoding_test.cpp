/*
 * Checks the decoding from logits to segments on small hand-built windows, and the class encoding
 * by itself. sure_window makes frames with one near-certain class, and expect_segments compares
 * the result with values worked out by hand. Frames are 0.1 s wide in the tests that check times,
 * so frame numbers read as tenths of a second from the window's start.
 */
#include "sentarill/powerset_decoding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sentarill {
namespace {

// A window whose frame f is sure of classes[f].
WindowOutput sure_window(float start, float end, const std::vector<int>& classes) {
  // A gap of 20 between logits leaves each other class about 2e-9 after the softmax, so scores
  // come out as 1 within the tolerance.
  WindowOutput w{{}, classes.size(), start, end};
  for (int c : classes) {
    for (int k = 0; k < 7; ++k) w.logits.push_back(k == c ? 0.0f : -20.0f);
  }
  return w;
}

struct Expected {
  double start;
  double end;
  int speaker;
  bool overlap;
  float score = 1.0f;
};

void expect_segments(const std::vector<SpeechSegment>& got, const std::vector<Expected>& want) {
  // Ends the helper on a size mismatch, so the loop cannot index past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].start, want[i].start, 1e-5) << i;
    EXPECT_NEAR(got[i].end, want[i].end, 1e-5) << i;
    EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
    EXPECT_EQ(got[i].overlap, want[i].overlap) << i;
    EXPECT_NEAR(got[i].score, want[i].score, 0.01f) << i;
  }
}

TEST(PowersetDecoding, SingleWindowFollowsItsClassesAndSplitsAtOverlap) {
  const std::vector<WindowOutput> windows = {sure_window(0, 1, {0, 1, 1, 4, 4, 2, 2, 0, 3, 0})};
  auto got = decode_and_aggregate(3, std::nullopt, 0.0f, windows);
  ASSERT_TRUE(got);
  expect_segments(*got, {{0.1, 0.3, 0, false},
                         {0.3, 0.5, 0, true},
                         {0.3, 0.5, 1, true},
                         {0.5, 0.7, 1, false},
                         {0.8, 0.9, 2, false}});
  // Only the last segment, 0.1 s long, falls below 0.15 s; the other four last 0.2 s.
  auto long_only = decode_and_aggregate(3, std::nullopt, 0.15f, windows);
  ASSERT_TRUE(long_only);
  EXPECT_EQ(long_only->size(), 4u);
}

TEST(PowersetDecoding, NextWindowSpeakersAreMatchedToThePreviousSlots) {
  // Class 3 is local speaker 2, so second begins with that speaker in all its frames.
  std::vector<int> first(20, 0), second(20, 3);
  for (int f = 10; f < 15; ++f) first[f] = 1;  // slot 0 at 1.0–1.5 s
  for (int f = 15; f < 20; ++f) first[f] = 2;  // slot 1 at 1.5–2.0 s
  for (int f = 0; f < 5; ++f) second[f] = 2;   // local 1 at 1.0–1.5 s
  // local 2 from 1.5 s to the end
  const std::vector<WindowOutput> windows = {sure_window(0, 2, first), sure_window(1, 3, second)};
  auto got = decode_and_aggregate(3, std::nullopt, 0.0f, windows);
  ASSERT_TRUE(got);
  // Mapping [0, 0, 1]: local 1 stands for slot 0, local 2 for slot 1.
  expect_segments(*got, {{1.0, 1.5, 0, false}, {1.5, 3.0, 1, false}});
}

TEST(PowersetDecoding, OneActiveSpeakerKeepsTheIdentity) {
  // Each side has one active speaker in the shared second, so matching is skipped. The cells there
  // average class 1 and class 2 to 0.5 each, and best_class keeps the lower one.
  std::vector<int> first(20, 0), second(20, 0);
  for (int f = 10; f < 20; ++f) first[f] = 1;  // slot 0
  for (int f = 0; f < 20; ++f) second[f] = 2;  // local 1 over the same stretch and on
  auto got = decode_and_aggregate(
      3, std::nullopt, 0.0f,
      std::vector<WindowOutput>{sure_window(0, 2, first), sure_window(1, 3, second)});
  ASSERT_TRUE(got);
  // Unmatched, local 1 stays slot 1 (ties in the shared stretch go to slot 0).
  expect_segments(*got, {{1.0, 2.0, 0, false, 0.5f}, {2.0, 3.0, 1, false}});
}

TEST(PowersetDecoding, HysteresisGivesTwoOneFrameRuns) {
  WindowOutput w{{}, 3, 0.0f, 0.3f};
  for (float active : {0.6f, 0.4f, 0.6f}) {
    // The softmax turns logarithms of probabilities back into the same probabilities. The floor of
    // 1e-30 avoids the logarithm of zero.
    const float p[7] = {1 - active, active, 0, 0, 0, 0, 0};
    for (float v : p) w.logits.push_back(std::log(std::max(v, 1e-30f)));
  }
  // The middle frame's 0.4 is below the threshold of 0.5, and with zero durations a single low
  // frame ends a run while a single high one is kept.
  auto got = decode_and_aggregate(3, BinarizeParams{0.5f, 0.5f, 0.0f, 0.0f}, 0.0f,
                                  std::vector<WindowOutput>{w});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_NEAR((*got)[0].end, 0.1, 1e-6);
  EXPECT_NEAR((*got)[1].start, 0.2, 1e-6);
  EXPECT_NEAR((*got)[1].score, 0.6f, 1e-5);
}

TEST(PowersetDecoding, WrongOutputLengthIsAShapeError) {
  WindowOutput w = sure_window(0, 1, {0, 1});
  // Two frames need 14 values, so 13 are left, and the error must report that length.
  w.logits.pop_back();
  auto got = decode_and_aggregate(3, std::nullopt, 0.0f, std::vector<WindowOutput>{w});
  ASSERT_FALSE(got);
  auto* shape = got.error().get_if<SegmentationError::InvalidOutputShape>();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->actual_shape, std::vector<std::size_t>{13});
  EXPECT_TRUE(decode_and_aggregate(3, std::nullopt, 0.0f, {})->empty());
}

TEST(PowersetClasses, EncodingRoundTrips) {
  for (std::size_t c = 0; c < 7; ++c) {
    const SpeakerSet set = powerset_class_set(c);
    EXPECT_EQ(powerset_class_of(std::span(set.speakers.data(), set.count)), c);
  }
  // A repeated speaker and an index above 2 have no class, and the round trip never produces
  // either.
  const std::uint8_t twice[] = {0, 0}, high[] = {3};
  EXPECT_FALSE(powerset_class_of(twice));
  EXPECT_FALSE(powerset_class_of(high));
}

}  // namespace
}  // namespace sentarill

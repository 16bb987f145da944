#pragma once

// Turns the per-window powerset outputs of a recording into speech segments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sentarill/errors.h"
#include "sentarill/records.h"

namespace sentarill {

struct WindowOutput {
  std::vector<float> logits;  // frames × 7 log-probabilities
  std::size_t frames = 0;
  float start = 0.0f;  // seconds
  float end = 0.0f;    // nominal end, seconds
};

struct BinarizeParams {
  float onset = 0.5f;
  float offset = 0.5f;
  float min_duration_on = 0.0f;
  float min_duration_off = 0.0f;
};

// A set of at most two local speakers; count 3 means no valid set.
struct SpeakerSet {
  std::uint8_t count = 0;
  std::array<std::uint8_t, 2> speakers{};
};

SpeakerSet powerset_class_set(std::size_t klass);
// The class of a set of speakers, or none.
std::optional<std::size_t> powerset_class_of(std::span<const std::uint8_t> speakers);

std::expected<std::vector<SpeechSegment>, SegmentationError> decode_and_aggregate(
    std::size_t local_speakers, const std::optional<BinarizeParams>& binarize,
    float min_segment_secs, std::span<const WindowOutput> windows);

}  // namespace sentarill

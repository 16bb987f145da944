#pragma once

// The steps of a run after clustering: map the segmenter's local speakers to
// final speakers, attribute overlapped speech, attach confidences and merge.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "sentarill/errors.h"
#include "sentarill/pipeline.h"
#include "sentarill/records.h"

namespace sentarill {

// Two segmenter speakers (first < second) speaking together over [start, end].
struct OverlapPair {
  double start = 0.0;
  double end = 0.0;
  std::uint8_t first = 0;
  std::uint8_t second = 0;
};

using SpeakerPair = std::pair<std::uint8_t, std::uint8_t>;

// Segmenter speaker → final speaker; a segmenter speaker may be missing.
using SpeakerMap = std::map<std::uint8_t, std::uint32_t>;

// Decided by the seconds each segmenter speaker spent on each label: one-to-one
// by assignment (then repaired for overlapping speakers that share a label), or
// greedy. Empty with skip.
SpeakerMap build_speaker_map(std::span<const SpeechSegment> pieces,
                             std::span<const std::size_t> labels,
                             std::span<const SpeakerPair> overlap_speakers, bool skip_speaker_map,
                             bool greedy_speaker_map);

// Builds one candidate per overlapped stretch (embedding it when the map does not
// know both speakers) and asks the pipeline's scorer for the final turns.
// Fails with Embedding or Scoring.
std::expected<std::vector<SpeakerTurn>, Error> resolve_overlapped_speech(
    const Pipeline& pipeline, std::span<const OverlapPair> pairs,
    std::span<const Centroid> centroids, std::span<const SpeakerTurn> turns, const SpeakerMap& map,
    std::span<const float> samples);

// Sigmoid of a clamped cosine around 0.5: 0.5 at 0.5, about 0.9933 at 1.
float similarity_confidence(float similarity);

struct MergedTurns {
  std::vector<TurnConfidence> confidences;
  std::vector<SpeakerTurn> turns;
};

// Walks the records in order: the next one joins the group when it has the same
// speaker and starts at most merge_gap_secs after the group's end (an overlap
// joins too). A group keeps its first start, its furthest end and the mean of
// the confidences it collected.
std::vector<TurnConfidence> merge_turn_confidences(const std::vector<TurnConfidence>& records,
                                                   float merge_gap_secs);

// A confidence per turn from the pieces that support it, then merges a speaker's
// turns whose gap is at most merge_gap_secs.
MergedTurns compute_turn_confidences(std::span<const SpeakerTurn> turns,
                                     std::span<const SpeechSegment> pieces,
                                     std::span<const std::size_t> labels,
                                     std::span<const std::vector<float>> embeddings,
                                     float merge_gap_secs);

}  // namespace sentarill

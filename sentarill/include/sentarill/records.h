#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sentarill {

// One stretch of one segmenter speaker. Times are seconds from the first sample.
struct SpeechSegment {
  double start = 0.0;
  double end = 0.0;
  float score = 0.0f;        // mean activity over the segment, 0 to 1
  std::uint8_t speaker = 0;  // the segmenter's local index, not a final speaker
  bool overlap = false;      // another segmenter speaker is active over the same stretch
};

// One turn of one final speaker.
struct SpeakerTurn {
  std::optional<std::string> label;  // absent in every turn the pipeline makes
  double start = 0.0;
  double end = 0.0;
  std::uint32_t speaker = 0;  // a cluster label
  bool assigned = true;
};

// A merged turn with its confidence; the confidence is absent when no embedded
// piece supports the turn.
struct TurnConfidence {
  std::optional<std::uint32_t> speaker;
  std::optional<float> confidence;
  double start = 0.0;
  double end = 0.0;
};

struct SpeakerSummary {
  std::string label;  // "SPEAKER_" + index, at least two digits
  std::optional<std::vector<float>> embedding;
  double total_secs = 0.0;
  std::uint64_t turn_count = 0;
  std::uint32_t speaker = 0;
};

inline constexpr const char* kResultSchema = "diarization-result-v1";
inline constexpr const char* kLibraryVersion = "0.21.0";

struct DiarizationResult {
  std::vector<TurnConfidence> confidences;  // by start time
  std::vector<SpeakerTurn> turns;           // by start time
  std::string schema = kResultSchema;
  std::string library_version = kLibraryVersion;
  std::string profile;
  std::vector<SpeakerSummary> speakers;  // ascending speaker index
  std::uint64_t speaker_count = 0;
  double duration_secs = 0.0;
  std::uint32_t sample_rate = 0;
};

// "SPEAKER_00", "SPEAKER_09", "SPEAKER_10", "SPEAKER_123".
std::string speaker_label(std::uint32_t speaker);

// A cluster's unit-length mean embedding.
struct Centroid {
  std::uint32_t label = 0;
  std::vector<float> vector;
};

// One overlapped stretch for the scorer: either both speakers are known
// (`second` present, `embedding` empty) or only `first`, with an embedding of the stretch.
struct OverlapCandidate {
  std::vector<float> embedding;
  std::optional<std::uint32_t> second;
  double start = 0.0;
  double end = 0.0;
  std::uint32_t first = 0;
};

struct ScoringContext {
  std::vector<SpeakerTurn> turns;
  std::vector<Centroid> centroids;  // sorted by label
  std::vector<OverlapCandidate> candidates;
};

}  // namespace sentarill

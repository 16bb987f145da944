#pragma once

#include "sentarill/components.h"

namespace sentarill {

// Adds a turn for each speaker of an overlapped stretch: both speakers when they
// are known, otherwise the most similar other centroid to the stretch's embedding.
class DefaultSpeakerScorer final : public SpeakerScorer {
 public:
  DefaultSpeakerScorer() = default;
  DefaultSpeakerScorer(float min_similarity, float min_overlap_secs)
      : min_similarity_(min_similarity), min_overlap_secs_(min_overlap_secs) {}

  std::expected<std::vector<SpeakerTurn>, ScorerError> score(
      const ScoringContext& context) const override;

  float min_similarity() const { return min_similarity_; }
  float min_overlap_secs() const { return min_overlap_secs_; }

 private:
  float min_similarity_ = 0.0f;    // a similar speaker must beat this cosine
  float min_overlap_secs_ = 0.1f;  // shorter stretches add no turn (compared as f64)
};

}  // namespace sentarill

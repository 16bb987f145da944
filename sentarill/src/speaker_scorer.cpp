#include "sentarill/speaker_scorer.h"

#include <algorithm>
#include <limits>

#include "sentarill/numeric.h"

namespace sentarill {
namespace {

SpeakerTurn turn(double start, double end, std::uint32_t speaker) {
  return SpeakerTurn{std::nullopt, start, end, speaker, true};
}

}  // namespace

std::expected<std::vector<SpeakerTurn>, ScorerError> DefaultSpeakerScorer::score(
    const ScoringContext& context) const {
  std::vector<SpeakerTurn> answer = context.turns;
  const auto& centroids = context.centroids;
  if (centroids.size() >= 2 && !context.candidates.empty()) {
    const std::size_t dim = centroids[0].vector.size();
    for (std::size_t i = 1; i < centroids.size(); ++i) {
      if (centroids[i].vector.size() != dim) {
        return std::unexpected(
            ScorerError::CentroidDimMismatch{i, dim, centroids[i].vector.size()});
      }
    }
    const double min_overlap = static_cast<double>(min_overlap_secs_);
    for (std::size_t index = 0; index < context.candidates.size(); ++index) {
      const OverlapCandidate& c = context.candidates[index];
      const double duration = std::max(c.end - c.start, 0.0);
      if (c.second) {
        if (duration >= min_overlap) {
          answer.push_back(turn(c.start, c.end, c.first));
          if (*c.second != c.first) answer.push_back(turn(c.start, c.end, *c.second));
        }
        continue;
      }
      if (c.embedding.size() != dim) {
        return std::unexpected(ScorerError::CandidateDimMismatch{index, dim, c.embedding.size()});
      }
      const bool has_first = std::any_of(centroids.begin(), centroids.end(),
                                         [&](const Centroid& k) { return k.label == c.first; });
      if (!has_first) return std::unexpected(ScorerError::NoCentroid{c.first, index});
      if (duration < min_overlap) continue;
      const Centroid* best = nullptr;
      float best_similarity = -std::numeric_limits<float>::infinity();
      for (const Centroid& k : centroids) {
        if (k.label == c.first) continue;
        const float similarity = cosine_similarity(c.embedding, k.vector);
        if (best == nullptr || similarity > best_similarity) {
          best = &k;
          best_similarity = similarity;
        }
      }
      if (best != nullptr && best_similarity > min_similarity_) {
        answer.push_back(turn(c.start, c.end, best->label));
      }
    }
  }
  std::stable_sort(answer.begin(), answer.end(),
                   [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
  return answer;
}

}  // namespace sentarill

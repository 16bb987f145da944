#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "application/diarization.h"
#include "sentarill/components.h"
#include "sentarill/records.h"

namespace quorlen::diarization {

// The clusterer handed to the library: k-means with the requested speaker
// count; no embeddings give no labels.
class KMeansClusterer final : public sentarill::Clusterer {
 public:
  explicit KMeansClusterer(std::size_t k) : k_(k) {}

  std::expected<std::vector<std::size_t>, sentarill::ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override;
  // The weights are not used.
  std::expected<std::vector<std::size_t>, sentarill::ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings,
      std::span<const double> weights) const override;
  std::size_t max_speakers() const override { return k_; }
  bool wants_raw_embeddings() const override { return false; }

 private:
  std::size_t k_;
};

// Seconds to whole milliseconds: negative, infinite or NaN times are 0; the
// time is rounded to the nearest nanosecond, then truncated; past the signed
// 64-bit range it is INT64_MAX.
std::int64_t turn_time_ms(double seconds);

// The result's turns in its order, in milliseconds; a turn whose end is not
// after its start is left out.
std::vector<application::DiarizationTurn> read_diarization_turns(
    const sentarill::DiarizationResult& result);

}  // namespace quorlen::diarization

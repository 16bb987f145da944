#pragma once

// Agglomerative clustering whose cluster scores are normalised against a cohort
// of reference speaker embeddings.

#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "sentarill/components.h"
#include "sentarill/errors.h"

namespace sentarill {

// (mean, standard deviation) of one embedding's best cohort scores.
using CohortStats = std::pair<float, float>;

// Per embedding: the statistics of its top_n (0 counts as 1) highest cosines
// to the cohort rows; (0, 1) for an empty cohort or a deviation below 1e-6.
std::vector<CohortStats> cohort_statistics(std::span<const std::vector<float>> embeddings,
                                           std::span<const std::vector<float>> cohort,
                                           std::size_t top_n);

// The cosine of a and b normalised by the statistics of representatives p and q
// (a number outside the list counts as (0, 1)), averaged.
float asnorm_score(std::span<const CohortStats> stats, std::span<const float> a,
                   std::span<const float> b, std::size_t p, std::size_t q);

class AsNormClusterer final : public Clusterer {
 public:
  // cohort rows all of one length and unit length (as load_cohort gives them).
  AsNormClusterer(std::vector<std::vector<float>> cohort, std::size_t max_clusters,
                  std::size_t top_n, float threshold)
      : cohort_(std::move(cohort)),
        max_clusters_(max_clusters),
        top_n_(top_n),
        threshold_(threshold) {}

  std::expected<std::vector<std::size_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override;
  std::expected<std::vector<std::size_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings,
      std::span<const double> weights) const override;
  std::size_t max_speakers() const override { return max_clusters_; }
  bool wants_raw_embeddings() const override { return false; }

 private:
  std::vector<std::vector<float>> cohort_;
  std::size_t max_clusters_;
  std::size_t top_n_;
  float threshold_;
};

}  // namespace sentarill

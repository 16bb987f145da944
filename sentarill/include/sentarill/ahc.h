#pragma once

// Agglomerative clustering by centroid linkage under cosine similarity.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sentarill/components.h"
#include "sentarill/errors.h"

namespace sentarill {

using SimilarityMatrix = std::vector<std::vector<float>>;

// DimensionMismatch naming embedding 0's length and the first one that differs.
std::expected<void, ClusterError> check_embedding_dims(
    std::span<const std::vector<float>> embeddings);

// Symmetric, 1 on the diagonal, cosine_similarity off it.
SimilarityMatrix build_similarity_matrix(std::span<const std::vector<float>> embeddings);

// Automatic threshold from the largest gap among the lower half of the sorted
// pairwise similarities, limited to [0.2, 0.7]; 0.5 with fewer than two pairs.
float auto_threshold(const SimilarityMatrix& matrix);

// Score of two clusters from their centroids and representative embedding numbers.
using ClusterScore = std::function<float(std::span<const float> centroid_a, std::size_t rep_a,
                                         std::span<const float> centroid_b, std::size_t rep_b)>;

struct MergeResult {
  std::vector<std::size_t> labels;  // 0 = largest cluster
  float threshold = 0.0f;
};

// Merges the best pair while its score reaches the threshold (or while more than
// max_clusters remain, when 0 < max_clusters < n). Consumes the matrix.
MergeResult ahc_merge(std::span<const std::vector<float>> embeddings, std::size_t max_clusters,
                      const ClusterScore& score, float threshold, SimilarityMatrix matrix);

// Dissolves clusters below min_size into the most similar kept cluster; the kept
// labels are renumbered in ascending order.
std::vector<std::size_t> reassign_small_clusters(std::span<const std::vector<float>> embeddings,
                                                 std::span<const std::size_t> labels,
                                                 std::size_t min_size);

class AhcClusterer final : public Clusterer {
 public:
  // No threshold: chosen from each input. max_clusters 0: no cap.
  AhcClusterer(std::optional<float> threshold, std::size_t max_clusters)
      : threshold_(threshold), max_clusters_(max_clusters) {}

  std::expected<std::vector<std::size_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override;
  std::expected<std::vector<std::size_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings,
      std::span<const double> weights) const override;
  std::size_t max_speakers() const override { return max_clusters_; }
  bool wants_raw_embeddings() const override { return false; }

 private:
  std::optional<float> threshold_;
  std::size_t max_clusters_;
};

class MinSizeClusterer final : public Clusterer {
 public:
  MinSizeClusterer(std::unique_ptr<Clusterer> inner, std::size_t min_size)
      : inner_(std::move(inner)), min_size_(min_size) {}

  std::expected<std::vector<std::size_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override;
  std::expected<std::vector<std::size_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings,
      std::span<const double> weights) const override;
  std::size_t max_speakers() const override { return inner_->max_speakers(); }
  bool wants_raw_embeddings() const override { return inner_->wants_raw_embeddings(); }

 private:
  std::unique_ptr<Clusterer> inner_;
  std::size_t min_size_;
};

}  // namespace sentarill

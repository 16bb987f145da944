/*
 * Clusters embeddings by cosine scores that are normalised against a cohort. For each embedding
 * the mean and deviation of its highest cohort scores are computed once; each pair's cosine is
 * then shifted and scaled by the statistics of both sides, and the two results are averaged. These
 * scores fill the similarity matrix and also back the scoring callback, so ahc_merge gets both on
 * one scale. The threshold therefore applies to normalised scores, not to raw cosines.
 */
#include "sentarill/asnorm.h"

#include <algorithm>
#include <cmath>

#include "sentarill/ahc.h"
#include "sentarill/numeric.h"

namespace sentarill {

std::vector<CohortStats> cohort_statistics(std::span<const std::vector<float>> embeddings,
                                           std::span<const std::vector<float>> cohort,
                                           std::size_t top_n) {
  std::vector<CohortStats> stats;
  stats.reserve(embeddings.size());
  const std::size_t m = std::min(cohort.size(), std::max<std::size_t>(top_n, 1));
  std::vector<float> scores(cohort.size());
  for (const auto& embedding : embeddings) {
    // Here m is 0, so the mean below would divide by zero; the pair (0, 1) makes normalisation
    // leave a score unchanged.
    if (cohort.empty()) {
      stats.emplace_back(0.0f, 1.0f);
      continue;
    }
    for (std::size_t r = 0; r < cohort.size(); ++r) {
      scores[r] = cosine_similarity(embedding, cohort[r]);
    }
    std::sort(scores.begin(), scores.end(),
              [](float a, float b) { return total_order_less(b, a); });
    float sum = -0.0f;
    for (std::size_t i = 0; i < m; ++i) sum += scores[i];
    const float mean = sum / static_cast<float>(m);
    float squares = 0.0f;
    for (std::size_t i = 0; i < m; ++i) squares += (scores[i] - mean) * (scores[i] - mean);
    const float deviation = std::sqrt(squares / static_cast<float>(m));
    // Nearly equal scores, or a single one, would make asnorm_score divide by almost nothing, so
    // they get the neutral pair too.
    if (deviation < 1e-6f) {
      stats.emplace_back(0.0f, 1.0f);
    } else {
      stats.emplace_back(mean, deviation);
    }
  }
  return stats;
}

float asnorm_score(std::span<const CohortStats> stats, std::span<const float> a,
                   std::span<const float> b, std::size_t p, std::size_t q) {
  const float s = cosine_similarity(a, b);
  // An index without statistics gets (0, 1), so that half of the average is the plain cosine.
  const CohortStats sp = p < stats.size() ? stats[p] : CohortStats{0.0f, 1.0f};
  const CohortStats sq = q < stats.size() ? stats[q] : CohortStats{0.0f, 1.0f};
  return ((s - sq.first) / sq.second + (s - sp.first) / sp.second) * 0.5f;
}

std::expected<std::vector<std::size_t>, ClusterError> AsNormClusterer::cluster(
    std::span<const std::vector<float>> embeddings) const {
  const std::size_t n = embeddings.size();
  if (n == 0) return std::unexpected(ClusterError::NoEmbeddings{0, 1});
  // A single embedding gets label 0 before any dimension is compared.
  if (n == 1) return std::vector<std::size_t>{0};
  if (auto checked = check_embedding_dims(embeddings); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!cohort_.empty() && cohort_[0].size() != embeddings[0].size()) {
    return std::unexpected(ClusterError::Other{
        "as-norm cohort dim " + std::to_string(cohort_[0].size()) +
        " does not match embedding dim " + std::to_string(embeddings[0].size())});
  }
  const std::vector<CohortStats> stats = cohort_statistics(embeddings, cohort_, top_n_);
  SimilarityMatrix matrix(n, std::vector<float>(n, 0.0f));
  for (std::size_t i = 0; i < n; ++i) {
    matrix[i][i] = 1.0f;
    for (std::size_t j = i + 1; j < n; ++j) {
      const float s = asnorm_score(stats, embeddings[i], embeddings[j], i, j);
      matrix[i][j] = s;
      matrix[j][i] = s;
    }
  }
  // p and q must be indices into embeddings, because they select the statistics.
  const ClusterScore score = [&stats](std::span<const float> a, std::size_t p,
                                      std::span<const float> b,
                                      std::size_t q) { return asnorm_score(stats, a, b, p, q); };
  return ahc_merge(embeddings, max_clusters_, score, threshold_, std::move(matrix)).labels;
}

std::expected<std::vector<std::size_t>, ClusterError> AsNormClusterer::cluster_weighted(
    std::span<const std::vector<float>> embeddings, std::span<const double>) const {
  // The weights have no influence on the labels.
  return cluster(embeddings);
}

}  // namespace sentarill

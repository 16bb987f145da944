/*
 * Groups speaker embeddings bottom-up by cosine similarity. AhcClusterer checks the dimensions,
 * builds a pairwise matrix, settles a threshold and hands all three to ahc_merge, which joins the
 * closest pair of clusters until no pair qualifies and then renumbers the labels by size.
 * MinSizeClusterer runs another clusterer first and moves the members of undersized clusters to
 * the most similar remaining one. No state survives a call, so the steps depend only on their
 * arguments.
 */
#include "sentarill/ahc.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "sentarill/numeric.h"

namespace sentarill {
namespace {

// Marks the pairs of absorbed clusters in the merge matrix and starts each search for a maximum,
// since any finite similarity beats it.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Labels ordered by member count (largest first), then by first position.
std::vector<std::size_t> renumber(const std::vector<std::size_t>& labels) {
  struct Info {
    std::size_t count = 0;
    std::size_t first = 0;
  };
  std::unordered_map<std::size_t, Info> info;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The entry is created with the position of the label's first appearance; later appearances
    // only raise the count.
    auto [it, inserted] = info.try_emplace(labels[i], Info{0, i});
    ++it->second.count;
  }
  std::vector<std::pair<std::size_t, Info>> order(info.begin(), info.end());
  // First positions are distinct, so ties are fully settled and the hash map's iteration order
  // cannot leak into the result. For labels {7, 3, 3}, label 3 becomes 0 and 7 becomes 1, giving
  // {1, 0, 0}.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.second.first < b.second.first;
  });
  std::unordered_map<std::size_t, std::size_t> place;
  for (std::size_t p = 0; p < order.size(); ++p) place[order[p].first] = p;
  std::vector<std::size_t> out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) out[i] = place[labels[i]];
  return out;
}

}  // namespace

// Compares with the length of embedding 0 and reports the first index that differs; an empty input
// passes.
std::expected<void, ClusterError> check_embedding_dims(
    std::span<const std::vector<float>> embeddings) {
  if (embeddings.empty()) return {};
  const std::size_t expected = embeddings[0].size();
  for (std::size_t i = 1; i < embeddings.size(); ++i) {
    if (embeddings[i].size() != expected) {
      return std::unexpected(ClusterError::DimensionMismatch{expected, embeddings[i].size(), i});
    }
  }
  return {};
}

// Cosine is symmetric, so each pair is computed once and written to both halves. The threshold and
// merge steps read only cells above the diagonal.
SimilarityMatrix build_similarity_matrix(std::span<const std::vector<float>> embeddings) {
  const std::size_t n = embeddings.size();
  SimilarityMatrix matrix(n, std::vector<float>(n, 0.0f));
  for (std::size_t i = 0; i < n; ++i) {
    matrix[i][i] = 1.0f;
    for (std::size_t j = i + 1; j < n; ++j) {
      const float s = cosine_similarity(embeddings[i], embeddings[j]);
      matrix[i][j] = s;
      matrix[j][i] = s;
    }
  }
  return matrix;
}

// Looks for the widest gap in the lower half of the sorted pair similarities and returns the value
// just above it, held within 0.2 to 0.7. Sorted values 0.1, 0.15, 0.6, 0.62, 0.65, 0.9 give last =
// 2 and gaps 0.05 and 0.45, so the threshold is 0.6. With fewer than four values, the second
// smallest is taken.
float auto_threshold(const SimilarityMatrix& matrix) {
  std::vector<float> values;
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    for (std::size_t j = i + 1; j < matrix[i].size(); ++j) values.push_back(matrix[i][j]);
  }
  const std::size_t c = values.size();
  if (c < 2) return 0.5f;
  // Total order keeps the sort well defined even with a NaN, which would break the ordering that
  // std::sort requires of a plain less-than.
  std::sort(values.begin(), values.end(), total_order_less);
  std::size_t chosen = 1;
  float best_gap = 0.0f;
  if (c >= 4) {
    const std::size_t last = c / 2 >= 1 ? c / 2 - 1 : 0;
    for (std::size_t k = 1; k <= last; ++k) {
      const float gap = values[k] - values[k - 1];
      if (gap > best_gap) {
        best_gap = gap;
        chosen = k;
      }
    }
  }
  float threshold = values[chosen];
  if (threshold < 0.2f) threshold = 0.2f;
  if (threshold > 0.7f) threshold = 0.7f;
  return threshold;
}

// A cluster lives in the slot of its lowest-numbered member, and labels holds slots until the
// final renumbering. The matrix is taken by value because merging overwrites it.
MergeResult ahc_merge(std::span<const std::vector<float>> embeddings, std::size_t max_clusters,
                      const ClusterScore& score, float threshold, SimilarityMatrix matrix) {
  const std::size_t n = embeddings.size();
  std::vector<std::vector<float>> centroids(embeddings.begin(), embeddings.end());
  std::vector<std::size_t> members(n, 1);
  std::vector<bool> active(n, true);
  std::vector<std::size_t> representative(n);
  std::vector<std::size_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    representative[i] = i;
    labels[i] = i;
  }
  // A cap of 0 means no cap; one of n or more could never force a merge.
  const bool capped = max_clusters > 0 && max_clusters < n;

  while (true) {
    float best = kNegInf;
    std::size_t best_a = 0;
    std::size_t best_b = 0;
    std::size_t active_count = 0;
    for (std::size_t a = 0; a < n; ++a) {
      if (!active[a]) continue;
      ++active_count;
      for (std::size_t b = a + 1; b < n; ++b) {
        // The strict comparison gives ties to the first pair in row order and never picks a NaN.
        if (active[b] && matrix[a][b] > best) {
          best = matrix[a][b];
          best_a = a;
          best_b = b;
        }
      }
    }
    // Nothing is left to join, as when a single cluster remains.
    if (best == kNegInf) break;
    // A similarity equal to the threshold still merges. The cap only forces merges while too many
    // clusters remain; it does not stop merges that reach the threshold.
    if (best < threshold && !(capped && active_count > max_clusters)) break;

    const std::size_t a = best_a;
    const std::size_t b = best_b;
    const float size_a = static_cast<float>(members[a]);
    const float size_b = static_cast<float>(members[b]);
    const float total = size_a + size_b;
    std::vector<float>& ca = centroids[a];
    const std::vector<float>& cb = centroids[b];
    for (std::size_t k = 0; k < ca.size() && k < cb.size(); ++k) {
      // Mean weighted by member count: sizes 3 and 1 weigh the centroids 0.75 and 0.25. The result
      // is then scaled back to unit length.
      ca[k] = cb[k] * size_b / total + ca[k] * size_a / total;
    }
    l2_normalize(ca);
    // Must run before members[a] grows, or the sizes compared would not be those before the merge.
    // Equal sizes keep the representative of a.
    if (members[b] > members[a]) representative[a] = representative[b];
    members[a] += members[b];

    active[b] = false;
    for (std::size_t k = 0; k < n; ++k) {
      matrix[b][k] = kNegInf;
      matrix[k][b] = kNegInf;
    }
    // Only similarities to the merged cluster changed, so only row and column a are scored again,
    // with the new centroid and representative.
    for (std::size_t d = 0; d < n; ++d) {
      if (d == a || !active[d]) continue;
      const float s = score(centroids[a], representative[a], centroids[d], representative[d]);
      matrix[a][d] = s;
      matrix[d][a] = s;
    }
    for (std::size_t& label : labels) {
      if (label == b) label = a;
    }
  }
  return MergeResult{renumber(labels), threshold};
}

// Returns the labels untouched when min_size is below 2 or every cluster is large enough, even if
// their numbers have gaps. Otherwise the kept labels are packed in ascending order: with sizes 3,
// 1 and 5 for labels 0, 1 and 2 and min_size 2, label 0 stays 0, 2 becomes 1, and the member of 1
// moves.
std::vector<std::size_t> reassign_small_clusters(std::span<const std::vector<float>> embeddings,
                                                 std::span<const std::size_t> labels,
                                                 std::size_t min_size) {
  std::vector<std::size_t> out(labels.begin(), labels.end());
  if (min_size < 2 || labels.empty()) return out;
  std::map<std::size_t, std::size_t> counts;
  for (std::size_t label : labels) ++counts[label];
  std::vector<std::size_t> kept;
  for (const auto& [label, count] : counts) {
    if (count >= min_size) kept.push_back(label);
  }
  // With no cluster large enough, the largest is kept so that members have somewhere to go; a tie
  // goes to the lowest label.
  if (kept.empty()) {
    std::size_t best = counts.begin()->first;
    std::size_t best_count = counts.begin()->second;
    for (const auto& [label, count] : counts) {
      if (count > best_count) {
        best = label;
        best_count = count;
      }
    }
    kept.push_back(best);
  }
  if (kept.size() == counts.size()) return out;

  // kept is ascending (map order); kept label p becomes p.
  const std::size_t dim = embeddings.empty() ? 0 : embeddings[0].size();
  std::map<std::size_t, std::size_t> number;
  std::vector<std::vector<float>> centroids(kept.size(), std::vector<float>(dim, 0.0f));
  for (std::size_t p = 0; p < kept.size(); ++p) number[kept[p]] = p;
  std::vector<std::size_t> sizes(kept.size(), 0);
  // Only the original members of kept clusters shape the centroids, so the outcome does not depend
  // on the order in which others are moved.
  for (std::size_t i = 0; i < labels.size() && i < embeddings.size(); ++i) {
    auto it = number.find(labels[i]);
    if (it == number.end()) continue;
    auto& centroid = centroids[it->second];
    for (std::size_t k = 0; k < dim && k < embeddings[i].size(); ++k)
      centroid[k] += embeddings[i][k];
    ++sizes[it->second];
  }
  for (std::size_t p = 0; p < kept.size(); ++p) {
    if (sizes[p] > 0) {
      for (float& v : centroids[p]) v /= static_cast<float>(sizes[p]);
    }
    l2_normalize(centroids[p]);
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto it = number.find(labels[i]);
    if (it != number.end()) {
      out[i] = it->second;
      continue;
    }
    std::size_t best = 0;
    float best_similarity = kNegInf;
    bool found = false;
    for (std::size_t p = 0; p < centroids.size(); ++p) {
      // An item without an embedding scores 0 everywhere and so lands in cluster 0, as ties go to
      // the lowest number.
      const float s = i < embeddings.size() ? cosine_similarity(embeddings[i], centroids[p]) : 0.0f;
      if (!found || s > best_similarity) {
        best = p;
        best_similarity = s;
        found = true;
      }
    }
    out[i] = best;
  }
  return out;
}

std::expected<std::vector<std::size_t>, ClusterError> AhcClusterer::cluster(
    std::span<const std::vector<float>> embeddings) const {
  const std::size_t n = embeddings.size();
  if (n == 0) return std::unexpected(ClusterError::NoEmbeddings{0, 1});
  if (n == 1) return std::vector<std::size_t>{0};
  if (auto checked = check_embedding_dims(embeddings); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  SimilarityMatrix matrix = build_similarity_matrix(embeddings);
  const float threshold = threshold_ ? *threshold_ : auto_threshold(matrix);
  // Similarity here depends on the centroids alone, so the representatives are ignored.
  const ClusterScore plain = [](std::span<const float> a, std::size_t, std::span<const float> b,
                                std::size_t) { return cosine_similarity(a, b); };
  return ahc_merge(embeddings, max_clusters_, plain, threshold, std::move(matrix)).labels;
}

// The weights have no effect on this clusterer.
std::expected<std::vector<std::size_t>, ClusterError> AhcClusterer::cluster_weighted(
    std::span<const std::vector<float>> embeddings, std::span<const double>) const {
  return cluster(embeddings);
}

std::expected<std::vector<std::size_t>, ClusterError> MinSizeClusterer::cluster(
    std::span<const std::vector<float>> embeddings) const {
  auto labels = inner_->cluster(embeddings);
  if (!labels) return labels;
  return reassign_small_clusters(embeddings, *labels, min_size_);
}

// The weights reach only the inner clusterer; moving small clusters counts members, not weight.
std::expected<std::vector<std::size_t>, ClusterError> MinSizeClusterer::cluster_weighted(
    std::span<const std::vector<float>> embeddings, std::span<const double> weights) const {
  auto labels = inner_->cluster_weighted(embeddings, weights);
  if (!labels) return labels;
  return reassign_small_clusters(embeddings, *labels, min_size_);
}

}  // namespace sentarill

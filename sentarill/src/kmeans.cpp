/*
 * Groups embeddings by cosine distance with k-means. kmeans_cluster picks starting centres by
 * distance-weighted random draws, then alternates between assigning embeddings to the nearest
 * centre and averaging each group, until no label changes or the iteration limit is reached. The
 * generator starts from a fixed seed, so equal input gives equal labels.
 */
#include "sentarill/kmeans.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sentarill {
namespace {

constexpr int kMaxIterations = 50;

// Rounding can push a cosine slightly above 1, and the clamp keeps that from becoming a negative
// seeding weight. Vectors that cannot be compared have cosine 0 and so lie at distance 1.
double distance(std::span<const float> embedding, std::span<const double> centre) {
  const float d = std::max(0.0f, 1.0f - cosine_to_centroid(embedding, centre));
  return static_cast<double>(d);
}

std::vector<double> widen(const std::vector<float>& values) {
  return std::vector<double>(values.begin(), values.end());
}

}  // namespace

// The multiplication shapes only the output, not the stored state. A state of 0 would stay 0, so
// the seed must be non-zero.
std::uint64_t Xorshift64Star::next() {
  std::uint64_t x = state_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state_ = x;
  return x * 0x2545F4914F6CDD1DULL;
}

float cosine_to_centroid(std::span<const float> embedding, std::span<const double> centre) {
  if (embedding.size() != centre.size()) return 0.0f;
  float dot = 0.0f;
  float sum_e = 0.0f;
  float sum_c = 0.0f;
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    const float c = static_cast<float>(centre[i]);
    dot += embedding[i] * c;
    sum_e += embedding[i] * embedding[i];
    sum_c += c * c;
  }
  // The sums are squared lengths, so vectors shorter than about 1e-4 count as having no direction.
  // Overflow to infinity ends here too.
  if (!std::isfinite(sum_e) || !std::isfinite(sum_c) || sum_e < 1e-8f || sum_c < 1e-8f) {
    return 0.0f;
  }
  const float result = dot / (std::sqrt(sum_e) * std::sqrt(sum_c));
  return std::isfinite(result) ? result : 0.0f;
}

std::vector<std::size_t> kmeans_cluster(std::span<const std::vector<float>> embeddings,
                                        std::size_t k) {
  const std::size_t n = embeddings.size();
  std::vector<std::size_t> labels(n, 0);
  if (k == 0 || n == 0) return labels;
  const std::size_t dim = embeddings[0].size();
  for (const auto& e : embeddings) {
    if (e.size() != dim) return labels;
  }
  const std::size_t m = std::min(k, n);

  // The first output is about 0.339 of the 64-bit range, so n = 3 starts from embedding 1.
  Xorshift64Star rng(42);
  // Upper 64 bits of n * x: an index in [0, n) without modulo bias.
  const auto first = static_cast<std::size_t>(
      (static_cast<unsigned __int128>(n) * static_cast<unsigned __int128>(rng.next())) >> 64);
  std::vector<std::vector<double>> centres;
  centres.push_back(widen(embeddings[first]));

  // Seeding weighs by the plain distance, not its square.
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  for (std::size_t c = 1; c < m; ++c) {
    const auto& last = centres.back();
    // Only the newest centre needs comparing, since nearest already holds the minimum over the
    // earlier ones.
    for (std::size_t i = 0; i < n; ++i)
      nearest[i] = std::min(nearest[i], distance(embeddings[i], last));
    double sum = 0.0;
    for (double d : nearest) sum += d;
    if (!(sum > 0.0) || !std::isfinite(sum)) break;
    // The top 53 bits fill a double exactly and give a value in [0, 1).
    const double u = static_cast<double>(rng.next() >> 11) * 0x1.0p-53;
    const double target = u * sum;
    std::size_t chosen = 0;
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      running += nearest[i];
      // With nearest = {0, 0.2, 0.6} and u = 0.5 the target is 0.4; the running sums 0, 0.2, 0.8
      // choose index 2.
      if (running >= target) {
        chosen = i;
        break;
      }
    }
    centres.push_back(widen(embeddings[chosen]));
  }

  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      double best_distance = std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < centres.size(); ++c) {
        const double d = distance(embeddings[i], centres[c]);
        // The strict comparison gives ties to the lowest centre index.
        if (d < best_distance) {
          best_distance = d;
          best = c;
        }
      }
      if (labels[i] != best) {
        labels[i] = best;
        changed = true;
      }
    }
    if (!changed) return labels;
    // Always m centres, even when seeding stopped early; empty ones stay zero.
    centres.assign(m, std::vector<double>(dim, 0.0));
    std::vector<std::size_t> members(m, 0);
    for (std::size_t i = 0; i < n; ++i) {
      auto& centre = centres[labels[i]];
      for (std::size_t d = 0; d < dim; ++d) centre[d] += static_cast<double>(embeddings[i][d]);
      ++members[labels[i]];
    }
    for (std::size_t c = 0; c < m; ++c) {
      // An empty cluster's zero centre lies at distance 1 from everything, so it can still win an
      // embedding whose other cosines are all negative.
      if (members[c] == 0) continue;
      for (double& v : centres[c]) v /= static_cast<double>(members[c]);
    }
  }
  return labels;
}

}  // namespace sentarill

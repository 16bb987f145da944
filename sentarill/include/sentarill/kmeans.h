#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sentarill {

// xorshift64*: deterministic seeding for k-means.
class Xorshift64Star {
 public:
  explicit Xorshift64Star(std::uint64_t seed = 42) : state_(seed) {}
  std::uint64_t next();
  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

// Cosine of an f32 embedding and an f64 centre, in f32 (the centre converted first);
// 0 for differing lengths, tiny or non-finite sums of squares, or a non-finite result.
float cosine_to_centroid(std::span<const float> embedding, std::span<const double> centre);

// Cosine-distance k-means with fixed-seed seeding: labels 0 .. min(k, n) - 1 per
// embedding. Never fails: k = 0 or embeddings of unequal lengths give all zeros.
// Callers pass at least one embedding when k >= 1.
std::vector<std::size_t> kmeans_cluster(std::span<const std::vector<float>> embeddings,
                                        std::size_t k);

}  // namespace sentarill

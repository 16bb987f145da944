#pragma once

// The four stages a pipeline drives. The pipeline calls them from the caller's
// thread, one call at a time; a component may use worker threads inside a call.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sentarill/errors.h"
#include "sentarill/records.h"

namespace sentarill {

class Segmenter {
 public:
  virtual ~Segmenter() = default;
  // Mono samples at the configured rate → segments sorted by start.
  virtual std::expected<std::vector<SpeechSegment>, SegmentationError> segment(
      std::span<const float> samples) const = 0;
  // How many speakers one window can hold.
  virtual std::size_t max_local_speakers() const = 0;
  virtual bool is_powerset() const = 0;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::size_t dimension() const = 0;
  virtual std::expected<std::vector<float>, EmbedderError> embed(
      std::span<const float> samples) const = 0;
  // One answer per chunk, in order; an absent answer means the chunk gave none.
  virtual std::expected<std::vector<std::optional<std::vector<float>>>, EmbedderError> embed_batch(
      std::span<const std::span<const float>> chunks) const = 0;
};

class Clusterer {
 public:
  virtual ~Clusterer() = default;
  // One label per embedding, numbered from 0.
  virtual std::expected<std::vector<std::size_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const = 0;
  // weights[i]: seconds of the piece embedding i comes from.
  virtual std::expected<std::vector<std::size_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings, std::span<const double> weights) const = 0;
  virtual std::size_t max_speakers() const = 0;
  // False lets the pipeline scale every embedding to unit length first.
  virtual bool wants_raw_embeddings() const = 0;
};

class SpeakerScorer {
 public:
  virtual ~SpeakerScorer() = default;
  // The final turns sorted by start; the context is only read.
  virtual std::expected<std::vector<SpeakerTurn>, ScorerError> score(
      const ScoringContext& context) const = 0;
};

}  // namespace sentarill

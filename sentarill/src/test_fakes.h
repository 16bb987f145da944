#pragma once

// Scripted components for pipeline tests. Each records what the pipeline passed.

#include <functional>
#include <memory>

#include "sentarill/components.h"
#include "sentarill/kmeans.h"

namespace sentarill::testing {

struct CallLog {
  int segment_calls = 0;
  int embed_batch_calls = 0;
  int embed_calls = 0;
  int cluster_calls = 0;
  std::vector<std::vector<float>> chunks;            // as embed_batch got them
  std::vector<std::vector<float>> embedded_regions;  // as embed got them
  std::vector<std::vector<float>> clustered;         // as cluster_weighted got them
  std::vector<double> weights;
};

class FakeSegmenter final : public Segmenter {
 public:
  using Script = std::function<std::expected<std::vector<SpeechSegment>, SegmentationError>(
      std::span<const float>)>;
  FakeSegmenter(std::shared_ptr<CallLog> log, Script script)
      : log_(std::move(log)), script_(std::move(script)) {}
  FakeSegmenter(std::shared_ptr<CallLog> log, std::vector<SpeechSegment> segments)
      : FakeSegmenter(std::move(log), [segments](std::span<const float>) {
          return std::expected<std::vector<SpeechSegment>, SegmentationError>(segments);
        }) {}

  std::expected<std::vector<SpeechSegment>, SegmentationError> segment(
      std::span<const float> samples) const override {
    ++log_->segment_calls;
    return script_(samples);
  }
  std::size_t max_local_speakers() const override { return 3; }
  bool is_powerset() const override { return true; }

 private:
  std::shared_ptr<CallLog> log_;
  Script script_;
};

// Embeds by a function of the samples; embed_batch may be overridden per chunk.
class FakeEmbedder final : public Embedder {
 public:
  using EmbedFn =
      std::function<std::expected<std::vector<float>, EmbedderError>(std::span<const float>)>;
  using BatchFn =
      std::function<std::optional<std::vector<float>>(std::size_t index, std::span<const float>)>;
  FakeEmbedder(std::shared_ptr<CallLog> log, EmbedFn embed, BatchFn batch = nullptr)
      : log_(std::move(log)), embed_(std::move(embed)), batch_(std::move(batch)) {}

  std::size_t dimension() const override { return 0; }
  std::expected<std::vector<float>, EmbedderError> embed(
      std::span<const float> samples) const override {
    ++log_->embed_calls;
    log_->embedded_regions.emplace_back(samples.begin(), samples.end());
    return embed_(samples);
  }
  std::expected<std::vector<std::optional<std::vector<float>>>, EmbedderError> embed_batch(
      std::span<const std::span<const float>> chunks) const override {
    ++log_->embed_batch_calls;
    if (batch_error) return std::unexpected(*batch_error);
    std::vector<std::optional<std::vector<float>>> out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      log_->chunks.emplace_back(chunks[i].begin(), chunks[i].end());
      if (batch_) {
        out.push_back(batch_(i, chunks[i]));
      } else {
        auto e = embed_(chunks[i]);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
      }
    }
    return out;
  }

  std::optional<EmbedderError> batch_error;

 private:
  std::shared_ptr<CallLog> log_;
  EmbedFn embed_;
  BatchFn batch_;
};

// Labels from a function of the embeddings.
class FakeClusterer final : public Clusterer {
 public:
  using LabelFn = std::function<std::expected<std::vector<std::size_t>, ClusterError>(
      std::span<const std::vector<float>>)>;
  FakeClusterer(std::shared_ptr<CallLog> log, LabelFn labels, bool raw = false)
      : log_(std::move(log)), labels_(std::move(labels)), raw_(raw) {}

  std::expected<std::vector<std::size_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override {
    return labels_(embeddings);
  }
  std::expected<std::vector<std::size_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings,
      std::span<const double> weights) const override {
    ++log_->cluster_calls;
    log_->clustered.assign(embeddings.begin(), embeddings.end());
    log_->weights.assign(weights.begin(), weights.end());
    return labels_(embeddings);
  }
  std::size_t max_speakers() const override { return 0; }
  bool wants_raw_embeddings() const override { return raw_; }

 private:
  std::shared_ptr<CallLog> log_;
  LabelFn labels_;
  bool raw_;
};

// The k-means clusterer a caller supplies with its speaker count.
class KMeansTestClusterer final : public Clusterer {
 public:
  explicit KMeansTestClusterer(std::size_t k) : k_(k) {}
  std::expected<std::vector<std::size_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override {
    if (embeddings.empty()) return std::unexpected(ClusterError::NoEmbeddings{0, 1});
    return kmeans_cluster(embeddings, k_);
  }
  std::expected<std::vector<std::size_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings, std::span<const double>) const override {
    return cluster(embeddings);
  }
  std::size_t max_speakers() const override { return k_; }
  bool wants_raw_embeddings() const override { return false; }

 private:
  std::size_t k_;
};

}  // namespace sentarill::testing

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "sentarill/components.h"
#include "sentarill/config.h"
#include "sentarill/errors.h"
#include "sentarill/model_registry.h"
#include "sentarill/records.h"

namespace sentarill {

// An assembled pipeline; a run only reads it, so it can run any number of times.
struct Pipeline {
  PipelineConfig config;
  std::unique_ptr<Segmenter> segmenter;
  std::unique_ptr<Embedder> embedder;
  std::unique_ptr<Clusterer> clusterer;
  std::unique_ptr<SpeakerScorer> scorer;
};

// Holds a configuration and the components the caller supplies; consumed by
// build_pipeline. A setter replaces (and releases) the previous component.
class PipelineBuilder {
 public:
  explicit PipelineBuilder(PipelineConfig config = default_pipeline_config())
      : config(std::move(config)) {}

  PipelineBuilder set_segmenter(std::unique_ptr<Segmenter> value) &&;
  PipelineBuilder set_embedder(std::unique_ptr<Embedder> value) &&;
  PipelineBuilder set_clusterer(std::unique_ptr<Clusterer> value) &&;
  PipelineBuilder set_scorer(std::unique_ptr<SpeakerScorer> value) &&;
  PipelineBuilder set_registry(std::unique_ptr<ModelRegistry> value) &&;

  PipelineConfig config;
  std::unique_ptr<ModelRegistry> registry;
  std::unique_ptr<Segmenter> segmenter;
  std::unique_ptr<Embedder> embedder;
  std::unique_ptr<Clusterer> clusterer;
  std::unique_ptr<SpeakerScorer> scorer;
};

// Custom profile: the supplied components (and the default scorer unless one was
// supplied). Other profiles assemble from the registry.
std::expected<Pipeline, BuildError> build_pipeline(PipelineBuilder builder);

// Samples are mono at pipeline.config.sample_rate; at most kMaxSamples of them.
std::expected<DiarizationResult, Error> run_pipeline(const Pipeline &pipeline,
                                                     std::span<const float> samples,
                                                     std::uint32_t sample_rate);

}  // namespace sentarill

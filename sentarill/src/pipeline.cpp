#include "sentarill/pipeline.h"

#include <string>
#include <vector>

#include "sentarill/speaker_scorer.h"

namespace sentarill {

PipelineConfig default_pipeline_config() { return PipelineConfig{}; }

PipelineBuilder PipelineBuilder::set_segmenter(std::unique_ptr<Segmenter> value) && {
  segmenter.reset();
  segmenter = std::move(value);
  return std::move(*this);
}

PipelineBuilder PipelineBuilder::set_embedder(std::unique_ptr<Embedder> value) && {
  embedder.reset();
  embedder = std::move(value);
  return std::move(*this);
}

PipelineBuilder PipelineBuilder::set_clusterer(std::unique_ptr<Clusterer> value) && {
  clusterer.reset();
  clusterer = std::move(value);
  return std::move(*this);
}

PipelineBuilder PipelineBuilder::set_scorer(std::unique_ptr<SpeakerScorer> value) && {
  scorer.reset();
  scorer = std::move(value);
  return std::move(*this);
}

PipelineBuilder PipelineBuilder::set_registry(std::unique_ptr<ModelRegistry> value) && {
  registry.reset();
  registry = std::move(value);
  return std::move(*this);
}

namespace {

std::expected<Pipeline, BuildError> build_from_registry(PipelineBuilder& builder) {
  if (builder.segmenter) return std::unexpected(BuildError::ComponentWithProfile{"segmenter"});
  if (builder.embedder) return std::unexpected(BuildError::ComponentWithProfile{"embedder"});
  if (builder.clusterer) return std::unexpected(BuildError::ComponentWithProfile{"clusterer"});
  if (!builder.registry) {
    return std::unexpected(BuildError::RegistryMissing{builder.config.profile});
  }
  for (const char* model : {"powerset_int8", "resnet34_int8"}) {
    auto path = builder.registry->resolve_model(model);
    if (!path) {
      return std::unexpected(
          BuildError::Component{model, std::make_shared<ModelError>(std::move(path.error()))});
    }
  }
  // Loading the networks and building the native components from the resolved
  // files belongs to the native segmenter and embedder, which this build lacks.
  return std::unexpected(
      BuildError::Unsupported{"native components (assembly from registry models is not built)"});
}

}  // namespace

std::expected<Pipeline, BuildError> build_pipeline(PipelineBuilder builder) {
  if (builder.config.profile != Profile::custom) return build_from_registry(builder);
  if (builder.registry) return std::unexpected(BuildError::RegistryWithCustomProfile{});
  std::vector<std::string> missing;
  if (!builder.segmenter) missing.emplace_back("segmenter");
  if (!builder.embedder) missing.emplace_back("embedder");
  if (!builder.clusterer) missing.emplace_back("clusterer");
  if (!missing.empty()) return std::unexpected(BuildError::MissingComponents{std::move(missing)});
  Pipeline pipeline;
  pipeline.config = builder.config;
  pipeline.segmenter = std::move(builder.segmenter);
  pipeline.embedder = std::move(builder.embedder);
  pipeline.clusterer = std::move(builder.clusterer);
  pipeline.scorer = builder.scorer ? std::move(builder.scorer)
                                   : std::make_unique<DefaultSpeakerScorer>(0.0f, 0.1f);
  return pipeline;
}

}  // namespace sentarill

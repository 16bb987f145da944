/*
 * Turns a builder into a ready pipeline in one of two ways, chosen by the profile. The custom
 * profile takes the components the caller supplied, while other profiles look up and load models
 * through a registry and derive the clusterer from the configuration. Mixing the two ways is
 * refused with an error. In both, the scorer is optional and has a default.
 */
#include "sentarill/pipeline.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "sentarill/ahc.h"
#include "sentarill/asnorm.h"
#include "sentarill/cohort.h"
#include "sentarill/native_embedder.h"
#include "sentarill/native_segmenter.h"
#include "sentarill/speaker_scorer.h"

namespace sentarill {

PipelineConfig default_pipeline_config() { return PipelineConfig{}; }

// Works on an expiring builder and returns it by value, so calls can be chained. A later call
// replaces an earlier component, and a null pointer leaves it unset, as if never given.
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

// Conflicts are checked first, then the models are resolved and loaded, and the clustering
// settings come last, so a model that fails to load is reported before an unsupported method. A
// scorer in the builder is accepted here and moved out of it.
std::expected<Pipeline, BuildError> build_from_registry(PipelineBuilder& builder) {
  if (builder.segmenter) return std::unexpected(BuildError::ComponentWithProfile{"segmenter"});
  if (builder.embedder) return std::unexpected(BuildError::ComponentWithProfile{"embedder"});
  if (builder.clusterer) return std::unexpected(BuildError::ComponentWithProfile{"clusterer"});
  if (!builder.registry) {
    return std::unexpected(BuildError::RegistryMissing{builder.config.profile});
  }
  std::filesystem::path paths[2];
  const char* names[2] = {"powerset_int8", "resnet34_int8"};
  // Index 0 is the segmenter and 1 the embedder, and the loads below rely on that order. Both
  // names are resolved before either model is loaded.
  for (int i = 0; i < 2; ++i) {
    auto path = builder.registry->resolve_model(names[i]);
    if (!path) {
      return std::unexpected(
          BuildError::Component{names[i], std::make_shared<ModelError>(std::move(path.error()))});
    }
    paths[i] = std::move(*path);
  }
  auto segmenter = NativeSegmenter::load(paths[0]);
  if (!segmenter) {
    return std::unexpected(BuildError::Component{
        "powerset_int8", std::make_shared<SegmentationError>(std::move(segmenter.error()))});
  }
  auto embedder = NativeEmbedder::load(paths[1]);
  if (!embedder) {
    return std::unexpected(BuildError::Component{
        "resnet34_int8", std::make_shared<EmbedderError>(std::move(embedder.error()))});
  }

  const PipelineConfig& config = builder.config;
  if (std::holds_alternative<ClusteringMethod::NmeSc>(config.clustering.value)) {
    return std::unexpected(BuildError::Unsupported{"nme-sc (requires the `spectral` feature)"});
  }
  if (std::holds_alternative<ClusteringMethod::Vbx>(config.clustering.value)) {
    return std::unexpected(BuildError::Unsupported{"vbx (requires the `vbx` feature)"});
  }
  // std::get throws if the variant holds another method, so the checks above must stay in front of
  // it.
  float threshold = std::get<ClusteringMethod::Ahc>(config.clustering.value).threshold;
  // A calibrated threshold replaces the configured one. With a cohort only asnorm_threshold
  // counts, and when it is absent the configured threshold stays, because ahc_threshold applies
  // only without a cohort.
  if (config.calibration) {
    if (!config.cohort) {
      threshold = config.calibration->ahc_threshold;
    } else if (config.calibration->asnorm_threshold) {
      threshold = *config.calibration->asnorm_threshold;
    }
  }

  std::unique_ptr<Clusterer> clusterer;
  if (!config.cohort) {
    clusterer = std::make_unique<AhcClusterer>(threshold, config.max_speakers);
  } else {
    std::filesystem::path cohort_path;
    // A file source is used directly. A named model is looked up in the environment variable first
    // and in the registry only when that is not set.
    if (const auto* file = std::get_if<CohortSource::File>(&config.cohort->value)) {
      cohort_path = file->path;
    } else {
      const std::string& name = std::get<CohortSource::Model>(config.cohort->value).name;
      if (const char* from_env = std::getenv("SENTARILL_ASNORM_COHORT")) {
        cohort_path = from_env;
      } else {
        auto resolved = builder.registry->resolve_model(name);
        if (!resolved) {
          // Only an unknown name gets the text on how to supply a cohort; other registry errors
          // are passed on unchanged.
          if (resolved.error().is<ModelError::ModelNotFound>()) {
            return std::unexpected(BuildError::Component{
                "asnorm_cohort",
                std::make_shared<TextError>(
                    "cohort model '" + name +
                    "' is not in the manifest; pass an explicit cohort file (CLI: --cohort) or "
                    "set SENTARILL_ASNORM_COHORT")});
          }
          return std::unexpected(BuildError::Model{std::move(resolved.error())});
        }
        cohort_path = std::move(*resolved);
      }
    }
    auto cohort = load_cohort(cohort_path);
    if (!cohort) {
      return std::unexpected(BuildError::Component{
          "asnorm_cohort", std::make_shared<CohortError>(std::move(cohort.error()))});
    }
    clusterer = std::make_unique<AsNormClusterer>(std::move(*cohort), config.max_speakers,
                                                  config.cohort_top_n.value_or(0), threshold);
  }
  // The wrapper takes ownership of the clusterer built above, whichever kind it is. Sizes 0 and 1
  // add no wrapper.
  if (config.min_cluster_size >= 2) {
    clusterer = std::make_unique<MinSizeClusterer>(std::move(clusterer), config.min_cluster_size);
  }

  Pipeline pipeline;
  pipeline.config = config;
  // Records the threshold really used, after calibration, so that readers of the pipeline's config
  // do not see the stale one.
  pipeline.config.clustering = ClusteringMethod::Ahc{threshold};
  pipeline.segmenter = std::move(*segmenter);
  pipeline.embedder = std::move(*embedder);
  pipeline.clusterer = std::move(clusterer);
  pipeline.scorer = builder.scorer ? std::move(builder.scorer)
                                   : std::make_unique<DefaultSpeakerScorer>(0.0f, 0.1f);
  return pipeline;
}

}  // namespace

// The builder is taken by value, so its components are used up by the call, even when it fails.
std::expected<Pipeline, BuildError> build_pipeline(PipelineBuilder builder) {
  if (builder.config.profile != Profile::custom) return build_from_registry(builder);
  if (builder.registry) return std::unexpected(BuildError::RegistryWithCustomProfile{});
  // Gathers every absent component before failing, so the caller learns of all of them from one
  // error.
  std::vector<std::string> missing;
  if (!builder.segmenter) missing.emplace_back("segmenter");
  if (!builder.embedder) missing.emplace_back("embedder");
  if (!builder.clusterer) missing.emplace_back("clusterer");
  if (!missing.empty()) return std::unexpected(BuildError::MissingComponents{std::move(missing)});
  Pipeline pipeline;
  // The config is copied as it stands. Calibration, cohort and minimum cluster size change nothing
  // here, since the clusterer arrives ready-made.
  pipeline.config = builder.config;
  pipeline.segmenter = std::move(builder.segmenter);
  pipeline.embedder = std::move(builder.embedder);
  pipeline.clusterer = std::move(builder.clusterer);
  pipeline.scorer = builder.scorer ? std::move(builder.scorer)
                                   : std::make_unique<DefaultSpeakerScorer>(0.0f, 0.1f);
  return pipeline;
}

}  // namespace sentarill

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "sentarill/profile.h"

namespace sentarill {

// Where the score-normalisation cohort comes from.
struct CohortSource {
  struct File {
    std::string path;
  };
  struct Model {
    std::string name;  // a registry model
  };

  template <typename T>
  requires std::is_same_v<std::remove_cvref_t<T>, File> ||
      std::is_same_v<std::remove_cvref_t<T>, Model>
      CohortSource(T&& source) : value(std::forward<T>(source)) {}

  std::variant<File, Model> value;
};

// Only Ahc can be built; the registry road rejects the other two.
struct ClusteringMethod {
  struct NmeSc {};
  struct Ahc {
    float threshold = 0.45f;
  };
  struct Vbx {};

  template <typename T>
  requires std::is_same_v<std::remove_cvref_t<T>, NmeSc> ||
      std::is_same_v<std::remove_cvref_t<T>, Ahc> || std::is_same_v<std::remove_cvref_t<T>, Vbx>
      ClusteringMethod(T&& method) : value(std::forward<T>(method)) {}

  std::variant<NmeSc, Ahc, Vbx> value;
};

struct ThresholdCalibration {
  std::optional<float> asnorm_threshold;
  float ahc_threshold = 0.0f;
};

struct PipelineConfig {
  std::uint32_t sample_rate = 16000;  // Hz the samples of a run must have
  Profile profile = Profile::balanced;
  std::uint8_t max_speakers = 20;
  std::optional<CohortSource> cohort;
  std::optional<std::size_t> cohort_top_n;  // set together with cohort
  ClusteringMethod clustering = ClusteringMethod::Ahc{0.45f};
  std::optional<ThresholdCalibration> calibration;
  std::size_t min_cluster_size = 1;
  std::optional<float> max_segment_secs;  // longer segments are cut before embedding
  float min_turn_secs = 0.25f;            // shorter turns are dropped
  float merge_gap_secs = 0.5f;            // one speaker's turns this close are merged
  bool resolve_overlaps = true;
  bool skip_speaker_map = false;
  bool greedy_speaker_map = false;
};

PipelineConfig default_pipeline_config();

}  // namespace sentarill

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sentarill/profile.h"

namespace sentarill {

// Where the score-normalisation cohort comes from.
struct CohortFile {
  std::string path;
};
struct CohortModel {
  std::string name;  // a registry model
};
using CohortSource = std::variant<CohortFile, CohortModel>;

struct NmeSc {};
struct Ahc {
  float threshold = 0.45f;
};
struct Vbx {};
// Only Ahc can be built; the registry road rejects the other two.
using ClusteringMethod = std::variant<NmeSc, Ahc, Vbx>;

struct ThresholdCalibration {
  std::optional<float> asnorm_threshold;
  float ahc_threshold = 0.0f;
};

struct PipelineConfig {
  std::uint32_t sample_rate = 16000;  // Hz the samples of a run must have
  Profile profile = Profile::kBalanced;
  std::uint8_t max_speakers = 20;
  std::optional<CohortSource> cohort;
  std::optional<std::size_t> cohort_top_n;  // set together with cohort
  ClusteringMethod clustering = Ahc{0.45f};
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

#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "sentarill/components.h"
#include "sentarill/kernels/segmentation_weights.h"
#include "sentarill/powerset_decoding.h"

namespace sentarill {

// A window of samples (first sample index) in a recording.
struct Window {
  std::size_t index = 0;
  std::size_t start = 0;
};

// Windows of `win` samples every `hop` samples, starting below n; at least one.
std::vector<Window> window_schedule(std::size_t n, std::size_t win, std::size_t hop);

// How `segment` spreads windows over threads.
struct WindowPlan {
  std::size_t threads = 1;
  std::size_t block = 0;      // windows per block
  bool shared_queue = false;  // blocks of 4 taken from one queue
};
WindowPlan plan_windows(std::size_t windows, std::size_t processors);

// 10 s windows every 2 s through the segmentation network, on threads, decoded into
// segments. Read-only during a call.
class NativeSegmenter final : public Segmenter {
 public:
  static std::expected<std::unique_ptr<NativeSegmenter>, SegmentationError> load(
      const std::filesystem::path& model_path);
  explicit NativeSegmenter(kernels::SegmentationWeights weights) : weights(std::move(weights)) {}

  std::expected<std::vector<SpeechSegment>, SegmentationError> segment(
      std::span<const float> samples) const override;
  std::size_t max_local_speakers() const override { return 3; }
  bool is_powerset() const override { return true; }

  kernels::SegmentationWeights weights;
  std::size_t local_speakers = 3;
  std::optional<BinarizeParams> binarize;
  float min_segment_secs = 0.0f;
  float window_secs = 10.0f;
  float hop_secs = 2.0f;
  std::uint32_t sample_rate = 16000;
};

}  // namespace sentarill

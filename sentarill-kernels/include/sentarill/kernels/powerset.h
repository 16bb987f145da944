#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sentarill/kernels/kernel_error.h"
#include "sentarill/kernels/segmentation_weights.h"

namespace sentarill::kernels {

inline constexpr std::size_t kPowersetClasses = 7;
// The shortest window the SincNet front end accepts (one output frame).
inline constexpr std::size_t kMinWindowSamples = 1251;

struct SegmentationOutput {
  std::vector<float> values;  // n × frames × 7 natural-log probabilities
  std::size_t frames = 0;     // the same for every window
};

// Runs the segmentation network on n windows of t samples each, window after window. Fails
// only on its input: WaveformBatch unless n ≥ 1, t ≥ 1 and samples holds n·t values, then
// WaveformTooShort for t < 1251. Safe to call from many threads with the same weights.
KernelResult<SegmentationOutput> segmentation_forward(const SegmentationWeights& weights,
                                                      std::span<const float> samples, std::size_t n,
                                                      std::size_t t);

// The frame count for windows of t ≥ 1251 samples.
std::size_t segmentation_frames(std::size_t t);

// Elementwise steps of the forward, exposed for their NaN rules.
void leaky_relu(std::span<float> values);  // x < 0 becomes 0.01·x; 0, positive and NaN stay
void log_softmax_rows(std::span<float> values, std::size_t row);

}  // namespace sentarill::kernels

#pragma once

// Log-mel filter-bank features: one row of n_mels values per hop of audio.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sentarill/errors.h"

namespace sentarill {

struct FbankConfig {
  std::size_t n_fft;
  std::size_t win_length;
  std::size_t hop_length;
  std::size_t n_mels;
  std::uint32_t sample_rate;
  float f_min;
  float f_max;
  float preemphasis;
};

// The configuration every caller uses: 25 ms windows every 10 ms at 16 kHz, 80 filters.
FbankConfig speaker_fbank_config();

class FeatureError {
 public:
  enum class Kind { Fft, InvalidShape, InvalidConfig };
  FeatureError(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}
  std::string message() const;

  Kind kind;
  std::string text;
};

struct MelFilter {
  std::size_t start = 0;
  std::vector<float> weights;
};

struct FbankFeatures {
  std::vector<float> values;  // n_frames rows of n_mels values
  std::size_t n_frames = 0;
};

class FftPlanPool;

// Read-only after construction; any number of threads may compute features at once.
class Fbank {
 public:
  static std::expected<Fbank, FeatureError> create(const FbankConfig& config);

  std::expected<FbankFeatures, EmbedderError> compute(std::span<const float> samples) const;
  // Frames a chunk of n samples gives.
  std::size_t frame_count(std::size_t n) const;

  const FbankConfig& config() const { return config_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<MelFilter>& filters() const { return filters_; }

 private:
  FbankConfig config_{};
  std::vector<float> window_;
  std::vector<MelFilter> filters_;
  std::shared_ptr<FftPlanPool> plans_;
};

}  // namespace sentarill

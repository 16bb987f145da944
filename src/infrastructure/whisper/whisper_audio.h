#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/whisper/wav_reader.h"

namespace quorlen::whisper {

// The 16 kHz mono signal whisper runs on, read from a 16-bit integer WAV file
// in order, a piece at a time, so that memory holds one piece and a small
// window of the file, never the recording. Each frame's channels are averaged
// (each sample scaled by 2^-15, a last incomplete frame dropped) and the mix
// resampled linearly; 16 kHz passes unchanged. Every split into pieces gives
// the same samples.
class WhisperAudio {
 public:
  // "whisper_audio_invalid" when the file cannot be opened or its header read
  // (frames other than channels x 2 bytes included); "whisper_audio_unsupported"
  // for samples other than 16-bit integers, no channels or a rate below
  // 1000 Hz.
  static Result<WhisperAudio> open(const WavSource& source);

  // The samples of the whole recording at 16 kHz, and how many were read.
  std::uint64_t length() const { return length_; }
  std::uint64_t position() const { return next_; }

  // The next up to count samples; fewer only at the end, none after it.
  // "whisper_audio_invalid" when the file cannot be read.
  Result<std::vector<float>> read(std::size_t count);

 private:
  explicit WhisperAudio(WavReader file);
  // Whether the window holds mono sample index (below frames_), loading it
  // from first (at most index, at least index - 1) when it does not; false
  // when the file cannot be read.
  bool load(std::uint64_t first, std::uint64_t index);
  float at(std::uint64_t index) const { return window_[index - window_start_]; }

  WavReader file_;
  std::uint16_t channels_;
  std::uint32_t rate_;
  std::uint64_t frames_;  // mono samples at the file's rate
  std::uint64_t length_;
  std::uint64_t window_frames_;  // at least 2
  std::uint64_t next_ = 0;
  // Mono samples [window_start_, window_start_ + window_.size()) of the file.
  std::vector<float> window_;
  std::uint64_t window_start_ = 0;
  std::vector<std::int16_t> raw_;  // the window's frames as read
};

// "whisper_audio_unsupported": audio whisper does not take.
AppError whisper_audio_unsupported();

// The whole recording at 16 kHz, for at most 2^31 - 1 samples (whisper's
// sample count); a longer one is "whisper_audio_unsupported". Errors as
// WhisperAudio's.
Result<std::vector<float>> read_whisper_audio(const std::filesystem::path& wav);

}  // namespace quorlen::whisper

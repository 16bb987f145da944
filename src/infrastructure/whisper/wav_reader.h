#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "infrastructure/audio/audio_file.h"
#include "sentarill/wav_chunks.h"

namespace quorlen::whisper {

using WavFmtFields = sentarill::WavFmtFields;
using WavLayout = sentarill::WavLayout;
using WavWalkError = sentarill::WavWalkError;

// A WAV file, and where its chunks lie when a walk of the very same bytes already found them
// (a reader then walks it no more).
struct WavSource {
  // Implicit from a path alone, which its reader walks.
  WavSource(std::filesystem::path file, std::optional<WavLayout> walked = std::nullopt)
      : path(std::move(file)), layout(std::move(walked)) {}

  std::filesystem::path path;
  std::optional<WavLayout> layout;
};

enum class WavSampleFormat { kInt, kFloat };

// The format of a WAV file as its fmt chunk gives it.
struct WavSpec {
  WavSampleFormat sample_format = WavSampleFormat::kInt;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

enum class WavError {
  kOpen,    // the file cannot be opened
  kHeader,  // not a RIFF/WAVE header this reader understands
  kRead,    // a read failed, or the file ends inside the data chunk
};

// A RIFF/WAVE file as audio::walk_wav_file finds it, whose fmt chunk is PCM, IEEE
// float, or WAVE_FORMAT_EXTENSIBLE naming either, with frames of exactly the
// channels' samples (wav_block_align_fits). Any channel count and rate are
// passed on as the file gives them; judging them is the caller's.
class WavReader {
 public:
  // Opens the file and reads its header: the layout given, which must lie inside the file,
  // or the walk's.
  static std::expected<WavReader, WavError> open(const WavSource& source);

  const WavSpec& spec() const { return spec_; }
  // The data chunk's size in bytes; never more than the file holds.
  std::uint64_t data_bytes() const { return layout_.data_size; }

  // out.size() samples of the data chunk from sample index first, each a
  // signed 16-bit little-endian integer, channels interleaved; kRead past the
  // chunk's end (an odd last byte is not a sample) or when a read fails.
  std::expected<void, WavError> read_i16_samples(std::uint64_t first,
                                                 std::span<std::int16_t> out) const;

 private:
  explicit WavReader(audio::UniqueFd file) : file_(std::move(file)) {}
  bool read_header(const std::optional<WavLayout>& walked);

  audio::UniqueFd file_;
  WavLayout layout_;
  WavSpec spec_;
};

}  // namespace quorlen::whisper

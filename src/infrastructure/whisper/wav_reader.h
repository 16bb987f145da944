#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "infrastructure/audio/audio_file.h"

namespace quorlen::whisper {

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

// A RIFF/WAVE file read through an 8 KiB buffer: the fmt chunk (PCM,
// IEEE float, or WAVE_FORMAT_EXTENSIBLE naming either), other chunks skipped
// up to the data chunk. Any channel count and rate are passed on as the file
// gives them; judging them is the caller's.
class WavReader {
 public:
  // Opens path and reads its header up to the data chunk's payload.
  static std::expected<WavReader, WavError> open(const std::filesystem::path& path);

  const WavSpec& spec() const { return spec_; }
  // The data chunk's size in bytes, as its header gives it.
  std::uint64_t data_bytes() const { return data_bytes_; }

  // Every sample of the data chunk as a signed 16-bit little-endian integer,
  // channels interleaved; an odd last byte is not a sample. Once only.
  std::expected<std::vector<std::int16_t>, WavError> read_i16_samples();

 private:
  explicit WavReader(audio::UniqueFd file) : file_(std::move(file)) {}
  bool read_header();
  bool read_exact(void* out, std::size_t size);
  bool skip(std::uint64_t size);

  audio::UniqueFd file_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(8192);
  std::size_t buffered_begin_ = 0;
  std::size_t buffered_end_ = 0;
  WavSpec spec_;
  std::uint64_t data_bytes_ = 0;
};

}  // namespace quorlen::whisper

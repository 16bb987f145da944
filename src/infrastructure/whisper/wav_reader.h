#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "infrastructure/audio/audio_file.h"
#include "sentarill/wav_chunks.h"

namespace quorlen::whisper {

using WavFmtFields = sentarill::WavFmtFields;
using WavLayout = sentarill::WavLayout;
using WavWalkError = sentarill::WavWalkError;

// sentarill::walk_wav_chunks over the file_size bytes of fd, read through an 8 KiB window.
std::expected<WavLayout, WavWalkError> walk_wav_chunks(
    int fd, std::uint64_t file_size,
    const std::function<bool(const WavFmtFields&)>& accept_fmt = nullptr);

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

// A RIFF/WAVE file as walk_wav_chunks finds it, whose fmt chunk is PCM, IEEE
// float, or WAVE_FORMAT_EXTENSIBLE naming either, with frames of exactly the
// channels' samples (wav_block_align_fits). Any channel count and rate are
// passed on as the file gives them; judging them is the caller's.
class WavReader {
 public:
  // Opens path and reads its header.
  static std::expected<WavReader, WavError> open(const std::filesystem::path& path);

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
  bool read_header();

  audio::UniqueFd file_;
  WavLayout layout_;
  WavSpec spec_;
};

}  // namespace quorlen::whisper

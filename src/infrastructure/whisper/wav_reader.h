#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <vector>

#include "infrastructure/audio/audio_file.h"

namespace quorlen::whisper {

// The first 16 bytes of a fmt chunk.
struct WavFmtFields {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
};

// Where the chunks that count lie in a RIFF/WAVE file.
struct WavLayout {
  WavFmtFields fmt;
  std::uint64_t fmt_offset = 0;  // of the payload
  std::uint32_t fmt_size = 0;
  std::uint64_t data_offset = 0;  // of the payload
  std::uint32_t data_size = 0;
};

enum class WavWalkError {
  kRead,    // a read failed, or the file is shorter than its RIFF header
  kShape,   // no RIFF/WAVE, a chunk past the end, no fmt or no data chunk
  kFormat,  // accept_fmt refused a fmt chunk
};

// The one chunk walk of every WAV reader, so that all of them agree on which
// chunks a file holds. From offset 12 of the file_size bytes of fd, chunk by
// chunk (an odd size is followed by a pad byte) while 8 more bytes follow:
// every chunk must end inside the file; the last fmt chunk of 16 bytes or more
// and the last data chunk that is not empty count, whatever their order;
// other chunks, shorter fmt chunks included, are skipped. accept_fmt, when
// given, sees each fmt chunk that counts in file order. Reads only chunk
// headers and fmt fields, through an 8 KiB buffer.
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
// float, or WAVE_FORMAT_EXTENSIBLE naming either. Any channel count and rate
// are passed on as the file gives them; judging them is the caller's.
class WavReader {
 public:
  // Opens path and reads its header.
  static std::expected<WavReader, WavError> open(const std::filesystem::path& path);

  const WavSpec& spec() const { return spec_; }
  // The data chunk's size in bytes; never more than the file holds.
  std::uint64_t data_bytes() const { return layout_.data_size; }

  // Every sample of the data chunk as a signed 16-bit little-endian integer,
  // channels interleaved; an odd last byte is not a sample.
  std::expected<std::vector<std::int16_t>, WavError> read_i16_samples();

 private:
  explicit WavReader(audio::UniqueFd file) : file_(std::move(file)) {}
  bool read_header();

  audio::UniqueFd file_;
  WavLayout layout_;
  WavSpec spec_;
};

}  // namespace quorlen::whisper

#pragma once

// The one chunk walk of every WAV reader, the library's and its users', so that all of them
// take the same samples of a file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace sentarill {

// The first 16 bytes of a fmt chunk, and what an extensible one names.
struct WavFmtFields {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  // WAVE_FORMAT_EXTENSIBLE's (tag 0xFFFE, 40 bytes or more) sub-format as the tag it stands
  // for (1 PCM, 3 float) when its GUID is that tag's (xxxx0000-0000-0010-8000-00aa00389b71);
  // 0 for any other GUID and any other chunk.
  std::uint16_t sub_format = 0;

  bool operator==(const WavFmtFields&) const = default;
};

// Where the chunks that count lie in a RIFF/WAVE file.
struct WavLayout {
  WavFmtFields fmt;              // the format the data chunk is read in
  std::uint64_t fmt_offset = 0;  // of the payload
  std::uint32_t fmt_size = 0;
  std::uint64_t data_offset = 0;  // of the payload
  std::uint32_t data_size = 0;

  bool operator==(const WavLayout&) const = default;
};

enum class WavWalkError {
  kRead,          // a read failed, or the file is shorter than its RIFF header
  kNotWave,       // no RIFF/WAVE tags
  kChunkPastEnd,  // a chunk ends past the end of the file
  kNoData,        // no data chunk
  kNoFormat,      // no fmt chunk before that data chunk
  kFormat,        // accept_fmt refused a fmt chunk
};

// Exactly out.size() bytes of the file from offset; false when they cannot be read.
using WavBytesAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// The end of the bytes from offset that the file is known to hold as zeros (a hole its
// file system reports); offset itself when none are known there.
using WavZerosEnd = std::function<std::uint64_t(std::uint64_t offset)>;

// How many bytes the walk reads at once, at most.
inline constexpr std::size_t kWavWalkBlock = 65536;

// From offset 12 of a file of file_size bytes, chunk by chunk (an odd size is followed by a
// pad byte) while 8 more bytes follow: every chunk must end inside the file; the last data
// chunk that is not empty counts (the last empty one when all are, a file without samples),
// in the format of the last fmt chunk of 16 bytes or more before it (a fmt chunk after it
// describes none of its samples); other chunks, shorter fmt chunks included, are skipped.
// accept_fmt, when given, sees every fmt chunk of 16 bytes or more in file order.
// Reads blocks of up to kWavWalkBlock bytes at rising offsets, where a chunk header or fmt
// fields lie. Zero bytes are empty chunks (id and size 0, 8 bytes each): a run of them is
// passed at once, through the ends zeros_end gives and the block's bytes, never a read each.
std::expected<WavLayout, WavWalkError> walk_wav_chunks(
    std::uint64_t file_size, const WavBytesAt& read,
    const std::function<bool(const WavFmtFields&)>& accept_fmt = nullptr,
    const WavZerosEnd& zeros_end = nullptr);

// Whether a frame (block align) is exactly the channels' samples, each in whole bytes; the
// readers refuse any other frame size.
bool wav_block_align_fits(const WavFmtFields& fmt);

}  // namespace sentarill

#include "sentarill/wav_chunks.h"

#include <array>
#include <cstring>
#include <optional>

namespace sentarill {
namespace {

std::uint16_t u16_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::expected<WavLayout, WavWalkError> walk_wav_chunks(
    std::uint64_t file_size, const WavBytesAt& read,
    const std::function<bool(const WavFmtFields&)>& accept_fmt) {
  std::array<std::uint8_t, 12> riff;
  if (file_size < riff.size() || !read(0, riff)) return std::unexpected(WavWalkError::kRead);
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(WavWalkError::kNotWave);
  }
  // The last fmt chunk so far, and the data chunk that counts with the fmt before it.
  std::optional<WavLayout> fmt_so_far;
  std::optional<WavLayout> counted;
  bool data_without_fmt = false;
  bool data_not_empty = false;
  // Every offset stays within the file's size, so no sum here wraps.
  for (std::uint64_t pos = 12; pos + 8 <= file_size;) {
    std::array<std::uint8_t, 8> head;
    if (!read(pos, head)) return std::unexpected(WavWalkError::kRead);
    const std::uint32_t size = u32_at(head.data() + 4);
    const std::uint64_t payload = pos + 8;
    if (size > file_size - payload) return std::unexpected(WavWalkError::kChunkPastEnd);
    if (std::memcmp(head.data(), "fmt ", 4) == 0 && size >= 16) {
      std::array<std::uint8_t, 16> bytes;
      if (!read(payload, bytes)) return std::unexpected(WavWalkError::kRead);
      const WavFmtFields fmt{u16_at(&bytes[0]), u16_at(&bytes[2]),  u32_at(&bytes[4]),
                             u32_at(&bytes[8]), u16_at(&bytes[12]), u16_at(&bytes[14])};
      if (accept_fmt && !accept_fmt(fmt)) return std::unexpected(WavWalkError::kFormat);
      fmt_so_far = WavLayout{fmt, payload, size, 0, 0};
    } else if (std::memcmp(head.data(), "data", 4) == 0 && (size != 0 || !data_not_empty)) {
      // An empty data chunk never stands in for samples.
      data_not_empty = size != 0;
      data_without_fmt = !fmt_so_far;
      if (fmt_so_far) {
        counted = *fmt_so_far;
        counted->data_offset = payload;
        counted->data_size = size;
      }
    }
    pos = payload + size + (size & 1u);
  }
  // A fmt chunk precedes the counted data chunk whenever one precedes any earlier one.
  if (data_without_fmt) return std::unexpected(WavWalkError::kNoFormat);
  if (!counted) return std::unexpected(WavWalkError::kNoData);
  return *counted;
}

bool wav_block_align_fits(const WavFmtFields& fmt) {
  const std::uint32_t sample_bytes = (std::uint32_t{fmt.bits_per_sample} + 7) / 8;
  return fmt.block_align == std::uint32_t{fmt.channels} * sample_bytes;
}

}  // namespace sentarill

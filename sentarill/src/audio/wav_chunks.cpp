#include "sentarill/wav_chunks.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace sentarill {
namespace {

std::uint16_t u16_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kExtensibleFmtBytes = 40;
// Where the sub-format GUID lies in an extensible fmt payload, and what follows its first two
// bytes in the GUID of every format tag.
constexpr std::size_t kSubFormatAt = 24;
constexpr std::uint8_t kTagGuidTail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// How many of the first n bytes at p are zero, eight words at a time.
std::size_t zero_prefix(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t any = 0;
    for (std::size_t w = 0; w < 64; w += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i + w, sizeof word);
      any |= word;
    }
    if (any != 0) break;
  }
  while (i < n && p[i] == 0) ++i;
  return i;
}

// One block of the file at a time, read where the walk asks beyond the block it holds.
class BlockReader {
 public:
  BlockReader(std::uint64_t file_size, const WavBytesAt& read)
      : file_size_(file_size), read_(read), block_(kWavWalkBlock) {}

  // The n bytes at offset (offset + n <= the file's size); nullptr when a read fails.
  const std::uint8_t* at(std::uint64_t offset, std::size_t n) {
    if (offset < start_ || offset + n > start_ + length_) {
      if (!load(offset)) return nullptr;
    }
    return block_.data() + (offset - start_);
  }

  // The bytes from offset (below the file's size) to the end of the block holding it;
  // empty when a read fails.
  std::span<const std::uint8_t> from(std::uint64_t offset) {
    if (!holds(offset) && !load(offset)) return {};
    return std::span<const std::uint8_t>(block_).subspan(offset - start_,
                                                         start_ + length_ - offset);
  }

  bool holds(std::uint64_t offset) const { return offset >= start_ && offset < start_ + length_; }

 private:
  bool load(std::uint64_t offset) {
    length_ = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), file_size_ - offset));
    start_ = offset;
    if (read_(offset, std::span(block_).first(length_))) return true;
    length_ = 0;
    return false;
  }

  std::uint64_t file_size_;
  const WavBytesAt& read_;
  std::vector<std::uint8_t> block_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

// The end of the zero bytes from offset (below the file's size); nullopt when a read fails.
std::optional<std::uint64_t> zeros_from(std::uint64_t offset, std::uint64_t file_size,
                                        BlockReader& reader, const WavZerosEnd& zeros_end) {
  std::uint64_t end = offset;
  while (end < file_size) {
    if (!reader.holds(end) && zeros_end) {
      const std::uint64_t hole_end = std::min(zeros_end(end), file_size);
      if (hole_end > end) {
        end = hole_end;
        continue;
      }
    }
    const std::span<const std::uint8_t> bytes = reader.from(end);
    if (bytes.empty()) return std::nullopt;
    const std::size_t zeros = zero_prefix(bytes.data(), bytes.size());
    end += zeros;
    if (zeros < bytes.size()) break;
  }
  return end;
}

}  // namespace

std::expected<WavLayout, WavWalkError> walk_wav_chunks(
    std::uint64_t file_size, const WavBytesAt& read,
    const std::function<bool(const WavFmtFields&)>& accept_fmt, const WavZerosEnd& zeros_end) {
  BlockReader reader(file_size, read);
  const std::uint8_t* riff = file_size < 12 ? nullptr : reader.at(0, 12);
  if (riff == nullptr) return std::unexpected(WavWalkError::kRead);
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected(WavWalkError::kNotWave);
  }
  // The last fmt chunk so far, and the data chunk that counts with the fmt before it.
  std::optional<WavLayout> fmt_so_far;
  std::optional<WavLayout> counted;
  bool data_without_fmt = false;
  bool data_not_empty = false;
  // Every offset stays within the file's size, so no sum here wraps.
  for (std::uint64_t pos = 12; pos + 8 <= file_size;) {
    const std::uint8_t* head = reader.at(pos, 8);
    if (head == nullptr) return std::unexpected(WavWalkError::kRead);
    if (zero_prefix(head, 8) == 8) {
      // Empty chunks, each eight zero bytes further on, for as long as the zeros last.
      auto end = zeros_from(pos + 8, file_size, reader, zeros_end);
      if (!end) return std::unexpected(WavWalkError::kRead);
      pos += (*end - pos) / 8 * 8;
      continue;
    }
    const std::uint32_t size = u32_at(head + 4);
    const std::uint64_t payload = pos + 8;
    if (size > file_size - payload) return std::unexpected(WavWalkError::kChunkPastEnd);
    if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
      const std::size_t want = size >= kExtensibleFmtBytes ? kExtensibleFmtBytes : 16;
      const std::uint8_t* bytes = reader.at(payload, want);
      if (bytes == nullptr) return std::unexpected(WavWalkError::kRead);
      WavFmtFields fmt{u16_at(bytes),     u16_at(bytes + 2),  u32_at(bytes + 4),
                       u32_at(bytes + 8), u16_at(bytes + 12), u16_at(bytes + 14)};
      if (fmt.format_tag == kFormatExtensible && want == kExtensibleFmtBytes &&
          std::memcmp(bytes + kSubFormatAt + 2, kTagGuidTail, sizeof kTagGuidTail) == 0) {
        fmt.sub_format = u16_at(bytes + kSubFormatAt);
      }
      if (accept_fmt && !accept_fmt(fmt)) return std::unexpected(WavWalkError::kFormat);
      fmt_so_far = WavLayout{fmt, payload, size, 0, 0};
    } else if (std::memcmp(head, "data", 4) == 0 && (size != 0 || !data_not_empty)) {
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

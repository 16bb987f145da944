#include "infrastructure/whisper/wav_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>

namespace quorlen::whisper {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The extensible form's sub-format starts at byte 24 of its 40.
constexpr std::size_t kSubFormatAt = 24;
constexpr std::size_t kExtensibleFmtBytes = 40;

std::uint16_t u16_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Exactly out.size() bytes at offset; false on an error or an early end.
bool read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Small reads at rising offsets, served from one 8 KiB window of the file, so
// that a file of many tiny chunks costs one system call per window.
class WindowReader {
 public:
  WindowReader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  bool read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset < start_ || offset + out.size() > start_ + length_) {
      if (offset + out.size() > file_size_) return false;
      length_ =
          static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), file_size_ - offset));
      start_ = offset;
      if (!read_at(fd_, std::span(window_).first(length_), offset)) {
        length_ = 0;
        return false;
      }
    }
    std::memcpy(out.data(), window_.data() + (offset - start_), out.size());
    return true;
  }

 private:
  int fd_;
  std::uint64_t file_size_;
  std::array<std::uint8_t, 8192> window_{};
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

}  // namespace

std::expected<WavLayout, WavWalkError> walk_wav_chunks(
    int fd, std::uint64_t file_size, const std::function<bool(const WavFmtFields&)>& accept_fmt) {
  WindowReader reader(fd, file_size);
  std::array<std::uint8_t, 12> riff;
  if (!reader.read(0, riff)) return std::unexpected(WavWalkError::kRead);
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(WavWalkError::kShape);
  }
  WavLayout layout;
  bool fmt_seen = false;
  bool data_seen = false;
  // Every offset stays within the file's size (below 2^63), so no sum here wraps.
  for (std::uint64_t pos = 12; pos + 8 <= file_size;) {
    std::array<std::uint8_t, 8> head;
    if (!reader.read(pos, head)) return std::unexpected(WavWalkError::kRead);
    const std::uint32_t size = u32_at(head.data() + 4);
    const std::uint64_t payload = pos + 8;
    if (payload + size > file_size) return std::unexpected(WavWalkError::kShape);
    if (std::memcmp(head.data(), "fmt ", 4) == 0 && size >= 16) {
      std::array<std::uint8_t, 16> bytes;
      if (!reader.read(payload, bytes)) return std::unexpected(WavWalkError::kRead);
      const WavFmtFields fmt{u16_at(&bytes[0]), u16_at(&bytes[2]),  u32_at(&bytes[4]),
                             u32_at(&bytes[8]), u16_at(&bytes[12]), u16_at(&bytes[14])};
      if (accept_fmt && !accept_fmt(fmt)) return std::unexpected(WavWalkError::kFormat);
      layout.fmt = fmt;
      layout.fmt_offset = payload;
      layout.fmt_size = size;
      fmt_seen = true;
    } else if (std::memcmp(head.data(), "data", 4) == 0 && size != 0) {
      layout.data_offset = payload;
      layout.data_size = size;
      data_seen = true;
    }
    pos = payload + size + (size & 1u);
  }
  if (!fmt_seen || !data_seen) return std::unexpected(WavWalkError::kShape);
  return layout;
}

std::expected<WavReader, WavError> WavReader::open(const std::filesystem::path& path) {
  auto file = audio::open_for_reading(path);
  if (!file) return std::unexpected(WavError::kOpen);
  WavReader reader(std::move(*file));
  if (!reader.read_header()) return std::unexpected(WavError::kHeader);
  return reader;
}

bool WavReader::read_header() {
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0 || info.st_size < 0) return false;
  auto layout = walk_wav_chunks(file_.get(), static_cast<std::uint64_t>(info.st_size));
  if (!layout) return false;
  layout_ = *layout;
  std::uint16_t tag = layout_.fmt.format_tag;
  if (tag == kFormatExtensible) {
    // The sub-format's first two bytes are the format tag it stands for.
    std::array<std::uint8_t, 2> sub;
    if (layout_.fmt_size < kExtensibleFmtBytes ||
        !read_at(file_.get(), sub, layout_.fmt_offset + kSubFormatAt)) {
      return false;
    }
    tag = u16_at(sub.data());
  }
  if (tag == kFormatPcm) {
    spec_.sample_format = WavSampleFormat::kInt;
  } else if (tag == kFormatFloat) {
    spec_.sample_format = WavSampleFormat::kFloat;
  } else {
    return false;
  }
  spec_.channels = layout_.fmt.channels;
  spec_.sample_rate = layout_.fmt.sample_rate;
  spec_.bits_per_sample = layout_.fmt.bits_per_sample;
  return true;
}

std::expected<std::vector<std::int16_t>, WavError> WavReader::read_i16_samples() {
  // The walk found the data chunk inside the file, so this is never more than
  // the file's size.
  std::vector<std::int16_t> samples(layout_.data_size / 2);
  // Little-endian in the file and in memory.
  static_assert(std::endian::native == std::endian::little);
  if (!read_at(file_.get(),
               std::span(reinterpret_cast<std::uint8_t*>(samples.data()),
                         samples.size() * sizeof(std::int16_t)),
               layout_.data_offset)) {
    return std::unexpected(WavError::kRead);
  }
  return samples;
}

}  // namespace quorlen::whisper

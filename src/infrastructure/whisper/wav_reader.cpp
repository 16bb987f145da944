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
  return sentarill::walk_wav_chunks(
      file_size,
      [&reader](std::uint64_t offset, std::span<std::uint8_t> out) {
        return reader.read(offset, out);
      },
      accept_fmt);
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
  if (!sentarill::wav_block_align_fits(layout_.fmt)) return false;
  spec_.channels = layout_.fmt.channels;
  spec_.sample_rate = layout_.fmt.sample_rate;
  spec_.bits_per_sample = layout_.fmt.bits_per_sample;
  return true;
}

std::expected<void, WavError> WavReader::read_i16_samples(std::uint64_t first,
                                                          std::span<std::int16_t> out) const {
  // The walk found the data chunk inside the file.
  const std::uint64_t in_chunk = layout_.data_size / 2;
  if (first > in_chunk || out.size() > in_chunk - first) return std::unexpected(WavError::kRead);
  // Little-endian in the file and in memory.
  static_assert(std::endian::native == std::endian::little);
  if (!read_at(file_.get(),
               std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size_bytes()),
               layout_.data_offset + first * 2)) {
    return std::unexpected(WavError::kRead);
  }
  return {};
}

}  // namespace quorlen::whisper

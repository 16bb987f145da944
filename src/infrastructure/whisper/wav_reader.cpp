#include "infrastructure/whisper/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "infrastructure/whisper/file_io.h"

namespace quorlen::whisper {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The fields read from a fmt chunk: 16 bytes, 40 for the extensible form.
constexpr std::size_t kFmtRead = 40;

std::uint16_t u16_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::expected<WavReader, WavError> WavReader::open(const std::filesystem::path& path) {
  auto file = audio::open_for_reading(path);
  if (!file) return std::unexpected(WavError::kOpen);
  WavReader reader(std::move(*file));
  if (!reader.read_header()) return std::unexpected(WavError::kHeader);
  return reader;
}

bool WavReader::read_exact(void* out, std::size_t size) {
  auto* dest = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    if (buffered_begin_ == buffered_end_) {
      auto got = read_some(file_.get(), buffer_);
      if (!got || *got == 0) return false;
      buffered_begin_ = 0;
      buffered_end_ = *got;
    }
    std::size_t n = std::min(size, buffered_end_ - buffered_begin_);
    std::memcpy(dest, buffer_.data() + buffered_begin_, n);
    buffered_begin_ += n;
    dest += n;
    size -= n;
  }
  return true;
}

bool WavReader::skip(std::uint64_t size) {
  std::uint8_t scratch[512];
  while (size > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof scratch));
    if (!read_exact(scratch, n)) return false;
    size -= n;
  }
  return true;
}

bool WavReader::read_header() {
  std::uint8_t riff[12];
  if (!read_exact(riff, sizeof riff)) return false;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;
  bool have_fmt = false;
  for (;;) {
    std::uint8_t head[8];
    if (!read_exact(head, sizeof head)) return false;
    const std::uint32_t size = u32_at(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return false;
      data_bytes_ = size;
      return true;
    }
    // Chunks are padded to an even length.
    const std::uint64_t padded = static_cast<std::uint64_t>(size) + (size & 1u);
    if (std::memcmp(head, "fmt ", 4) != 0 || have_fmt) {
      if (!skip(padded)) return false;
      continue;
    }
    if (size < 16) return false;
    std::uint8_t fmt[kFmtRead] = {};
    const std::size_t read = std::min<std::size_t>(size, kFmtRead);
    if (!read_exact(fmt, read) || !skip(padded - read)) return false;
    std::uint16_t tag = u16_at(fmt);
    if (tag == kFormatExtensible) {
      // The sub-format's first two bytes are the format tag it stands for.
      if (size < 40) return false;
      tag = u16_at(fmt + 24);
    }
    if (tag == kFormatPcm) {
      spec_.sample_format = WavSampleFormat::kInt;
    } else if (tag == kFormatFloat) {
      spec_.sample_format = WavSampleFormat::kFloat;
    } else {
      return false;
    }
    spec_.channels = u16_at(fmt + 2);
    spec_.sample_rate = u32_at(fmt + 4);
    spec_.bits_per_sample = u16_at(fmt + 14);
    have_fmt = true;
  }
}

std::expected<std::vector<std::int16_t>, WavError> WavReader::read_i16_samples() {
  // A data chunk longer than what is left of the file fails before anything
  // that large is allocated.
  struct stat info {};
  const off_t position = ::lseek(file_.get(), 0, SEEK_CUR);
  if (::fstat(file_.get(), &info) != 0 || position < 0) return std::unexpected(WavError::kRead);
  const std::uint64_t left =
      static_cast<std::uint64_t>(info.st_size - position) + (buffered_end_ - buffered_begin_);
  if (info.st_size < position || left < data_bytes_) return std::unexpected(WavError::kRead);

  // Little-endian in the file and in memory.
  static_assert(std::endian::native == std::endian::little);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(data_bytes_ / 2));
  if (!read_exact(samples.data(), samples.size() * sizeof(std::int16_t))) {
    return std::unexpected(WavError::kRead);
  }
  return samples;
}

}  // namespace quorlen::whisper

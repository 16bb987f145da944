/*
 * Opens a WAV file, settles where its format and data lie, and reads 16-bit samples by index.
 * open() reports header trouble of every sort as kHeader; read_header() checks a given layout
 * against the file's size or has the file walked, then derives spec_ from layout_.
 * read_i16_samples() relies on that layout and uses positioned reads, so calls can come in any
 * order.
 */
#include "infrastructure/whisper/wav_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <span>

#include "infrastructure/audio/wav_walk.h"

namespace quorlen::whisper {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Exactly out.size() bytes at offset; false on an error or an early end.
bool read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may deliver fewer bytes than asked, so each round continues after those already read.
    const ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early; without this exit the loop would never finish.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::expected<WavReader, WavError> WavReader::open(const WavSource& source) {
  auto file = audio::open_for_reading(source.path);
  if (!file) return std::unexpected(WavError::kOpen);
  WavReader reader(std::move(*file));
  if (!reader.read_header(source.layout)) return std::unexpected(WavError::kHeader);
  return reader;
}

bool WavReader::read_header(const std::optional<WavLayout>& walked) {
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0 || info.st_size < 0) return false;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  // Each offset is compared with the file size before it is subtracted, so nothing wraps, as
  // offset plus size could. In a 50-byte file, data at 44 may have 6 bytes but not 7.
  if (walked) {
    // Reads stay inside the file, as they do after a walk of it.
    if (walked->fmt_size < 16 || walked->fmt_offset > file_size ||
        walked->fmt_size > file_size - walked->fmt_offset || walked->data_offset > file_size ||
        walked->data_size > file_size - walked->data_offset) {
      return false;
    }
    layout_ = *walked;
  } else {
    auto layout = audio::walk_wav_file(file_.get(), file_size);
    if (!layout) return false;
    layout_ = *layout;
  }
  // The extensible form stands for the tag its sub-format names.
  const std::uint16_t tag =
      layout_.fmt.format_tag == kFormatExtensible ? layout_.fmt.sub_format : layout_.fmt.format_tag;
  if (tag == kFormatPcm) {
    spec_.sample_format = WavSampleFormat::kInt;
  } else if (tag == kFormatFloat) {
    spec_.sample_format = WavSampleFormat::kFloat;
  } else {
    return false;
  }
  // Samples are read back to back, so padding within a frame would be taken for samples; 16-bit
  // mono needs a block align of 2.
  if (!sentarill::wav_block_align_fits(layout_.fmt)) return false;
  spec_.channels = layout_.fmt.channels;
  spec_.sample_rate = layout_.fmt.sample_rate;
  spec_.bits_per_sample = layout_.fmt.bits_per_sample;
  return true;
}

// Does not consult spec_: the caller must first check that the samples are 16-bit integers, or
// other data is reinterpreted as such.
std::expected<void, WavError> WavReader::read_i16_samples(std::uint64_t first,
                                                          std::span<std::int16_t> out) const {
  // The walk found the data chunk inside the file.
  const std::uint64_t in_chunk = layout_.data_size / 2;
  // Testing first before subtracting avoids a wrap. Seven data bytes hold three samples: an empty
  // read at index 3 succeeds, one at 4 fails.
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

#include "infrastructure/audio/wav_walk.h"

#include <unistd.h>

#include <cerrno>

#include "infrastructure/audio/wav.h"

namespace quorlen::audio {
namespace {

// The next offset from offset on that may hold data: the end of a hole there, the file's
// end when only a hole follows, offset itself otherwise (or when the file system cannot say).
std::uint64_t hole_end(int fd, std::uint64_t offset, std::uint64_t file_size) {
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? file_size : offset;
  return static_cast<std::uint64_t>(data);
}

}  // namespace

sentarill::WavZerosEnd file_holes(int fd, std::uint64_t file_size) {
  return [fd, file_size](std::uint64_t offset) { return hole_end(fd, offset, file_size); };
}

std::expected<sentarill::WavLayout, sentarill::WavWalkError> walk_wav_file(
    int fd, std::uint64_t file_size,
    const std::function<bool(const sentarill::WavFmtFields&)>& accept_fmt) {
  return sentarill::walk_wav_chunks(
      file_size,
      [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
        return read_at(fd, out.data(), out.size(), offset).has_value();
      },
      accept_fmt, file_holes(fd, file_size));
}

}  // namespace quorlen::audio

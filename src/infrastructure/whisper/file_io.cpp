#include "infrastructure/whisper/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "infrastructure/audio/audio_file.h"

namespace quorlen::whisper {

std::optional<struct stat> stat_following(const std::filesystem::path& path) {
  // A path holding NUL would name a shorter one to the system.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::optional<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = audio::open_for_reading(path);
  if (!file) return std::nullopt;
  std::string out;
  std::uint8_t buffer[8192];
  for (;;) {
    auto got = read_some(file->get(), buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

}  // namespace quorlen::whisper

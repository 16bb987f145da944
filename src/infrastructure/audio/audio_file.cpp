#include "infrastructure/audio/audio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorlen::audio {

UniqueFd::~UniqueFd() { close(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool UniqueFd::close() {
  if (fd_ < 0) return true;
  int fd = release();
  // Linux releases the descriptor even when close reports EINTR; never retry.
  return ::close(fd) == 0;
}

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(filesystem_error());
  return UniqueFd(fd);
}

Result<UniqueFd> create_new_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(filesystem_error());
  return UniqueFd(fd);
}

Result<void> write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(filesystem_error());
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> sync_and_close(UniqueFd& fd) {
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    fd.close();
    return fail(filesystem_error());
  }
  if (!fd.close()) return fail(filesystem_error());
  return {};
}

}  // namespace quorlen::audio

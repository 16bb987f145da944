/*
 * Gives file descriptors a single owner and turns failed POSIX calls into error results. A writer
 * creates the file, writes through the raw descriptor and then calls sync_and_close, after which
 * the handle is empty whether or not that worked.
 */
#include "infrastructure/audio/audio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/storage_space.h"

namespace quorlen::audio {

UniqueFd::~UniqueFd() { close(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and leave the object empty.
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
  if (const int injected = storage_fault(StorageCall::kCreate, path); injected != 0) {
    return fail(filesystem_error(injected));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(filesystem_error(errno));
  return UniqueFd(fd);
}

Result<void> write_all(int fd, const void* data, size_t size) {
  if (const int error = write_fully(fd, data, size); error != 0) {
    return fail(filesystem_error(error));
  }
  return {};
}

Result<void> sync_and_close(UniqueFd& fd) {
  if (const int error = flush_file(fd.get()); error != 0) {
    // The flush error is already saved, so this close only frees the descriptor and its own result
    // is dropped.
    fd.close();
    return fail(filesystem_error(error));
  }
  // A close can report a deferred write error, such as no room left.
  const int closed = ::close(fd.release());
  if (closed != 0) return fail(filesystem_error(errno));
  return {};
}

}  // namespace quorlen::audio

#pragma once

#include <cstddef>
#include <filesystem>

#include "common/app_error.h"

namespace quorlen::audio {

// An owned file descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release();
  // Closes now and reports whether the close succeeded.
  bool close();

 private:
  int fd_ = -1;
};

// Opens an existing file for reading; "filesystem_operation_failed" otherwise.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// Creates path as a new write-only file with mode 0666 before the umask; fails with
// "filesystem_operation_failed" when anything already exists there.
Result<UniqueFd> create_new_file(const std::filesystem::path& path);

// Writes all of data, retrying interrupted and short writes.
Result<void> write_all(int fd, const void* data, size_t size);

// Full synchronisation to stable storage, then close.
Result<void> sync_and_close(UniqueFd& fd);

}  // namespace quorlen::audio

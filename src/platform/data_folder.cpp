#include "platform/data_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_helpers.h"

namespace quorlen::platform {

namespace {
constexpr const char* kLockFile = "quorlen.lock";

// Closes a descriptor when it goes, unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};
}  // namespace

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataFolderLock> claim_data_folder(const std::filesystem::path& folder) {
  if (auto made = ensure_private_dir(folder); !made) return fail(made.error());
  // The checks and changes go through one descriptor of the folder, so a folder swapped
  // in meanwhile is not the one changed.
  FdGuard dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(filesystem_error());
  struct stat info {};
  if (::fstat(dir.fd, &info) != 0) return fail(filesystem_error());
  if (info.st_uid != ::geteuid()) {
    return fail(make_error(kDataFolderNotOwned, "error.generic", false));
  }
  FdGuard lock{::openat(dir.fd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return fail(filesystem_error(errno));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(make_error(kDataFolderInUse, "error.generic", false));
    return fail(filesystem_error());
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(dir.fd, 0700) != 0) return fail(filesystem_error());
  return DataFolderLock(lock.release());
}

}  // namespace quorlen::platform

/*
 * Writes and flushes descriptors through signal interruptions, and tells whether a file system is
 * short of bytes or file entries. Both writers first ask storage_fault_fd, once per call and not
 * per chunk, and return a non-zero answer as the errno without touching the file. The byte check
 * goes through the replaceable free_storage_bytes, while the entry check reads statvfs directly.
 */
#include "common/storage_space.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace quorlen {
namespace fs = std::filesystem;

// Weak: the test library's fault seam defines them too, and its definitions
// win where it is linked in.
[[gnu::weak]] int storage_fault(StorageCall, const fs::path&) { return 0; }
[[gnu::weak]] int storage_fault_fd(StorageCall, int) { return 0; }
[[gnu::weak]] std::optional<std::uint64_t> free_storage_bytes(const fs::path& folder) {
  return measured_free_bytes(folder);
}

int write_fully(int fd, const void* data, std::size_t size) {
  if (const int injected = storage_fault_fd(StorageCall::kWrite, fd); injected != 0) {
    return injected;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write the loop goes on from the first byte not taken: 4 of 10 written leaves
    // 6, from offset 4.
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int flush_file(int fd) {
  if (const int injected = storage_fault_fd(StorageCall::kFlush, fd); injected != 0) {
    return injected;
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

std::optional<std::uint64_t> measured_free_bytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool has_no_room(const fs::path& folder) {
  const auto free = free_storage_bytes(folder);
  // Room that cannot be read does not count as full. With 4096-byte units, 255 free give 1,044,480
  // bytes and true; 256 give exactly the limit and false.
  return free && *free < kNoRoomBytes;
}

bool has_no_free_entries(const fs::path& folder) {
  fs::path probe = folder.empty() ? fs::path(".") : folder;
  struct statvfs info {};
  // Climbs until a folder answers: for /a/b/c with only /a present it tries /a/b, then /a. The
  // root has no relative part, which ends the walk.
  while (::statvfs(probe.c_str(), &info) != 0) {
    if (!probe.has_relative_path()) return false;
    probe = probe.parent_path();
  }
  // Some file systems count no entries at all (f_files 0): they never run out.
  return info.f_files > 0 && info.f_favail == 0;
}

}  // namespace quorlen

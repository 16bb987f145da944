#include "common/storage_space.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace quorlen {
namespace fs = std::filesystem;
namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Read without the mutex on every write; the hooks themselves only under it.
std::atomic<bool>& fault_installed() {
  static std::atomic<bool> installed{false};
  return installed;
}

StorageFaultHook& fault_hook() {
  static StorageFaultHook hook;
  return hook;
}

FreeSpaceHook& free_space_hook() {
  static FreeSpaceHook hook;
  return hook;
}

}  // namespace

int storage_fault(StorageCall call, const fs::path& path) {
  if (!fault_installed().load(std::memory_order_acquire)) return 0;
  StorageFaultHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = fault_hook();
  }
  return hook ? hook(call, path) : 0;
}

int storage_fault_fd(StorageCall call, int fd) {
  if (!fault_installed().load(std::memory_order_acquire)) return 0;
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return storage_fault(call, ec ? fs::path() : path);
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

std::optional<std::uint64_t> free_storage_bytes(const fs::path& folder) {
  FreeSpaceHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = free_space_hook();
  }
  if (hook) return hook(folder);
  struct statvfs info {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool has_no_room(const fs::path& folder) {
  const auto free = free_storage_bytes(folder);
  return free && *free < kNoRoomBytes;
}

ScopedStorageFault::ScopedStorageFault(StorageFaultHook hook) {
  std::lock_guard lock(hook_mutex());
  fault_hook() = std::move(hook);
  fault_installed().store(true, std::memory_order_release);
}

ScopedStorageFault::~ScopedStorageFault() {
  std::lock_guard lock(hook_mutex());
  fault_installed().store(false, std::memory_order_release);
  fault_hook() = nullptr;
}

ScopedFreeSpaceHook::ScopedFreeSpaceHook(FreeSpaceHook hook) {
  std::lock_guard lock(hook_mutex());
  free_space_hook() = std::move(hook);
}

ScopedFreeSpaceHook::~ScopedFreeSpaceHook() {
  std::lock_guard lock(hook_mutex());
  free_space_hook() = nullptr;
}

}  // namespace quorlen

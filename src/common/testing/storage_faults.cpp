/*
 * Lets a test decide what the storage calls answer, and offers a small real file system to fill
 * up. The scoped objects put a hook into process-wide state and clear it when they go; the
 * replaced functions copy the hook out under one mutex and call the copy. An atomic flag lets
 * writes skip the mutex while no fault is installed. Clearing does not bring back an earlier hook,
 * so scopes of the same kind must not be nested.
 */
#include "common/testing/storage_faults.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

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

// These replace the program's weak definitions in every test executable.
int storage_fault(StorageCall call, const fs::path& path) {
  if (!fault_installed().load(std::memory_order_acquire)) return 0;
  StorageFaultHook hook;
  {
    // The copy is called after the lock is released, so a hook may itself reach these functions
    // without deadlock. It may also still be running on another thread when its scope ends.
    std::lock_guard lock(hook_mutex());
    hook = fault_hook();
  }
  return hook ? hook(call, path) : 0;
}

int storage_fault_fd(StorageCall call, int fd) {
  // Checked here as well as in storage_fault, to save the /proc lookup on each write when no hook
  // is set.
  if (!fault_installed().load(std::memory_order_acquire)) return 0;
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // A descriptor whose link cannot be read reaches the hook with an empty path.
  return storage_fault(call, ec ? fs::path() : path);
}

std::optional<std::uint64_t> free_storage_bytes(const fs::path& folder) {
  FreeSpaceHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = free_space_hook();
  }
  return hook ? hook(folder) : measured_free_bytes(folder);
}

ScopedStorageFault::ScopedStorageFault(StorageFaultHook hook) {
  std::lock_guard lock(hook_mutex());
  fault_hook() = std::move(hook);
  // Set after the hook is in place; the release store pairs with the acquire load in
  // storage_fault.
  fault_installed().store(true, std::memory_order_release);
}

ScopedStorageFault::~ScopedStorageFault() {
  std::lock_guard lock(hook_mutex());
  // A caller that saw the flag just before this finds either the old hook or an empty one, and
  // empty answers 0.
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

namespace quorlen::testing {

SmallTmpfs::SmallTmpfs(const std::string& options) {
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("this process may not mount a tmpfs (") + std::strerror(errno) + ")";
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // Runs before dir_ is destroyed, so the folder is no longer a mount point when TempDir removes
  // it. MNT_DETACH lets the unmount succeed even while files in it are open.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallTmpfs::fill_bytes() const {
  const fs::path filler = path() / "filler";
  ::mkdir(filler.c_str(), 0700);
  const int fd = ::open((filler / "bytes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const char block[4096] = {};
  while (::write(fd, block, sizeof block) > 0) {
  }
  // Whole blocks stop fitting first; single bytes then use up what is left.
  while (::write(fd, block, 1) > 0) {
  }
  ::close(fd);
}

void SmallTmpfs::fill_entries() const {
  const fs::path filler = path() / "filler";
  ::mkdir(filler.c_str(), 0700);
  for (int n = 0;; ++n) {
    const int entry =
        ::open((filler / std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The first failed creation means the entries have run out, and is the only way out of the
    // loop. The folder "filler" takes an entry itself.
    if (entry < 0) break;
    ::close(entry);
  }
}

}  // namespace quorlen::testing

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

// The low-level writes every writer of the program's files shares, the room
// left on a file system, and their test seams.
namespace quorlen {

// Writes all of size bytes to fd, retrying interrupted and short writes: 0, or
// the errno of the write that failed.
int write_fully(int fd, const void* data, std::size_t size);

// fsync(fd), retried when a signal interrupts it: 0 or its errno.
int flush_file(int fd);

// Bytes an unprivileged writer may still take on the file system of folder;
// none when that cannot be read.
std::optional<std::uint64_t> free_storage_bytes(const std::filesystem::path& folder);

// Below this much free room a tool that failed writing into a folder is taken
// to have met a full disk: the part it wrote is still there, so the room left
// at its failure is about none.
inline constexpr std::uint64_t kNoRoomBytes = 1024 * 1024;

// Whether folder's file system has less than kNoRoomBytes left.
bool has_no_room(const std::filesystem::path& folder);

// The calls the seam below can fail: creating a file or folder, writing data
// (a copy included), flushing, renaming, and a step of the store.
enum class StorageCall { kCreate, kWrite, kFlush, kRename, kStoreStep };

// Called before the call with the path it acts on (for a descriptor, the file
// it names; for a rename its target). A non-zero answer fails the call with
// that errno instead of making it.
using StorageFaultHook = std::function<int(StorageCall call, const std::filesystem::path& path)>;

// Installs a hook for the object's lifetime; one at a time. Only tests do.
class ScopedStorageFault {
 public:
  explicit ScopedStorageFault(StorageFaultHook hook);
  ~ScopedStorageFault();
  ScopedStorageFault(const ScopedStorageFault&) = delete;
  ScopedStorageFault& operator=(const ScopedStorageFault&) = delete;
};

// What the installed hook answers for the call (0 without a hook). The writers
// call it just before the call they make.
int storage_fault(StorageCall call, const std::filesystem::path& path);
int storage_fault_fd(StorageCall call, int fd);

// Answers what free_storage_bytes reads, for the object's lifetime; one at a
// time. Only tests install one.
using FreeSpaceHook =
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
class ScopedFreeSpaceHook {
 public:
  explicit ScopedFreeSpaceHook(FreeSpaceHook hook);
  ~ScopedFreeSpaceHook();
  ScopedFreeSpaceHook(const ScopedFreeSpaceHook&) = delete;
  ScopedFreeSpaceHook& operator=(const ScopedFreeSpaceHook&) = delete;
};

}  // namespace quorlen

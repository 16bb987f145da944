#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/storage_space.h"
#include "common/testing/temp_dir.h"

// The fault seams of the program's writers. They live in the test library
// alone: its definitions of storage_fault, storage_fault_fd and
// free_storage_bytes replace the program's, which answer 0 and the measured
// room.
namespace quorlen {

// Called before the call with the path it acts on (for a descriptor, the file
// it names; for a rename its target). A non-zero answer fails the call with
// that errno instead of making it.
using StorageFaultHook = std::function<int(StorageCall call, const std::filesystem::path& path)>;

// Installs a hook for the object's lifetime; one at a time.
class ScopedStorageFault {
 public:
  explicit ScopedStorageFault(StorageFaultHook hook);
  ~ScopedStorageFault();
  ScopedStorageFault(const ScopedStorageFault&) = delete;
  ScopedStorageFault& operator=(const ScopedStorageFault&) = delete;
};

// Answers what free_storage_bytes reads, for the object's lifetime; one at a
// time.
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

namespace quorlen::testing {

// A storage fault that fails every call on a path inside folder (every
// creation, write, flush, rename and store step there) with error, as a file
// system with no room would; calls elsewhere go ahead.
inline StorageFaultHook full_under(const std::filesystem::path& folder, int error = ENOSPC) {
  const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/";
  return [prefix, error](StorageCall, const std::filesystem::path& path) {
    const std::string text = std::filesystem::weakly_canonical(path).string();
    return text.starts_with(prefix) ? error : 0;
  };
}

// A real file system with little room: a tmpfs mounted with options (such as
// "size=64k" or "nr_inodes=8") on a fresh folder for the object's lifetime.
// Where this process may not mount one, mounted() is false and why() says so.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& options);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Take every free byte, or every free file entry, in the folder "filler".
  void fill_bytes() const;
  void fill_entries() const;

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace quorlen::testing

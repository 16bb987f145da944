#pragma once

#include <filesystem>
#include <utility>

#include "common/app_error.h"

namespace quorlen::platform {

// The error code of a data folder that another running program holds.
inline constexpr const char* kDataFolderInUse = "data_folder_in_use";
// The error code of a data folder that belongs to another user.
inline constexpr const char* kDataFolderNotOwned = "data_folder_not_owned";

// The exclusive lock on a data folder, held until the object goes (or the process ends).
class DataFolderLock {
 public:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  ~DataFolderLock();

 private:
  int fd_;  // the lock file, flock()ed
};

// Makes folder this program's before anything else reads or writes in it: creates it with
// mode 0700 when missing, refuses one that is not a folder or not owned by this user
// (kDataFolderNotOwned), takes group and other access away from one of ours, and takes an
// exclusive lock on its file "quorlen.lock". Fails with kDataFolderInUse, having changed
// nothing, while another program (or another lock object) holds that lock.
Result<DataFolderLock> claim_data_folder(const std::filesystem::path& folder);

}  // namespace quorlen::platform

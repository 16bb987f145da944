#pragma once

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/storage_space.h"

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

}  // namespace quorlen::testing

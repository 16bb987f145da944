#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/hashing.h"
#include "infrastructure/whisper/stt_catalog.h"
#include "infrastructure/whisper/stt_models.h"

namespace quorlen::whisper::testing {

// The built-in catalogue with each entry's size and digest those of contents
// (ids, file names and addresses unchanged).
inline SttCatalog catalog_for(const std::array<std::string, 3>& contents) {
  SttCatalog catalog = default_stt_catalog();
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    catalog[i].size_bytes = contents[i].size();
    catalog[i].sha256 = sha256_hex(contents[i]);
  }
  return catalog;
}

inline std::filesystem::path model_path(const std::filesystem::path& data_root,
                                        const SttModel& model) {
  return stt_models_dir(data_root) / model.file_name;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of size bytes that occupies no space: the real catalogue's sizes
// without writing hundreds of megabytes.
inline void write_sparse(const std::filesystem::path& path, std::uint64_t size) {
  write_bytes(path, "");
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate");
}

}  // namespace quorlen::whisper::testing

#pragma once

#include <filesystem>

#include "common/app_error.h"

// Hidden temporary files that exports write in folders the user chose. Each
// is recorded in the data folder (one small file in temp/exports) before it is
// created and until its export ends, so that a start after a crash can remove
// what a killed export left in the user's folder.
namespace quorlen {

// The record of one export's temporary file; the record goes with the object.
// The temporary itself is the export's to create, move and remove.
class ExportTemporary {
 public:
  // Records temporary (a ".quorlen-" name in an existing folder, not created
  // yet) with the identity of its folder, through write_file_atomic.
  static Result<ExportTemporary> record(const std::filesystem::path& data_root,
                                        std::filesystem::path temporary);

  ExportTemporary(ExportTemporary&& other) noexcept;
  ExportTemporary& operator=(ExportTemporary&&) = delete;
  ~ExportTemporary();

  const std::filesystem::path& path() const { return temporary_; }

 private:
  ExportTemporary(std::filesystem::path record_file, std::filesystem::path temporary);

  std::filesystem::path record_file_;  // empty once moved from
  std::filesystem::path temporary_;
};

// For every record in data_root's temp/exports: removes its temporary when that
// is still a regular file with a ".quorlen-" name in the very folder recorded
// (same device and inode); then removes every file of temp/exports. Failures
// are ignored: what cannot be removed now is tried again at the next start.
void sweep_export_temporaries(const std::filesystem::path& data_root);

}  // namespace quorlen

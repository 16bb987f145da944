#pragma once

#include <cstdint>
#include <filesystem>

#include "common/app_error.h"

// Hidden temporary files that exports write in folders the user chose. Each
// is recorded in the data folder (one small file in temp/exports) before it is
// created and until its export ends, so that a start after a crash can remove
// what a killed export left in the user's folder, and can finish or undo a
// replace that was cut short.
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

  // Called before a replace's first rename, once the temporary is complete:
  // adds to the record that the file at target (in the temporary's folder)
  // goes to backup there while the temporary, whose identity is recorded,
  // takes its name. A failure leaves the earlier record in place.
  Result<void> record_replace(const std::filesystem::path& backup,
                              const std::filesystem::path& target);

 private:
  ExportTemporary(std::filesystem::path record_file, std::filesystem::path temporary,
                  std::uint64_t device, std::uint64_t inode);

  std::filesystem::path record_file_;  // empty once moved from
  std::filesystem::path temporary_;
  std::uint64_t device_ = 0;  // of the temporary's folder
  std::uint64_t inode_ = 0;
};

// For every record in data_root's temp/exports, in the very folder recorded
// (same device and inode): a replace cut short between its two renames (the
// backup there, the target name free) gets the old file back under its name;
// one cut short after them (the recorded file at the target) loses its backup;
// then the temporary is removed while it is still a regular ".quorlen-" file.
// A record is removed once it is settled, or when its folder is another one
// of the same file system or the record is not one of ours; a record whose
// folder cannot be reached (missing, unreadable, another file system there,
// as when a drive is not mounted) or whose files cannot be dealt with stays
// for the next start. A file the user had is never removed: a backup is
// removed only when the recorded file holds its name.
void sweep_export_temporaries(const std::filesystem::path& data_root);

}  // namespace quorlen

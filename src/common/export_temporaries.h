#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  // Records temporary (not created yet) with the identity of its folder and,
  // when the folder lies inside data_root, its place there (links resolved),
  // through write_file_atomic. temporary is an absolute path in an existing
  // folder named ".quorlen-<uuid>.tmp", or that, "." and an audio format's
  // name; field "export_path" for anything else.
  static Result<ExportTemporary> record(const std::filesystem::path& data_root,
                                        std::filesystem::path temporary);

  ExportTemporary(ExportTemporary&& other) noexcept;
  ExportTemporary& operator=(ExportTemporary&&) = delete;
  ~ExportTemporary();

  const std::filesystem::path& path() const { return temporary_; }

  // Called before a replace's first rename, once the temporary is complete:
  // adds to the record that the file at target goes to backup while the
  // temporary, whose identity is recorded, takes its name. Both are in the
  // temporary's folder, backup has replace_file_with_backup's form and target
  // an export format's extension in any case and no ".quorlen-" name; field
  // "export_path" otherwise. A failure leaves the earlier record in place.
  Result<void> record_replace(const std::filesystem::path& backup,
                              const std::filesystem::path& target);

 private:
  ExportTemporary(std::filesystem::path record_file, std::filesystem::path temporary,
                  std::uint64_t device, std::uint64_t inode, std::optional<std::string> place);

  std::filesystem::path record_file_;  // empty once moved from
  std::filesystem::path temporary_;
  std::uint64_t device_ = 0;  // of the temporary's folder
  std::uint64_t inode_ = 0;
  std::optional<std::string> place_;  // as the record holds it
};

// For every record in data_root's temp/exports, where its own names (the
// temporary, the backup) are: for a folder inside a data folder only at its
// place in data_root (for a record that names no place, as the previous
// release wrote them, the part of its folder, links resolved, after the data
// folder's name, when under "projects"), never at the recorded path; for a
// folder of the user's at the recorded path, in the very folder recorded
// (same device and inode) or whichever folder stands there now and holds
// those names; a folder that is gone is looked for by those names in
// data_root's projects. There a replace cut short between its two renames (the
// backup there, the target name free) gets the old file back under its name;
// one whose name another file took meanwhile gets it back beside that file,
// under the first free "Keep both" name or, where none is free or fits, an
// "(earlier ...)" name (earlier_file_name), said on standard error before the
// rename with both names; one cut
// short after them (the recorded file at the target) loses its backup; then
// the temporary is removed while it is still a regular ".quorlen-" file.
// A record is removed once it is settled, or, without a backup, when its
// folder is another one of the same file system without its temporary. A record that record() and
// record_replace() cannot have written (other members, names or forms) acts on no file: it is
// removed and named on standard error. A record whose folder cannot be reached (missing,
// unreadable, another file system there without its names, as when a drive is not mounted), whose
// backup is not in the folder now at its path, or whose files cannot be dealt with stays for the
// next start, and every start names on standard error what it keeps hidden there. A file the user
// had is never removed: a backup is removed only when the recorded file holds its name.
void sweep_export_temporaries(const std::filesystem::path& data_root);

// Where the temporaries that data_root's export records name are, found as
// sweep_export_temporaries finds them (whether a file is there or not); a
// record that cannot be read, or whose folder cannot be reached, names none.
std::vector<std::filesystem::path> recorded_export_temporaries(
    const std::filesystem::path& data_root);

}  // namespace quorlen

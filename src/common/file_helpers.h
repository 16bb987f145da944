#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace quorlen {

// Replaces the file at target with bytes through a temporary sibling named
// with replace_path_extension(target, "<uuid>.tmp") and one rename, so a
// reader sees the old whole file or the new one. Missing parent folders are
// created. The file is flushed to the disk before the rename and its folder
// after it. A target without a parent (the empty path, the root) fails with
// the validation error of field "path"; anything else that fails is
// "filesystem_operation_failed", and the target is untouched.
Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::span<const std::uint8_t> bytes);
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_"; otherwise the
// validation error of field "identifier".
Result<void> validate_identifier(std::string_view identifier);

// The path with the extension of its last component replaced by extension
// ("a.wav" -> "a.<extension>"); a last component without one ("a", ".hidden")
// gets "." and extension appended. An empty extension removes the old one. A
// path whose last component is not a name (empty, ".", "..") is returned as is.
std::filesystem::path replace_path_extension(const std::filesystem::path& path,
                                             std::string extension);

// Creates folder with mode 0700 when it is missing (its missing ancestors get
// the usual 0777 before the process's mask); an existing folder is left as it
// is. Fails with "filesystem_operation_failed" when it cannot be created or is
// not a folder.
Result<void> ensure_private_dir(const std::filesystem::path& folder);

// True when the metadata of path, links followed, can be read; any error
// counts as absent.
bool path_exists(const std::filesystem::path& path);

// Flushes folder's entries, so a rename in it outlasts a power loss. False
// when it cannot; a file system that cannot sync a folder (EINVAL) has
// nothing to flush.
bool sync_folder(const std::filesystem::path& folder);

// Creates path as a new file (it must not exist; mode before the process's
// mask), writes bytes and flushes them to stable storage. Any failure is
// "filesystem_operation_failed" and removes the file it created.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode = 0666);

// Moves the file or folder from to the name to without ever replacing an
// entry there: renameat2 with RENAME_NOREPLACE. Where the file system refuses
// the flag, a file takes a hard link then the removal of from, and where links
// are refused too, a new file created exclusively at to, the data copied into
// it and flushed, then the removal of from; a folder takes a new empty folder
// created exclusively at to, then a rename onto it (which only an empty folder
// accepts). Answers false, with nothing moved, when to exists or the new
// folder gained an entry meanwhile (it is left as it is). Other failures are
// "filesystem_operation_failed" and leave from in place.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether name has the form replace_file_with_backup gives the file it
// replaces: ".quorlen-<uuid>.backup", the uuid as new_uuid_v4 makes them.
bool is_replace_backup_name(std::string_view name);

// Puts from in place of the file at to, which must exist: to is first renamed
// to ".quorlen-<uuid>.backup" in its folder ("filesystem_operation_failed" when
// that fails), then from is renamed to to. before_first_rename, when given, is
// called with the backup's path before anything moves; its failure is the
// answer and nothing is moved. If the second rename fails, from is
// removed, the backup goes back to to without replacing anything there, and
// the answer is "export_replace_failed"; a backup that cannot go back keeps
// its name, given in the error's detail "kept". Otherwise the backup is
// removed. A removal that fails is ignored.
Result<void> replace_file_with_backup(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::function<Result<void>(const std::filesystem::path& backup)>& before_first_rename =
        {});

// Test seam over the calls that move a finished file onto its final name
// (those of rename_no_replace, kCreateExclusive being the creation of the
// copy at to, kCreateFolder that of the empty folder at to and
// kRenameOntoFolder the rename onto it; kBackup and kRename the first and the
// second rename of replace_file_with_backup). Only tests install a hook.
enum class FinalRenameCall {
  kRenameNoReplace,
  kLink,
  kCreateExclusive,
  kCreateFolder,
  kRenameOntoFolder,
  kBackup,
  kRename
};
// Called just before the call named; a non-zero answer fails that call with
// that errno instead of making it. The hook may change the file system.
using FinalRenameHook = std::function<int(FinalRenameCall call, const std::filesystem::path& from,
                                          const std::filesystem::path& to)>;

// Installs a hook for the object's lifetime; one at a time.
class ScopedFinalRenameHook {
 public:
  explicit ScopedFinalRenameHook(FinalRenameHook hook);
  ~ScopedFinalRenameHook();
  ScopedFinalRenameHook(const ScopedFinalRenameHook&) = delete;
  ScopedFinalRenameHook& operator=(const ScopedFinalRenameHook&) = delete;
};

using OpenFolder = std::unique_ptr<DIR, int (*)(DIR*)>;

// The folder name inside the folder parent refers to (AT_FDCWD for a path),
// opened without following a link: a link or anything not a folder is null.
OpenFolder open_folder_at(int parent, const char* name);

// The names in an open folder but "." and ".."; a listing cut short by an
// error answers those read.
std::vector<std::string> folder_names(DIR* dir);

}  // namespace quorlen

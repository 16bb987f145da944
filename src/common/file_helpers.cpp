#include "common/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "common/storage_space.h"
#include "common/uuid.h"

namespace quorlen {

namespace fs = std::filesystem;

namespace {

// 0, or the errno of the step that failed.
int write_and_sync(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (const int injected = storage_fault(StorageCall::kCreate, path); injected != 0) {
    return injected;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = write_fully(fd, bytes.data(), bytes.size());
  if (error == 0) error = flush_file(fd);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// rename(2) through the storage seam: 0 or errno.
int plain_rename(const fs::path& from, const fs::path& to) {
  if (const int injected = storage_fault(StorageCall::kRename, to); injected != 0) {
    return injected;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

FinalRenameHook& installed_hook() {
  static FinalRenameHook hook;
  return hook;
}

// Runs the installed hook before call; true when the call may go ahead,
// false with errno set to what the hook answered.
bool before_final_rename(FinalRenameCall call, const fs::path& from, const fs::path& to) {
  FinalRenameHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = installed_hook();
  }
  if (!hook) return true;
  const int injected = hook(call, from, to);
  if (injected == 0) return true;
  errno = injected;
  return false;
}

// Each final call: 0 on success, else -1 with errno.
int final_renameat2(const fs::path& from, const fs::path& to) {
  if (!before_final_rename(FinalRenameCall::kRenameNoReplace, from, to)) return -1;
  if (const int injected = storage_fault(StorageCall::kRename, to); injected != 0) {
    errno = injected;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

int final_link(const fs::path& from, const fs::path& to) {
  if (!before_final_rename(FinalRenameCall::kLink, from, to)) return -1;
  return ::link(from.c_str(), to.c_str());
}

int final_rename(const fs::path& from, const fs::path& to) {
  if (!before_final_rename(FinalRenameCall::kRename, from, to)) return -1;
  const int error = plain_rename(from, to);
  errno = error;
  return error == 0 ? 0 : -1;
}

int final_backup(const fs::path& from, const fs::path& to) {
  if (!before_final_rename(FinalRenameCall::kBackup, from, to)) return -1;
  const int error = plain_rename(from, to);
  errno = error;
  return error == 0 ? 0 : -1;
}

int final_create(const fs::path& from, const fs::path& to, mode_t mode) {
  if (!before_final_rename(FinalRenameCall::kCreateExclusive, from, to)) return -1;
  if (const int injected = storage_fault(StorageCall::kCreate, to); injected != 0) {
    errno = injected;
    return -1;
  }
  return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

// Where neither the flag nor a link is possible: the data goes into a new
// file at to, created exclusively and flushed, then from is removed. 0 when
// moved, EEXIST when to exists, else the errno of the failed step; a target
// this call created is removed again on failure.
int copy_into_new_file(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  struct stat info {};
  int error = ::fstat(in, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
  const int out = error == 0 ? final_create(from, to, info.st_mode & 0777) : -1;
  if (out < 0) {
    if (error == 0) error = errno;
    ::close(in);
    return error;
  }
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    if (const int written = write_fully(out, buffer, static_cast<size_t>(n)); written != 0) {
      error = written;
      break;
    }
  }
  if (error == 0) error = flush_file(out);
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error == 0 && !sync_folder(to.parent_path())) error = EIO;
  if (error != 0) {
    ::unlink(to.c_str());
    return error;
  }
  // The data is safe at to; a name left at from is only a stale copy.
  ::unlink(from.c_str());
  return 0;
}

// Where the flag is refused, a folder moves onto an empty folder made at to
// (rename(2) replaces only an empty one). 0 when moved, EEXIST when to exists
// or gained an entry before the rename, else the errno of the failed step.
// mode is from's own.
int move_onto_new_folder(const fs::path& from, const fs::path& to, mode_t mode) {
  if (!before_final_rename(FinalRenameCall::kCreateFolder, from, to)) return errno;
  if (::mkdir(to.c_str(), mode & 07777) != 0) return errno;
  const int renamed = before_final_rename(FinalRenameCall::kRenameOntoFolder, from, to)
                          ? ::rename(from.c_str(), to.c_str())
                          : -1;
  if (renamed == 0) return 0;
  const int error = errno;
  // Not empty any more: what is in it now is not ours to remove.
  if (error == ENOTEMPTY || error == EEXIST) return EEXIST;
  ::rmdir(to.c_str());
  return error;
}

// The errors by which a file system says it cannot do the operation at all.
bool refused_as_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

}  // namespace

bool sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  if (target.empty() || !target.has_relative_path()) return fail(validation_error("path"));
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(filesystem_error());
  const fs::path temporary = replace_path_extension(target, *uuid + ".tmp");
  // A target that names no file cannot be replaced by one.
  if (temporary == target) return fail(filesystem_error());
  const fs::path folder = temporary.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(filesystem_error(ec.value()));
  }
  int error = write_and_sync(temporary, bytes);
  if (error == 0) error = plain_rename(temporary, target);
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail(filesystem_error(error));
  }
  if (!sync_folder(folder)) return fail(filesystem_error());
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(
      target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> validate_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 64) return fail(validation_error("identifier"));
  for (unsigned char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return fail(validation_error("identifier"));
  }
  return {};
}

fs::path replace_path_extension(const fs::path& path, std::string extension) {
  std::string text = path.native();
  // Trailing separators and "." components do not name the last component.
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.pop_back();
      continue;
    }
    break;
  }
  const size_t name_start = text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1;
  const std::string_view name = std::string_view(text).substr(name_start);
  if (name.empty() || name == "." || name == "..") return path;
  const size_t dot = name.rfind('.');
  // A name whose only dot is its first character has no extension.
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string out = text.substr(0, name_start);
  out += stem;
  if (!extension.empty()) {
    out += '.';
    out += extension;
  }
  return fs::path(std::move(out));
}

bool path_exists(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (const int injected = storage_fault(StorageCall::kCreate, path); injected != 0) {
    return fail(filesystem_error(injected));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(filesystem_error(errno));
  int error = write_fully(fd, bytes.data(), bytes.size());
  if (error == 0) error = flush_file(fd);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return fail(filesystem_error(error));
  }
  return {};
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (final_renameat2(from, to) == 0) return true;
  if (errno == EEXIST) return false;
  if (!refused_as_unsupported(errno)) return fail(filesystem_error(errno));
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return fail(filesystem_error());
  if (S_ISDIR(info.st_mode)) {
    const int moved = move_onto_new_folder(from, to, info.st_mode);
    if (moved == EEXIST) return false;
    if (moved != 0) return fail(filesystem_error(moved));
    return true;
  }
  if (final_link(from, to) == 0) {
    // The file is in place; a name left behind at from is only a second link.
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // File systems without hard links answer EPERM or EOPNOTSUPP.
  if (errno != EPERM && !refused_as_unsupported(errno)) return fail(filesystem_error(errno));
  const int copied = copy_into_new_file(from, to);
  if (copied == EEXIST) return false;
  if (copied != 0) return fail(filesystem_error(copied));
  return true;
}

namespace {
constexpr std::string_view kBackupPrefix = ".quorlen-";
constexpr std::string_view kBackupSuffix = ".backup";
}  // namespace

bool is_replace_backup_name(std::string_view name) {
  return name.size() == kBackupPrefix.size() + 36 + kBackupSuffix.size() &&
         name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix) &&
         is_uuid_v4_text(name.substr(kBackupPrefix.size(), 36));
}

Result<void> replace_file_with_backup(
    const fs::path& from, const fs::path& to,
    const std::function<Result<void>(const fs::path& backup)>& before_first_rename) {
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(filesystem_error());
  const fs::path backup =
      to.parent_path() / (std::string(kBackupPrefix) + *uuid + std::string(kBackupSuffix));
  if (before_first_rename) {
    if (auto noted = before_first_rename(backup); !noted) return noted;
  }
  if (final_backup(to, backup) != 0) return fail(filesystem_error(errno));
  if (final_rename(from, to) != 0) {
    ::unlink(from.c_str());
    AppError error = make_error("export_replace_failed", "error.generic", true);
    // The old file stays under the backup name when it cannot go back without
    // replacing what is at to now.
    auto restored = rename_no_replace(backup, to);
    if (!restored || !*restored) {
      error.safe_details = std::map<std::string, std::string>{{"kept", backup.filename().native()}};
    }
    return fail(std::move(error));
  }
  ::unlink(backup.c_str());
  return {};
}

ScopedFinalRenameHook::ScopedFinalRenameHook(FinalRenameHook hook) {
  std::lock_guard lock(hook_mutex());
  installed_hook() = std::move(hook);
}

ScopedFinalRenameHook::~ScopedFinalRenameHook() {
  std::lock_guard lock(hook_mutex());
  installed_hook() = nullptr;
}

Result<void> ensure_private_dir(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(filesystem_error(ec.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    // Another process may have made it meanwhile.
    if (error != EEXIST || !fs::is_directory(folder, ec)) return fail(filesystem_error(error));
  }
  return {};
}

OpenFolder open_folder_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (fd >= 0 && dir == nullptr) ::close(fd);
  return OpenFolder(dir, &::closedir);
}

std::vector<std::string> folder_names(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace quorlen

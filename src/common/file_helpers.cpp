#include "common/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "common/uuid.h"

namespace quorlen {

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_and_sync(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Makes a rename in folder durable. Filesystems that cannot sync a folder
// (EINVAL) have nothing to flush.
bool sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

}  // namespace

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
    if (ec) return fail(filesystem_error());
  }
  if (!write_and_sync(temporary, bytes) || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail(filesystem_error());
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

Result<void> ensure_private_dir(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(filesystem_error());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Another process may have made it meanwhile.
    if (errno != EEXIST || !fs::is_directory(folder, ec)) return fail(filesystem_error());
  }
  return {};
}

}  // namespace quorlen

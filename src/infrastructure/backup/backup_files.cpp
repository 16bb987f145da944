/*
 * Copies and hashes files block by block, lists folders, and turns names from a manifest or the
 * disk into paths and printable text. Both hashing loops read through read_some into one reused
 * buffer and build a HashedFile only once the end of the file is reached. manifest_text_problem
 * and escaped_text step through text one UTF-8 sequence at a time and share code_point and
 * is_control, so a control character refused by the first is made visible by the second.
 * join_backup_path relies on manifest_text_problem before it splits a path into names.
 */
#include "infrastructure/backup/backup_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/hashing.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/storage_space.h"

namespace quorlen::backup {
namespace fs = std::filesystem;
namespace {

// Owns one descriptor, or none when fd_ is negative, and closes it on whichever return ends the
// scope. Copying is deleted because two owners would close the same number, which might by then
// belong to another open file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false when the close reports an error.
  bool close() {
    int fd = fd_;
    // Cleared before the close, so the destructor does not close the number again even when this
    // close fails.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Retries only a read that a signal interrupted (EINTR). The count returned may be less than size,
// so callers loop until they get 0, the end of the file.
ssize_t read_some(int fd, std::uint8_t* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The code point of the strict UTF-8 sequence of length bytes at text[at].
char32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  if (length == 1) return byte(0);
  // The shift leaves the payload bits of the lead byte, and each later byte adds six. For E2 80 AE
  // (length 3) the mask is 0x0F: 2, then 0x80, then 0x202E. The sequence must already be known to
  // be valid; nothing is checked here.
  char32_t c = byte(0) & (0xFFu >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(k) & 0x3Fu);
  return c;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Marks and separators that reorder the text around them (every Bidi_Control character) or
// break its line.
bool reorders_or_breaks(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

Result<HashedFile> copy_file_hashed(const fs::path& source, const fs::path& target,
                                    std::uint64_t max_bytes) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) return fail(filesystem_error());
  // lstat describes the link itself. With stat the mode would be that of the link's target, and
  // this test would not see a link.
  if (S_ISLNK(info.st_mode)) return fail(validation_error("backup_symlink"));
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(filesystem_error(ec.value()));
  }
  // O_NOFOLLOW: a link put in the source's place after the check is not read through.
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return fail(filesystem_error());
  // A non-zero code is reported as a failed creation before the target is opened, so an existing
  // target is not truncated on this path.
  if (const int injected = storage_fault(StorageCall::kCreate, target); injected != 0) {
    return fail(filesystem_error(injected));
  }
  // Opened only after the source, because O_TRUNC empties an existing target at once; a source
  // that cannot be opened leaves the target's content alone.
  FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return fail(filesystem_error(errno));

  auto buffer = std::make_unique<std::uint8_t[]>(kCopyBlock);
  Sha256 hash;
  std::uint64_t size = 0;
  while (true) {
    ssize_t n = read_some(in.get(), buffer.get(), kCopyBlock);
    if (n < 0) return fail(filesystem_error());
    if (n == 0) break;
    const auto count = static_cast<std::size_t>(n);
    if (const int error = write_fully(out.get(), buffer.get(), count); error != 0) {
      return fail(filesystem_error(error));
    }
    hash.update(std::span<const std::uint8_t>(buffer.get(), count));
    size += count;
    // Counts the bytes really read rather than a size looked up earlier, so a source that grows
    // during the copy is still stopped. The block has been written by then, so the target can
    // exceed max_bytes by up to one block.
    if (size > max_bytes) return fail(validation_error("backup_size"));
  }
  if (const int error = flush_file(out.get()); error != 0) return fail(filesystem_error(error));
  // Closed by hand because the destructor drops the result of close, and an error reported there
  // must not end in a returned digest.
  if (!out.close()) return fail(filesystem_error(errno));
  Sha256Digest digest = hash.finish();
  return HashedFile{size, to_hex(digest)};
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  // Both numbers are compared because an inode number is unique only within its own device.
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Result<HashedFile> hash_file_sha256(const fs::path& path) {
  FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(filesystem_error());
  auto buffer = std::make_unique<std::uint8_t[]>(kCopyBlock);
  Sha256 hash;
  std::uint64_t size = 0;
  while (true) {
    ssize_t n = read_some(in.get(), buffer.get(), kCopyBlock);
    if (n < 0) return fail(filesystem_error());
    if (n == 0) break;
    const auto count = static_cast<std::size_t>(n);
    hash.update(std::span<const std::uint8_t>(buffer.get(), count));
    // Unsigned addition wraps on overflow, which shows as a sum smaller than size; the total is
    // refused rather than returned too small.
    if (size + count < size) return fail(validation_error("backup_size"));
    size += count;
  }
  Sha256Digest digest = hash.finish();
  return HashedFile{size, to_hex(digest)};
}

bool path_starts_with(const fs::path& path, fs::path base) {
  auto names = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& component : p) {
      // A trailing separator yields an empty last component. Dropping it makes "/data/temp/" and
      // "/data/temp" equal as a base.
      if (!component.empty()) out.push_back(component.native());
    }
    return out;
  };
  const auto whole = names(path);
  const auto prefix = names(base);
  if (prefix.size() > whole.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (whole[i] != prefix[i]) return false;
  }
  return true;
}

std::expected<std::vector<DirEntry>, std::error_code> read_dir_owned(fs::path folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Without this reset an old errno value would turn a complete listing into a failure.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Looks the name up relative to the open folder, so renaming that folder meanwhile does no
    // harm. An entry removed since readdir returned it fails the whole listing; no partial list is
    // returned.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    EntryType type = S_ISREG(info.st_mode)   ? EntryType::kFile
                     : S_ISDIR(info.st_mode) ? EntryType::kFolder
                     : S_ISLNK(info.st_mode) ? EntryType::kSymlink
                                             : EntryType::kOther;
    // The name is copied because name points into the dirent, which the next readdir may
    // overwrite.
    entries.push_back({std::string(name), type});
  }
  return entries;
}

NameProblem manifest_text_problem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return NameProblem::kNotUtf8;
    const char32_t c = code_point(text, i, length);
    if (is_control(c)) return NameProblem::kControlCharacter;
    if (c == U'\\') return NameProblem::kBackslash;
    i += length;
  }
  return NameProblem::kNone;
}

std::string escaped_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Room for the longest escape, a backslash, "u" and four digits, plus the final NUL: 7 of 8
  // bytes. Four digits suffice because the highest character escaped this way is U+2069.
  char hex[8];
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += hex;
      // Moves one byte only, so that a valid character right after a bad byte is still recognised.
      ++i;
      continue;
    }
    const char32_t c = code_point(text, i, length);
    if (c == U'\\') {
      out += "\\\\";
    } else if (is_control(c) || reorders_or_breaks(c)) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
      out += hex;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

Result<fs::path> join_backup_path(const fs::path& folder, std::string_view path) {
  // A control character has no place in a name; a NUL would also end the
  // text the system sees, so "a.txt\0x" would name a.txt a second time.
  if (path.empty() || path.front() == '/' || manifest_text_problem(path) != NameProblem::kNone) {
    return fail(validation_error("backup_path"));
  }
  // Plain names only: a manifest then names each file by one text, so that
  // comparing texts finds every entry given twice.
  std::size_t start = 0;
  // The "<=" gives a trailing "/" its empty last name: for "a/" the second round starts at 2, the
  // size, finds "" and refuses it. For "a" start becomes 2, past the size of 1, and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == "." || name == "..") return fail(validation_error("backup_path"));
  }
  return folder / fs::path(std::string(path));
}

// Each byte that starts no valid sequence gets its own U+FFFD, so E2 80 followed by "a" gives two
// marks and then "a". Different paths can therefore give the same text, which suits display but
// not finding the file again.
std::string path_text_lossy(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The longest valid sequence starting here, tried from 4 bytes down.
    std::size_t length = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (json::is_valid_utf8(std::string_view(bytes).substr(i, n))) {
        length = n;
        break;
      }
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace quorlen::backup

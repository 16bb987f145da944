/*
 * Checks relative paths, titles, locales and single-integer queries, and answers failures as
 * Result errors. Path resolving runs in stages whose order matters: the text is checked first,
 * then the deepest existing folder is resolved with links followed and compared with the canonical
 * base, and only after that are missing folders created through directory descriptors. Titles are
 * decoded from UTF-8 before they are measured, so their limit counts characters rather than bytes.
 */
#include "infrastructure/database/validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorlen::database {

namespace fs = std::filesystem;

namespace {

// Sole owner of a descriptor, closed on destruction; -1 means it holds none. Declaring the moves
// rules out copies, which would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// O_NOFOLLOW makes opening a symbolic link fail and O_DIRECTORY refuses anything that is not a
// folder. O_CLOEXEC keeps the descriptor out of programs started by exec.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Both paths canonical; the base itself counts as inside.
bool lies_inside(const fs::path& path, const fs::path& base) {
  // Compares whole components, so /data/base2 is not taken to lie inside /data/base, as a
  // comparison of text prefixes would have it.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

Result<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return fail(filesystem_error());
  return out;
}

// Components of relative with separators and inner "." dropped; refuses a
// first ".", any "..".
Result<std::vector<std::string>> split_components(std::string_view relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  bool first = true;
  // The test includes the end itself, so empty text and the empty part after a final "/" get a
  // round of their own and are dropped as empty parts.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    // Only a leading "." is refused: "./x" fails while "a/./x" gives the parts a and x.
    if (first && part == ".") return fail(validation_error("path"));
    if (part == "..") return fail(validation_error("path"));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    first = false;
    start = end + 1;
  }
  return parts;
}

}  // namespace

Result<fs::path> resolve_relative_path(const fs::path& base, std::string_view relative) {
  // Joining an absolute path to the base would replace the base altogether.
  if (!relative.empty() && relative.front() == '/') return fail(validation_error("path"));
  auto parts = split_components(relative);
  if (!parts) return fail(parts.error());
  // The system calls below take C strings and would stop reading at the NUL, acting on a shorter
  // path than the one returned.
  if (relative.find('\0') != std::string_view::npos) return fail(filesystem_error());

  auto canonical_base = canonical_of(base);
  if (!canonical_base) return fail(canonical_base.error());
  const fs::path target = *canonical_base / fs::path(std::string(relative));
  // The empty path's parent is the base's own parent.
  if (parts->empty()) return fail(validation_error("path"));
  // The last component is left out, so it is neither created nor resolved: "a/b/" makes only the
  // folder a.
  const std::vector<std::string> folders(parts->begin(), parts->end() - 1);

  // The deepest folder of the parent that exists already (links followed).
  size_t existing = 0;
  fs::path probe = *canonical_base;
  for (const std::string& folder : folders) {
    struct stat st;
    // lstat sees the link itself, so a dangling link counts as existing. Resolving it then fails
    // before anything is created.
    if (::lstat((probe / folder).c_str(), &st) != 0) break;
    probe /= folder;
    ++existing;
  }
  auto reached = canonical_of(probe);
  if (!reached) return fail(reached.error());
  if (!lies_inside(*reached, *canonical_base)) return fail(validation_error("path"));

  // Walk to it and create the rest, never following a link.
  Fd dir(::open(canonical_base->c_str(), kDirFlags));
  if (!dir.ok()) return fail(filesystem_error());
  // Starts at the first component beyond the base. The path is already resolved, so a link inside
  // the base was replaced by its target: with link pointing to real, the walk opens real and
  // O_NOFOLLOW does not object.
  for (auto it = std::next(reached->begin(),
                           std::distance(canonical_base->begin(), canonical_base->end()));
       it != reached->end(); ++it) {
    Fd next(::openat(dir.get(), it->c_str(), kDirFlags));
    if (!next.ok()) return fail(filesystem_error());
    dir = std::move(next);
  }
  for (size_t i = existing; i < folders.size(); ++i) {
    // EEXIST is accepted because someone else may have made the folder since the probe. The open
    // that follows still fails if it is a link or not a folder.
    if (::mkdirat(dir.get(), folders[i].c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(filesystem_error(errno));
    }
    Fd next(::openat(dir.get(), folders[i].c_str(), kDirFlags));
    if (!next.ok()) return fail(filesystem_error());
    dir = std::move(next);
  }

  // Resolves the full parent by its name once more, now that all of it exists, and repeats the
  // comparison with the base.
  fs::path parent_path = *canonical_base;
  for (const std::string& folder : folders) parent_path /= folder;
  auto parent = canonical_of(parent_path);
  if (!parent) return fail(parent.error());
  if (!lies_inside(*parent, *canonical_base)) return fail(validation_error("path"));
  return target;
}

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes UTF-8 into scalar values; false for malformed text.
bool decode_utf8(std::string_view text, std::vector<char32_t>& out) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t c;
    // Lead bytes 0x80 to 0xC1 and those above 0xF4 are refused. As 0xC0 and 0xC1 could only start
    // overlong two-byte forms, the later overlong check needs to cover just the longer ones.
    if (b0 < 0x80) {
      extra = 0;
      c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      c = b0 & 0x07;
    } else {
      return false;
    }
    // The last byte needed is at i + extra and must exist: two bytes of a three-byte character
    // give 0 + 2 >= 2 and fail.
    if (extra > 0 && i + static_cast<size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((b & 0xC0) != 0x80) return false;
      // Every continuation byte adds six bits: E4 B8 AD grows from 0x4 over 0x138 to 0x4E2D.
      c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    out.push_back(c);
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

Result<void> validate_title(std::string_view title) {
  std::vector<char32_t> chars;
  if (!decode_utf8(title, chars)) return fail(validation_error("title"));
  // Stays true for an empty title, whose loop never runs.
  bool blank = true;
  for (char32_t c : chars) {
    if (!is_white_space(c)) {
      blank = false;
      break;
    }
  }
  if (blank || chars.size() > 200) return fail(validation_error("title"));
  return {};
}

Result<void> validate_locale(std::string_view locale) {
  if (locale.empty() || locale.size() > 35) return fail(validation_error("locale"));
  for (unsigned char c : locale) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return fail(validation_error("locale"));
  }
  return {};
}

Result<std::int64_t> query_single_i64(Statement& statement) {
  // SQLite reads an unbound parameter as NULL, so a statement with parameters is refused before it
  // is stepped.
  if (statement.parameter_count() != 0) return fail(database_error());
  return statement.query_one<std::int64_t>();
}

}  // namespace quorlen::database

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/app_error.h"

namespace quorlen::backup {

// 20 GiB: the most one file, or one backup in all, may hold.
inline constexpr std::uint64_t kMaxBackupBytes = 21474836480ULL;
inline constexpr std::size_t kCopyBlock = 65536;

struct HashedFile {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Copies source (never a symbolic link: field "backup_symlink") into a new or
// truncated target, creating its folders, in 64 KiB blocks while hashing, and
// flushes the target to the disk. Over max_bytes: field "backup_size". Other
// failures: "filesystem_operation_failed"; a partly written target stays.
Result<HashedFile> copy_file_hashed(const std::filesystem::path& source,
                                    const std::filesystem::path& target,
                                    std::uint64_t max_bytes = kMaxBackupBytes);

// A copier of one listed file, copy_file_hashed unless a test passes another.
using FileCopier = std::function<Result<HashedFile>(const std::filesystem::path& source,
                                                    const std::filesystem::path& target)>;

// True when both paths name one file (same device and inode, links
// followed); false when either cannot be looked up.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Size and SHA-256 of the file's content; no size limit.
Result<HashedFile> hash_file_sha256(const std::filesystem::path& path);

// True when base's names are the first names of path (component-wise).
bool path_starts_with(const std::filesystem::path& path, std::filesystem::path base);

// What a folder entry is in itself (links not followed).
enum class EntryType { kFile, kFolder, kSymlink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
};

// The folder's entries, or the error of opening it or of reading an entry.
std::expected<std::vector<DirEntry>, std::error_code> read_dir_owned(std::filesystem::path folder);

// What keeps a text out of a manifest path.
enum class NameProblem { kNone, kNotUtf8, kControlCharacter, kBackslash };

// The first problem met reading text: bytes that are not UTF-8, a control
// character (U+0000..U+001F, U+007F..U+009F) or a backslash.
NameProblem manifest_text_problem(std::string_view text);

// text in a form that shows every character for what it is: a control
// character, or a format character that reorders or breaks the line around it
// (U+200E, U+200F, U+2028, U+2029, U+202A..U+202E, U+2066..U+2069), as
// "\u" and four hex digits, a byte that is not UTF-8 as "\x" and two, and the
// backslash itself as two backslashes, so no two texts look alike.
std::string escaped_text(std::string_view text);

// folder joined with a manifest path. Empty, a manifest_text_problem, or any
// name that is empty (a leading, doubled or trailing "/"), "." or "..":
// field "backup_path".
Result<std::filesystem::path> join_backup_path(const std::filesystem::path& folder,
                                               std::string_view path);

// The path's bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace quorlen::backup

#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/database.h"

namespace quorlen::backup {

// The most files one backup holds, the database included.
inline constexpr std::size_t kMaxBackupFiles = 100000;
inline constexpr std::string_view kAppName = "Quorlen";
inline constexpr std::string_view kAppVersion = "1.0.0";

// One file of a backup: where it is read from and its manifest path.
struct CopyPair {
  std::filesystem::path source;
  std::string manifest_path;
};

// Appends a pair for every regular file below root, its manifest path being
// prefix, "/" and its path below root. A root that cannot be looked up adds
// nothing. A link anywhere (root included), never followed: field
// "backup_symlink" with safe detail "path" (prefix, "/" and the link's path
// below root, as escaped_text; prefix alone for root); a list
// growing past max_files: field "backup_file_count"; a file whose manifest
// path would have a manifest_text_problem: field "backup_path" with safe
// details "path" (prefix, "/" and the path below root, as escaped_text) and
// "reason" ("not_utf8", "control_character" or "backslash"). Special files are
// skipped, and so is every entry below root (a folder with all it holds) for
// which left_out answers true, given its path below the data folder (prefix,
// "/" and its path below root) and its lstat.
using LeftOut = std::function<bool(std::string_view place, const struct stat& info)>;
Result<void> collect_backup_files(const std::filesystem::path& root, std::string_view prefix,
                                  std::vector<CopyPair>& list,
                                  std::size_t max_files = kMaxBackupFiles,
                                  const LeftOut& left_out = {});

// "%Y%m%d-%H%M%S" of unix_ms (UTC), "-" and the first 8 characters of uuid.
std::string make_backup_id(std::int64_t unix_ms, std::string_view uuid);

struct BackupLimits {
  std::uint64_t max_bytes = kMaxBackupBytes;  // per file and in total
  std::size_t max_files = kMaxBackupFiles;
};

// Copies the store and every file under projects and recovery of data_root,
// but what the live rows and records name as the program's unfinished work
// (UnfinishedWork, read once the store is copied) and what earlier releases
// left (EarlierLeftovers), into a new, validated
// backups/quorlen-backup-<id> and answers its path. The
// store is copied through SQLite's online backup from the store's own
// connection, never by opening its files, under the store's lock from the
// checkpoint on, so no commit can tear the copy; the manifest holds the
// copy's size and digest. The lock is never held while the other files are
// copied. Refused with "backup_active_work" while work is
// queued or running. A failed call leaves no working folder behind.
// clock: Unix ms, read for the folder's name and again for createdAt.
Result<std::filesystem::path> create_backup(database::Database& database,
                                            const std::filesystem::path& data_root,
                                            const std::filesystem::path& database_path,
                                            const std::function<std::int64_t()>& clock,
                                            const BackupLimits& limits = {});

}  // namespace quorlen::backup

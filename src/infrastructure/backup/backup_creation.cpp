/*
 * Makes a backup of the data folder: the store is copied under its lock, then the files under
 * projects and recovery, and a manifest lists their sizes and digests. All of it is written to a
 * hidden working folder inside backups, which gets its final name only after validation.
 * WorkingFolder removes that folder on every early return, so it may be released only once the
 * rename has succeeded. The store and the other files all pass through record_copy, which keeps
 * one running total and one list of manifest entries. The order matters: the store first, then the
 * reading of unfinished work, then the collecting and copying of files.
 */
#include "infrastructure/backup/backup_creation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/backup/backup_validation.h"
#include "infrastructure/backup/earlier_leftovers.h"
#include "infrastructure/backup/unfinished_work.h"
#include "infrastructure/database/settings_store.h"
#include "infrastructure/database/validation.h"

namespace quorlen::backup {
namespace fs = std::filesystem;
namespace {

// Moves the write-ahead log's content into the store's file and cuts the log to zero bytes.
constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE);";
// An empty table gives 0 instead of NULL, so the query itself succeeds; such a backup is refused
// later, by the validation of the finished folder.
constexpr std::string_view kSchemaVersion =
    "SELECT COALESCE(MAX(version), 0) FROM schema_migrations";
constexpr std::string_view kDatabaseEntry = "quorlen.sqlite3";

AppError active_work_error() { return make_error("backup_active_work", "error.activeWork", true); }

// A file whose name no manifest can hold: field "backup_path", the file's path
// below the data folder (escaped_text) and the reason.
AppError unstorable_name_error(std::string_view path, NameProblem problem) {
  // The details added below go into the same map that already holds the field, so validation_error
  // must have set safe_details.
  AppError error = validation_error("backup_path");
  // Whatever is not one of the first two problems is reported as a backslash, so the caller must
  // rule out kNone first.
  const char* reason = problem == NameProblem::kNotUtf8            ? "not_utf8"
                       : problem == NameProblem::kControlCharacter ? "control_character"
                                                                   : "backslash";
  error.safe_details->emplace("path", escaped_text(path));
  error.safe_details->emplace("reason", reason);
  return error;
}

// Removes the working folder unless released; failures are ignored.
class WorkingFolder {
 public:
  explicit WorkingFolder(fs::path path) : path_(std::move(path)) {}
  // Not copyable, because two owners would each remove the folder, one of them perhaps after it
  // had become a finished backup.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() {
    if (path_.empty()) return;
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // An empty path is the mark for "nothing to remove". References obtained from path() see the
  // emptied path too.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Flushes a folder's entries (a rename inside it) to the disk.
bool sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  // The close stands first so that the descriptor is closed even when the flush failed; a failure
  // of either one makes the answer false.
  return ::close(fd) == 0 && ok;
}

// Adds one copied file's size to total and records its entry.
Result<void> record_copy(std::string manifest_path, HashedFile copied, const BackupLimits& limits,
                         std::uint64_t& total, std::vector<BackupFile>& files) {
  // The middle test catches a sum that wraps round 64 bits and would look small. With a limit of
  // 100 and a total of 60, a file of 40 bytes is accepted and one of 41 is refused. On refusal
  // neither total nor files has changed.
  if (copied.size > limits.max_bytes || total + copied.size < total ||
      total + copied.size > limits.max_bytes) {
    return fail(validation_error("backup_size"));
  }
  total += copied.size;
  files.push_back({std::move(manifest_path), copied.size, std::move(copied.sha256)});
  return {};
}

// Copies one pair into folder and records it.
Result<void> copy_pair(const CopyPair& pair, const fs::path& folder, const BackupLimits& limits,
                       std::uint64_t& total, std::vector<BackupFile>& files) {
  auto target = join_backup_path(folder, pair.manifest_path);
  if (!target) return fail(std::move(target.error()));
  // The limit here is per file; the running total is checked only after the copy, in record_copy.
  auto copied = copy_file_hashed(pair.source, *target, limits.max_bytes);
  if (!copied) return fail(std::move(copied.error()));
  return record_copy(pair.manifest_path, std::move(*copied), limits, total, files);
}

// Writes the store as the connection sees it into the new file target, page
// by page through SQLite's online backup. The live files are never opened
// here: a close of any descriptor of the store's file would drop every POSIX
// lock the connection holds on it.
Result<void> copy_store(database::Connection& connection, const fs::path& target) {
  sqlite3* copy = nullptr;
  const int opened =
      sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Closes the copy on each early return below. SQLite can hand back a handle even when opening
  // fails, and closing a null one does nothing.
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{copy};
  if (opened != SQLITE_OK) return fail(database::database_error(copy, opened));
  // Set before any page is written, so that SQLite flushes the copy to disk as it commits it.
  if (const int rc = sqlite3_exec(copy, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return fail(database::database_error(copy, rc));
  }
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", connection.raw(), "main");
  // A failed start leaves its error on the destination connection, hence the code is read from
  // copy and not from the live connection.
  if (backup == nullptr) return fail(database::database_error(copy, sqlite3_errcode(copy)));
  const int injected = database::injected_store_failure(copy);
  // A page count of -1 copies all remaining pages in one step, so SQLITE_DONE is the only
  // successful answer; SQLITE_OK would mean that pages are left.
  const int stepped = injected != SQLITE_OK ? injected : sqlite3_backup_step(backup, -1);
  // Called whatever the step answered, since it frees the backup object, which must be gone before
  // copy can be closed. The step's result is tested first: after an injected failure no step has
  // run, and finish alone could answer SQLITE_OK.
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return fail(database::database_error(copy, stepped));
  if (finished != SQLITE_OK) return fail(database::database_error(copy, finished));
  // Taken from the closer so that the handle is not closed twice. The plain close is used because
  // it reports a handle that is still in use, where sqlite3_close_v2 would answer SQLITE_OK and
  // put the closing off.
  closer.db = nullptr;
  if (const int rc = sqlite3_close(copy); rc != SQLITE_OK) {
    return fail(database::database_error(nullptr, rc));
  }
  return {};
}

}  // namespace

// Walks the tree with an explicit stack instead of recursion. Pairs are appended in no useful
// order, and folders are never recorded themselves, so an empty one leaves no trace. On failure
// the list keeps the pairs found so far.
Result<void> collect_backup_files(const fs::path& root, std::string_view prefix,
                                  std::vector<CopyPair>& list, std::size_t max_files,
                                  const LeftOut& left_out) {
  struct stat info {};
  // stat follows links, so a root that links to an existing target passes here and is then refused
  // by the lstat in the loop, while a dangling root link adds nothing.
  if (::stat(root.c_str(), &info) != 0) return {};
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path path = std::move(stack.back());
    stack.pop_back();
    if (::lstat(path.c_str(), &info) != 0) return fail(filesystem_error());
    const fs::path relative = path.lexically_relative(root);
    // Asked before the type and the name are looked at, so a link or an unstorable name that is
    // left out cannot fail the backup, and a folder left out is never read. The root itself has
    // the relative path "." and is not asked about.
    if (left_out && relative != "." &&
        left_out((fs::path(std::string(prefix)) / relative).native(), info)) {
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      auto entries = read_dir_owned(path);
      if (!entries) return fail(filesystem_error());
      for (const DirEntry& entry : *entries) stack.push_back(path / entry.name);
    } else if (S_ISLNK(info.st_mode)) {
      // Never followed: the user is told which link keeps the backup from being made.
      AppError error = validation_error("backup_symlink");
      const fs::path named = relative == "." ? fs::path(std::string(prefix))
                                             : fs::path(std::string(prefix)) / relative;
      error.safe_details->emplace("path", escaped_text(named.native()));
      return fail(std::move(error));
    } else if (S_ISREG(info.st_mode)) {
      // Reached when root is itself a regular file, which has no path below root to be recorded
      // under.
      if (relative.empty() || relative == ".") return fail(validation_error("backup_path"));
      const fs::path named = fs::path(std::string(prefix)) / relative;
      // Tested ahead of manifest_path_string so that the error can name the file and the reason.
      if (NameProblem problem = manifest_text_problem(named.native());
          problem != NameProblem::kNone) {
        return fail(unstorable_name_error(named.native(), problem));
      }
      auto manifest_path = manifest_path_string(named);
      if (!manifest_path) return fail(std::move(manifest_path.error()));
      list.push_back({std::move(path), std::move(*manifest_path)});
      // Counts what the caller had already put in the list. With max_files 3 and the store in the
      // list, two files pass and the third fails.
      if (list.size() > max_files) return fail(validation_error("backup_file_count"));
    }
  }
  return {};
}

std::string make_backup_id(std::int64_t unix_ms, std::string_view uuid) {
  return format_utc_compact(unix_ms) + "-" + std::string(uuid.substr(0, 8));
}

// The clock is read under the lock for the name and again for the manifest, so createdAt is
// normally later than the time in the folder's name.
Result<fs::path> create_backup(database::Database& database, const fs::path& data_root,
                               const fs::path& database_path,
                               const std::function<std::int64_t()>& clock,
                               const BackupLimits& limits) {
  auto active = database::has_active_work(database);
  if (!active) return fail(std::move(active.error()));
  if (*active) return fail(active_work_error());

  const fs::path backups = data_root / "backups";
  std::vector<BackupFile> files;
  std::uint64_t total = 0;
  std::int64_t schema_version = 0;
  fs::path final_folder;
  // Declared outside the locked block, so on a failure inside it the lock is given up before the
  // folder is removed.
  std::optional<WorkingFolder> working;
  {
    // Held until the store is copied, so the copy is the state of one moment.
    auto guard = database::lock_database(database);
    if (!guard) return fail(std::move(guard.error()));
    database::Connection& connection = **guard;
    if (auto checkpoint = connection.execute_batch(kCheckpoint); !checkpoint) {
      return fail(std::move(checkpoint.error()));
    }
    auto statement = connection.prepare(kSchemaVersion);
    if (!statement) return fail(database::database_error());
    auto version = database::query_single_i64(*statement);
    if (!version) return fail(database::database_error());
    schema_version = *version;

    auto uuid = new_uuid_v4();
    if (!uuid) return fail(std::move(uuid.error()));
    const std::string id = make_backup_id(clock(), *uuid);
    const fs::path temporary = backups / (".quorlen-backup-" + id + ".tmp");
    final_folder = backups / ("quorlen-backup-" + id);
    // mkdir creates only the last folder, so backups must exist. It also fails on a name already
    // taken, so the folder is always new and removing it later cannot hit an older one.
    if (::mkdir(temporary.c_str(), 0777) != 0) return fail(filesystem_error(errno));
    working.emplace(temporary);

    if (auto copied = copy_store(connection, temporary / kDatabaseEntry); !copied) {
      return fail(std::move(copied.error()));
    }
  }
  // Refers to the path held by working, so it is empty once release has been called.
  const fs::path& temporary = working->path();
  // Size and digest of the copy as SQLite wrote and flushed it.
  auto store = hash_file_sha256(temporary / kDatabaseEntry);
  if (!store) return fail(std::move(store.error()));
  if (auto recorded =
          record_copy(std::string(kDatabaseEntry), std::move(*store), limits, total, files);
      !recorded) {
    return fail(std::move(recorded.error()));
  }

  // Read after the store's copy: what the live rows and records name as
  // unfinished now, the copy cannot name as finished.
  auto unfinished = UnfinishedWork::read(data_root, database);
  if (!unfinished) return fail(std::move(unfinished.error()));
  // What earlier releases left is left out too, by the rule the start counts it by.
  const EarlierLeftovers leftovers = EarlierLeftovers::read(data_root);
  // Being named by either source is enough to leave an entry out.
  const LeftOut left_out = [&](std::string_view place, const struct stat& info) {
    return unfinished->names(place, info) || leftovers.names(place, info);
  };
  // The store takes the first place only to be counted against max_files; its pair is never
  // copied.
  std::vector<CopyPair> list{{database_path, std::string(kDatabaseEntry)}};
  if (auto r = collect_backup_files(data_root / "projects", "projects", list, limits.max_files,
                                    left_out);
      !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = collect_backup_files(data_root / "recovery", "recovery", list, limits.max_files,
                                    left_out);
      !r) {
    return fail(std::move(r.error()));
  }
  // Starts at 1 because the store has already been copied and recorded above.
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (auto copied = copy_pair(list[i], temporary, limits, total, files); !copied) {
      return fail(std::move(copied.error()));
    }
  }
  // Strings compare by unsigned byte, so "B.txt" (0x42) comes before "a.txt" (0x61). This makes
  // the manifest independent of the order in which folders were read.
  std::sort(files.begin(), files.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });

  BackupManifest manifest{1,
                          std::string(kAppName),
                          std::string(kAppVersion),
                          schema_version,
                          clock(),
                          std::move(files),
                          false};
  const std::string text = serialize_backup_manifest(manifest);
  if (text.size() > kManifestMaxBytes) return fail(validation_error("backup_manifest"));
  if (auto written = write_file_atomic(temporary / std::string(kManifestFile), text); !written) {
    return fail(std::move(written.error()));
  }
  // Checked while the folder still has its hidden name, so a folder that fails never appears under
  // a finished backup's name.
  if (auto valid = validate_backup_folder(temporary, schema_version); !valid) {
    return fail(std::move(valid.error()));
  }
  // Both names lie in backups, so the rename is a single step on one file system and the folder is
  // never seen half moved.
  if (std::rename(temporary.c_str(), final_folder.c_str()) != 0) {
    return fail(filesystem_error(errno));
  }
  // From here a failure no longer removes anything: if the flush below fails, the call reports an
  // error but the finished backup stays.
  working->release();
  // The folder is a finished backup from here on; only its name's durability is at stake.
  if (!sync_folder(backups)) return fail(filesystem_error());
  return final_folder;
}

}  // namespace quorlen::backup

/*
 * Checks a backup folder in stages and returns a summary only if all of them pass; the first
 * failure ends the work. validate_backup_folder resolves the folder, reads its manifest and
 * compares the listed files with their recorded size and hash, gathering their paths in a set.
 * That set goes to check_backup_extra_files, which walks the tree for anything not listed. The
 * database checks come last, so SQLite opens a copy whose bytes already match the manifest and
 * beside which no log with changes lies.
 */
#include "infrastructure/backup/backup_validation.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <vector>

#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/backup_formats.h"

namespace quorlen::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxManifestEntries = 100000;
// The walk counts the root, folders and manifest.json as well as listed files, so its limit must
// lie above kMaxManifestEntries: 100000 listed files leave 10000 entries for the rest.
constexpr std::uint64_t kMaxWalkEntries = 110000;
constexpr std::string_view kStoreLog = "quorlen.sqlite3-wal";
constexpr std::string_view kStoreLogIndex = "quorlen.sqlite3-shm";

// The slash belongs to the prefix, so "projectsX/a" is out of scope. This looks only at the start
// of the path: "projects/p1/../p1/a.txt" passes here and is refused by join_backup_path.
bool in_scope(std::string_view path) {
  return path == "quorlen.sqlite3" || path.starts_with("projects/") ||
         path.starts_with("recovery/");
}

// For a check that could not be carried out. A check that ran and found a problem gives
// validation_error("backup_database") instead, so callers can tell the two apart.
AppError backup_database_error(std::string code) {
  return make_error(std::move(code), "error.validation", false);
}

// One open read-only connection, closed on every path out.
struct Connection {
  // SQLite usually hands out a handle even when opening fails, so the destructor goes by the
  // pointer and not by the result of the open.
  sqlite3* db = nullptr;
  ~Connection() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// Finalizes the statement on each return of query_first, before the connection that it belongs to
// is closed.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() {
    if (stmt != nullptr) sqlite3_finalize(stmt);
  }
};

// The first column of the first row of sql, when it has type column_type.
template <typename T>
std::optional<T> query_first(sqlite3* db, const char* sql, int column_type) {
  Statement statement;
  if (sqlite3_prepare_v2(db, sql, -1, &statement.stmt, nullptr) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(statement.stmt) != SQLITE_ROW) return std::nullopt;
  // SQLite would convert a value of another type on request, turning NULL into 0 for instance.
  // Comparing the type first makes such a row count as no answer.
  if (sqlite3_column_type(statement.stmt, 0) != column_type) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    // The text belongs to the statement and ends with it, so it is copied into a string before the
    // return. The length is asked for after the text, since fetching the text may convert the
    // value.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.stmt, 0));
    int length = sqlite3_column_bytes(statement.stmt, 0);
    return std::string(text, static_cast<std::size_t>(length));
  } else {
    return static_cast<T>(sqlite3_column_int64(statement.stmt, 0));
  }
}

}  // namespace

std::string backup_database_uri(const fs::path& database) {
  std::string text = path_text_lossy(database);
  // Removes the Windows long-path prefix, whose "?" would otherwise be escaped into the file name:
  // \\?\C:\a#1 becomes C:/a%231.
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  std::string escaped;
  escaped.reserve(text.size() + 16);
  // One pass over the input, so a "%" written by an escape is not escaped again, while one already
  // in the name is: "%23" becomes "%2523" and SQLite decodes it back to "%23".
  for (char c : text) {
    switch (c) {
      case '\\':
        escaped += '/';
        break;
      case '%':
        escaped += "%25";
        break;
      case '#':
        escaped += "%23";
        break;
      case '?':
        escaped += "%3F";
        break;
      default:
        escaped += c;
    }
  }
  // With immutable=1 SQLite takes no locks, creates no side files in the backup and does not read
  // a write-ahead log. Changes held only in a log would go unseen here, which is why the folder
  // check has to refuse them.
  return "file:" + escaped + "?immutable=1";
}

Result<void> validate_backup_database(const fs::path& database, std::int64_t expected_version,
                                      std::int64_t schema_limit) {
  // c_str() ends at the first NUL for SQLite, which would then open a shorter path than the one
  // given.
  if (database.native().find('\0') != std::string::npos) {
    return fail(backup_database_error("backup_database_open_failed"));
  }
  const std::string uri = backup_database_uri(database);
  Connection connection;
  // Without SQLITE_OPEN_URI the text could be taken as a plain file name. Opening does not yet
  // read the file, so one that is no database fails at the first query below.
  if (sqlite3_open_v2(uri.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    return fail(backup_database_error("backup_database_open_failed"));
  }
  auto integrity = query_first<std::string>(connection.db, "PRAGMA integrity_check", SQLITE_TEXT);
  if (!integrity) return fail(backup_database_error("backup_database_integrity_failed"));
  // EXISTS always yields a row, 0 or 1, so an empty result from query_first can only mean that the
  // query itself failed.
  auto foreign_keys = query_first<std::int64_t>(
      connection.db, "SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check)", SQLITE_INTEGER);
  if (!foreign_keys) return fail(backup_database_error("backup_database_foreign_key_failed"));
  // An empty table gives 0, which the range check below refuses; a missing table fails the query
  // and gets its own code.
  auto version = query_first<std::int64_t>(
      connection.db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", SQLITE_INTEGER);
  if (!version) return fail(backup_database_error("backup_database_schema_failed"));
  if (*integrity != "ok" || *foreign_keys != 0 || *version < 1 || *version > schema_limit ||
      *version != expected_version) {
    return fail(validation_error("backup_database"));
  }
  return {};
}

namespace {

// A file the manifest does not list: field "backup_extra_file", its path in
// the folder and why it is refused.
AppError extra_file_error(std::string_view path, const char* reason) {
  AppError error = validation_error("backup_extra_file");
  error.safe_details->emplace("path", escaped_text(path));
  error.safe_details->emplace("reason", reason);
  return error;
}

}  // namespace

Result<void> check_backup_extra_files(const fs::path& folder,
                                      const std::set<std::string>& manifest_paths) {
  // What SQLite leaves beside a store another program only read: an empty
  // log and the log's index, which say nothing the store does not.
  struct stat log {};
  // Settled before the walk, because the index may be met before the log and its verdict depends
  // on the log. An absent log counts as empty; a link in its place does not.
  const bool log_empty = ::lstat((folder / kStoreLog).c_str(), &log) != 0 ||
                         (S_ISREG(log.st_mode) && log.st_size == 0);
  std::vector<fs::path> stack{folder};
  std::uint64_t handled = 0;
  while (!stack.empty()) {
    // Tested while an entry is still waiting, so exactly 110000 entries pass and one more fails.
    if (handled == kMaxWalkEntries) return fail(validation_error("backup_file_count"));
    fs::path path = std::move(stack.back());
    stack.pop_back();
    ++handled;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(filesystem_error());
    // Folders are opened but not themselves compared with the manifest, so an empty unlisted
    // folder passes.
    if (S_ISDIR(info.st_mode)) {
      auto entries = read_dir_owned(path);
      if (!entries) return fail(filesystem_error());
      for (const DirEntry& entry : *entries) stack.push_back(path / entry.name);
      continue;
    }
    if (S_ISLNK(info.st_mode)) return fail(validation_error("backup_symlink"));
    if (!S_ISREG(info.st_mode)) return fail(validation_error("backup_file"));
    fs::path relative = path.lexically_relative(folder);
    if (relative.empty()) return fail(validation_error("backup_path"));
    auto manifest_path = manifest_path_string(relative);
    if (!manifest_path) return fail(std::move(manifest_path.error()));
    // The whole relative path is compared, so only the manifest at the top is exempt; a
    // "projects/manifest.json" must be listed like any other file.
    if (*manifest_path == kManifestFile || manifest_paths.contains(*manifest_path)) continue;
    if (*manifest_path == kStoreLog || *manifest_path == kStoreLogIndex) {
      if (log_empty) continue;
      return fail(extra_file_error(*manifest_path, "store_log"));
    }
    return fail(extra_file_error(*manifest_path, "not_listed"));
  }
  return {};
}

Result<BackupValidation> validate_backup_folder(const fs::path& folder, std::int64_t schema_limit) {
  std::error_code ec;
  // Links on the way to the folder are resolved once here. From then on lstat is used, so links
  // inside the backup are seen as links and not followed.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(filesystem_error());
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) return fail(filesystem_error());
  if (!S_ISDIR(info.st_mode)) return fail(validation_error("backup"));

  const fs::path manifest_file = root / kManifestFile;
  if (::lstat(manifest_file.c_str(), &info) != 0) return fail(filesystem_error());
  // The size is checked before the manifest is read into memory.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kManifestMaxBytes) {
    return fail(validation_error("backup_manifest"));
  }
  auto manifest = read_backup_manifest(root);
  if (!manifest) return fail(std::move(manifest.error()));
  if (manifest->format_version != 1 || manifest->app != "Quorlen" ||
      manifest->credentials_included || manifest->schema_version < 1 ||
      manifest->schema_version > schema_limit || manifest->files.empty() ||
      manifest->files.size() > kMaxManifestEntries) {
    return fail(validation_error("backup_manifest"));
  }

  std::set<std::string> paths;
  std::uint64_t total = 0;
  bool has_database = false;
  for (const BackupFile& entry : manifest->files) {
    if (!in_scope(entry.path)) return fail(validation_error("backup_scope"));
    // Listing a path twice would count its bytes and its entry twice in the summary.
    if (!paths.insert(entry.path).second) return fail(validation_error("backup_manifest"));
    auto joined = join_backup_path(root, entry.path);
    if (!joined) return fail(std::move(joined.error()));
    if (::lstat(joined->c_str(), &info) != 0) return fail(filesystem_error());
    // A wrong size is found without reading the file. The size counted while hashing is compared
    // again below, in case the file changed in between.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != entry.size) {
      return fail(validation_error("backup_file"));
    }
    auto hashed = hash_file_sha256(*joined);
    if (!hashed) return fail(std::move(hashed.error()));
    if (hashed->size != entry.size || hashed->sha256 != entry.sha256) {
      return fail(validation_error("backup_checksum"));
    }
    // The first comparison catches wrap-around: an unsigned sum that overflows comes out smaller
    // than total.
    if (total + hashed->size < total || total + hashed->size > kMaxBackupBytes) {
      return fail(validation_error("backup_size"));
    }
    total += hashed->size;
    if (entry.path == "quorlen.sqlite3") has_database = true;
  }
  if (!has_database) return fail(validation_error("backup_database"));
  if (auto extra = check_backup_extra_files(root, paths); !extra) {
    return fail(std::move(extra.error()));
  }
  if (auto db = validate_backup_database(root / "quorlen.sqlite3", manifest->schema_version,
                                         schema_limit);
      !db) {
    return fail(std::move(db.error()));
  }
  // The count and the bytes cover the listed files only, not manifest.json.
  return BackupValidation{manifest->app_version, manifest->schema_version, manifest->created_at,
                          manifest->files.size(), total};
}

}  // namespace quorlen::backup

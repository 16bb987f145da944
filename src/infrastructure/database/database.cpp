#include "infrastructure/database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/hashing.h"
#include "common/shell_quote.h"
#include "common/storage_space.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/database/migrations.h"

namespace quorlen::database {

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
constexpr int kOpenFlags = 0x8046;
static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

constexpr char kBeginTransaction[] = "BEGIN IMMEDIATE";
constexpr char kPragmas[] =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
    "PRAGMA busy_timeout = 5000;";
// Before the first read: the write-ahead log's index then lives in this
// process's memory, not in a "-shm" file.
constexpr char kExclusiveLocking[] = "PRAGMA locking_mode = EXCLUSIVE;";
constexpr char kCreateMigrationsTable[] =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT NOT "
    "NULL, applied_at INTEGER NOT NULL);";
constexpr char kSelectChecksum[] = "SELECT checksum FROM schema_migrations WHERE version = ?1";
constexpr char kInsertMigration[] =
    "INSERT INTO schema_migrations(version, checksum, applied_at) VALUES (?1, ?2, ?3)";
constexpr char kSelectApplicationId[] = "PRAGMA application_id";
// PRAGMA takes no bound parameters; the value is the fixed constant.
const std::string kStampApplicationId =
    "PRAGMA application_id = " + std::to_string(kStoreApplicationId);

bool only_blank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

}  // namespace

AppError database_error() { return make_error("database_operation_failed", "error.generic", true); }

AppError database_error(sqlite3* db, int rc) {
  const int primary = rc & 0xFF;
  if (primary == SQLITE_FULL) return storage_full_error(StoragePlace::kDataFolder);
  if (primary == SQLITE_BUSY) return store_busy_error();
  if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && db != nullptr &&
      is_storage_full_errno(sqlite3_system_errno(db))) {
    return storage_full_error(StoragePlace::kDataFolder);
  }
  return database_error();
}

int injected_store_failure(sqlite3* db) {
  const char* name = db == nullptr ? nullptr : sqlite3_db_filename(db, "main");
  const int injected =
      storage_fault(StorageCall::kStoreStep, name == nullptr ? std::filesystem::path() : name);
  if (injected == 0) return SQLITE_OK;
  return is_storage_full_errno(injected) ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

AppError store_busy_error() { return make_error("database_busy", "error.databaseBusy", true); }

bool is_store_busy(const AppError& error) { return error.code == "database_busy"; }

Result<void> write_when_free(const std::function<Result<void>()>& write,
                             const std::function<bool()>& keep_waiting) {
  for (;;) {
    Result<void> written = write();
    if (written || !is_store_busy(written.error()) || !keep_waiting()) return written;
  }
}

AppError database_lock_error() { return make_error("database_lock_failed", "error.generic", true); }

// --- Statement ---

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lease)
    : db_(db),
      stmt_(stmt),
      lease_(lease),
      bound_(static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) + 1) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lease_(std::exchange(other.lease_, nullptr)),
      bind_failed_(other.bind_failed_),
      started_(other.started_),
      has_row_(other.has_row_),
      row_columns_(other.row_columns_),
      bound_(std::move(other.bound_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lease_ = std::exchange(other.lease_, nullptr);
    bind_failed_ = other.bind_failed_;
    started_ = other.started_;
    has_row_ = other.has_row_;
    row_columns_ = other.row_columns_;
    bound_ = std::move(other.bound_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (lease_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lease_ = false;
  }
  stmt_ = nullptr;
  lease_ = nullptr;
}

void Statement::record_bind(int index, int rc) {
  if (rc != SQLITE_OK) {
    bind_failed_ = true;
    return;
  }
  bound_[static_cast<size_t>(index)] = true;
}

Statement& Statement::bind(int index, std::int64_t value) {
  record_bind(index, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  record_bind(index, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  record_bind(index, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A null pointer would bind NULL; an empty blob is still a blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  record_bind(index, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  record_bind(index, sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (!started_) {
    if (bind_failed_) return fail(database_error());
    for (size_t i = 1; i < bound_.size(); ++i) {
      if (!bound_[i]) return fail(database_error());
    }
    started_ = true;
  }
  has_row_ = false;
  // Only a statement that writes can meet a full disk.
  const int injected = sqlite3_stmt_readonly(stmt_) ? SQLITE_OK : injected_store_failure(db_);
  const int rc = injected != SQLITE_OK ? injected : sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    row_columns_ = sqlite3_data_count(stmt_);
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  return fail(database_error(db_, rc));
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return sqlite3_changes64(db_);
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bound_.assign(bound_.size(), false);
  bind_failed_ = false;
  started_ = false;
  has_row_ = false;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

sqlite3_value* Statement::column_value(int index) const {
  if (!has_row_ || index < 0 || index >= row_columns_) return nullptr;
  return sqlite3_column_value(stmt_, index);
}

std::string_view Statement::raw_text_view(sqlite3_value* value) {
  const auto* text = sqlite3_value_text(value);
  const int size = sqlite3_value_bytes(value);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

// --- Connection ---

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cached_(std::move(other.cached_)) {}

Connection::~Connection() { close(); }

void Connection::close() {
  for (auto& [sql, cached] : cached_) sqlite3_finalize(cached.stmt);
  cached_.clear();
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

namespace {

// Prepares the first statement of sql with flags; a failure, or anything but
// blanks after it (it would be silently skipped), leaves nothing prepared.
sqlite3_stmt* prepare_one(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc == SQLITE_OK && stmt != nullptr) {
    if (tail == nullptr) return stmt;
    std::string rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    if (only_blank(rest.c_str())) return stmt;
  }
  sqlite3_finalize(stmt);
  return nullptr;
}

}  // namespace

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(database_error());
  sqlite3_stmt* stmt = prepare_one(db_, sql, 0);
  if (stmt == nullptr) return fail(database_error(db_, sqlite3_extended_errcode(db_)));
  return Statement(db_, stmt);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (db_ == nullptr) return fail(database_error());
  auto found = cached_.find(std::string(sql));
  if (found == cached_.end()) {
    sqlite3_stmt* stmt = prepare_one(db_, sql, SQLITE_PREPARE_PERSISTENT);
    if (stmt == nullptr) return fail(database_error(db_, sqlite3_extended_errcode(db_)));
    found = cached_.emplace(std::string(sql), Cached{stmt, false}).first;
  }
  if (found->second.in_use) return prepare(sql);
  found->second.in_use = true;
  return Statement(db_, found->second.stmt, &found->second.in_use);
}

Result<void> Connection::execute_batch(const std::string& sql) {
  if (db_ == nullptr) return fail(database_error());
  // Opening a transaction writes nothing.
  const int injected = sql == kBeginTransaction ? SQLITE_OK : injected_store_failure(db_);
  const int rc =
      injected != SQLITE_OK ? injected : sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(database_error(db_, rc));
  return {};
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::last_insert_rowid() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}

// --- Transaction ---

Result<Transaction> Transaction::begin(Connection& connection) {
  auto begun = connection.execute_batch(kBeginTransaction);
  if (!begun) return fail(begun.error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() { rollback_if_open(); }

void Transaction::rollback_if_open() {
  if (connection_ == nullptr) return;
  if (connection_->in_transaction()) {
    sqlite3_exec(connection_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  connection_ = nullptr;
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail(database_error());
  auto committed = connection_->execute_batch("COMMIT");
  if (!committed) {
    rollback_if_open();
    return fail(committed.error());
  }
  connection_ = nullptr;
  return {};
}

// --- Database ---

Database::Database(Connection connection)
    : lock_(
          std::make_unique<PoisonLock<Connection>>(std::move(connection), database_lock_error())) {}

void close_database(Database& database) {
  if (auto guard = lock_database(database)) (*guard)->close();
}

namespace {

// Every missing version and its record in one transaction, so a fresh store commits once
// and a failure leaves none of them.
Result<void> migrate(Connection& connection) {
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  auto created = connection.execute_batch(kCreateMigrationsTable);
  if (!created) return fail(created.error());
  for (const Migration& migration : MIGRATIONS) {
    auto stmt = connection.prepare(kSelectChecksum);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, migration.version);
    auto recorded = stmt->query_optional<std::string>();
    if (!recorded) return fail(recorded.error());
    const std::string checksum = sha256_hex(migration.script);
    if (*recorded) {
      if (**recorded == checksum) continue;
      return fail(make_error("migration_checksum_mismatch", "error.generic", false));
    }
    auto applied = connection.execute_batch(std::string(migration.script));
    if (!applied) return fail(applied.error());
    auto inserted = connection.execute(kInsertMigration, migration.version, checksum, now_millis());
    if (!inserted) return fail(inserted.error());
  }
  // An earlier release's store is known as ours from here on by its header.
  auto stamped = connection.query_one<std::int64_t>(kSelectApplicationId);
  if (!stamped) return fail(stamped.error());
  if (*stamped != kStoreApplicationId) {
    if (auto set = connection.execute_batch(kStampApplicationId); !set) return fail(set.error());
  }
  return tx->commit();
}

}  // namespace

namespace {

// One attempt at open_database; exclusive keeps the store locked by this
// connection for its life, with the write-ahead log's index in memory.
// A new store (kind kNone or kEmpty) is stamped before the write-ahead log is
// turned on, so the stamp is in the store file itself from its first write.
Result<Database> open_store(const std::string& name, bool exclusive, StoreKind kind) {
  sqlite3* raw = nullptr;
  if (const int rc = sqlite3_open_v2(name.c_str(), &raw, kOpenFlags, nullptr); rc != SQLITE_OK) {
    AppError error = database_error(raw, rc);
    sqlite3_close_v2(raw);
    return fail(std::move(error));
  }
  Connection connection(raw);
  if (exclusive) {
    if (auto locked = connection.execute_batch(kExclusiveLocking); !locked) {
      return fail(locked.error());
    }
  }
  if (kind == StoreKind::kNone || kind == StoreKind::kEmpty) {
    if (auto stamped = connection.execute_batch(kStampApplicationId); !stamped) {
      return fail(stamped.error());
    }
  }
  auto configured = connection.execute_batch(kPragmas);
  if (!configured) return fail(configured.error());

  Database database(std::move(connection));
  {
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    auto migrated = migrate(**guard);
    if (!migrated) return fail(migrated.error());
  }
  return database;
}

}  // namespace

Result<Database> open_database(const std::filesystem::path& path) {
  return open_database(path, inspect_store(path));
}

Result<Database> open_database(const std::filesystem::path& path,
                               const StoreInspection& inspected) {
  std::string name = path.string();
  if (name.find('\0') != std::string::npos) return fail(database_error());
  // URI file names are on for the connection; a relative path that happens to
  // begin with "file:" must still name a plain file.
  if (name.starts_with("file:")) name.insert(0, "./");
  // Nothing is written into a file that is not known as ours, or that this
  // user could not keep writing.
  if (!inspected.refusal.empty()) return fail(database_error());
  // A store or log that cannot be created for want of a free file entry is
  // answered by SQLite with no cause of its own.
  const auto entries_checked = [&path](Result<Database> opened) {
    if (!opened && opened.error().code == "database_operation_failed" &&
        has_no_free_entries(path.parent_path())) {
      return Result<Database>(fail(storage_full_error(StoragePlace::kDataFolder)));
    }
    return opened;
  };
  auto opened = entries_checked(open_store(name, false, inspected.kind));
  // A disk without room for the shared-memory index (32 KiB) still opens a
  // store that needs no new pages: this process alone uses it.
  if (!opened && opened.error().code == "storage_full") {
    return entries_checked(open_store(name, true, inspected.kind));
  }
  return opened;
}

namespace {

// A URI that opens the file at path (made absolute) with the query's parameters.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::string uri = "file://";
  for (const char c : (ec ? path : absolute).string()) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '#':
        uri += "%23";
        break;
      case '?':
        uri += "%3F";
        break;
      default:
        uri += c;
    }
  }
  return uri + "?" + std::string(query);
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

off_t size_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
}

// 0 when this user (its file-system ids, as an open would check them) may use
// path as mode (R_OK, W_OK, X_OK) asks, else the errno; nothing is opened.
int access_refused(const std::filesystem::path& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

constexpr char kSelectUserVersion[] = "PRAGMA user_version";
constexpr char kCountTables[] = "SELECT count(*) FROM sqlite_master";
constexpr char kHasMigrationsTable[] =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'";
constexpr char kQuickCheck[] = "PRAGMA quick_check";
constexpr char kIntegrityCheck[] = "PRAGMA integrity_check";

// What SQLite reads at a store file: its marks of an owner, and whether a
// check of its pages finds it whole.
struct StoreRead {
  int rc = SQLITE_OK;  // the primary code of the first failure
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
  std::int64_t tables = 0;
  bool first_migration = false;  // the record of the first migration, with its digest
  bool damaged = false;          // by the check
};

// Reads the store file at path (links resolved) as SQLite reads it, through
// its write-ahead log when one is there, and writes no byte and makes no file:
// without a log, the file is the whole store and opens as immutable (no log or
// shared memory is made); with a log and its shared-memory index, the index
// is only read; with a log alone, no other connection has it open, so its
// index is built in this connection's memory under an exclusive lock (taken
// through a read-write handle, which only the store's own user has), with no
// checkpoint at the close. A store in the middle of a rollback journal's
// replay is not read. The check runs only on a store marked as ours.
StoreRead read_store(const std::filesystem::path& path, StoreCheck check) {
  const std::string log = path.string() + "-wal";
  const std::string shm = path.string() + "-shm";
  std::string uri;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  bool exclusive = false;
  if (!entry_exists(log)) {
    uri = file_uri(path, "immutable=1");
    flags |= SQLITE_OPEN_READONLY;
  } else if (!regular_file(log)) {
    return {SQLITE_CANTOPEN};
  } else if (entry_exists(shm)) {
    if (!regular_file(shm)) return {SQLITE_CANTOPEN};
    uri = file_uri(path, "mode=ro&readonly_shm=1");
    flags |= SQLITE_OPEN_READONLY;
  } else {
    if (entry_exists(path.string() + "-journal") || access_refused(path, R_OK | W_OK) != 0 ||
        access_refused(log, R_OK | W_OK) != 0) {
      return {SQLITE_CANTOPEN};
    }
    uri = file_uri(path, "mode=rw");
    flags |= SQLITE_OPEN_READWRITE;
    exclusive = true;
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  Connection connection(raw);
  if (opened != SQLITE_OK) return {opened & 0xFF};
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(raw, 5000);
  StoreRead out;
  const auto failed = [&out, raw] {
    out.rc = sqlite3_errcode(raw) & 0xFF;
    if (out.rc == SQLITE_OK || out.rc == SQLITE_ROW || out.rc == SQLITE_DONE) out.rc = SQLITE_ERROR;
    return out;
  };
  if (!connection.execute_batch(exclusive
                                    ? "PRAGMA locking_mode = EXCLUSIVE; PRAGMA query_only = 1;"
                                    : "PRAGMA query_only = 1;")) {
    return failed();
  }
  auto application_id = connection.query_one<std::int64_t>(kSelectApplicationId);
  if (!application_id) return failed();
  out.application_id = *application_id;
  auto user_version = connection.query_one<std::int64_t>(kSelectUserVersion);
  if (!user_version) return failed();
  out.user_version = *user_version;
  auto tables = connection.query_one<std::int64_t>(kCountTables);
  if (!tables) return failed();
  out.tables = *tables;
  auto migrations = connection.query_one<std::int64_t>(kHasMigrationsTable);
  if (!migrations) return failed();
  if (*migrations > 0) {
    // Another tool's table of that name may lack the columns: not our record.
    auto checksum = connection.query_optional<std::string>(kSelectChecksum, 1);
    if (!checksum) {
      const int rc = sqlite3_errcode(raw) & 0xFF;
      if (rc != SQLITE_ERROR && rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return failed();
      }
    }
    out.first_migration = checksum && *checksum && **checksum == sha256_hex(MIGRATIONS[0].script);
  }
  const bool ours = out.application_id == kStoreApplicationId || out.first_migration;
  const bool unclean = entry_exists(log);
  if (ours && (check == StoreCheck::kWhole || unclean)) {
    auto verdict = connection.query_one<std::string>(check == StoreCheck::kWhole ? kIntegrityCheck
                                                                                 : kQuickCheck);
    if (verdict) {
      out.damaged = *verdict != "ok";
    } else {
      const int rc = sqlite3_errcode(raw) & 0xFF;
      if (rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB) return failed();
      out.damaged = true;
    }
  }
  return out;
}

// Whose a store that SQLite read is: earlier releases set neither field, and
// recorded the first migration with its digest.
StoreKind store_owner(const StoreRead& read) {
  if (read.application_id == kStoreApplicationId) return StoreKind::kOurs;
  if (read.application_id != 0 || read.user_version != 0) return StoreKind::kForeign;
  if (read.first_migration) return StoreKind::kEarlier;
  return read.tables > 0 ? StoreKind::kForeign : StoreKind::kEmpty;
}

std::string error_text(int error) { return std::string(" (") + std::strerror(error) + ")"; }

std::string cannot_start(const std::string& subject, const std::string& found,
                         const std::string& advice) {
  return "Quorlen cannot start: " + subject + " " + found + ". " + advice +
         "; then start Quorlen again.\n";
}

// A command that moves entries (none missing) into a new folder beside
// them, named for this moment, and the folder.
std::pair<std::string, std::filesystem::path> set_aside(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& entries) {
  const std::filesystem::path aside = (folder.empty() ? std::filesystem::path(".") : folder) /
                                      ("store-set-aside-" + format_utc_compact(now_millis()));
  std::string command = "mkdir " + shell_quote(aside.string()) + " && mv";
  for (const std::filesystem::path& entry : entries) command += " " + shell_quote(entry.string());
  return {command + " " + shell_quote(aside.string() + "/"), aside};
}

std::string set_aside_command(const std::filesystem::path& folder,
                              const std::vector<std::filesystem::path>& entries) {
  return set_aside(folder, entries).first;
}

std::string capitalized(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// What stops the side file of the store at path, "-wal" or "-shm", from being
// used: empty when it is missing or a regular file this user can read and write.
std::string side_file_refusal(const std::filesystem::path& store, const char* suffix) {
  const std::filesystem::path side = store.string() + suffix;
  const bool log = std::string_view(suffix) == "-wal";
  const std::string subject = "the file " + side.string() + " beside its store " + store.string();
  const std::string what = log ? "write-ahead log" : "shared-memory index";
  struct stat info {};
  if (::lstat(side.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return cannot_start(subject, "cannot be reached by this user" + error_text(errno),
                        "Give this user access to the folder " + store.parent_path().string());
  }
  if (!S_ISREG(info.st_mode)) {
    return cannot_start(
        subject,
        std::string(S_ISDIR(info.st_mode) ? "is a folder" : "is not a regular file") +
            ", where the store keeps its " + what,
        "Move it away: " + set_aside_command(store.parent_path(), {side}));
  }
  if (const int refused = access_refused(side, R_OK | W_OK); refused != 0) {
    return cannot_start(
        subject, "cannot be read and written by this user" + error_text(refused),
        "Give this user read and write permission on it: chmod u+rw " + shell_quote(side.string()) +
            (log ? " (do not remove it, as it may hold the store's latest changes)" : ""));
  }
  return {};
}

}  // namespace

std::string store_replacement_advice(const std::filesystem::path& path) {
  const std::filesystem::path backups =
      (path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path()) / "backups";
  std::vector<std::filesystem::path> entries;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (entry_exists(path.string() + suffix)) entries.emplace_back(path.string() + suffix);
  }
  const auto [command, aside] = set_aside(path.parent_path(), entries);
  const std::string kept =
      " (" + aside.string() + " then keeps the store together with its -wal and -shm)";
  const auto backup = backup::newest_finished_backup(backups);
  if (!backup) {
    return "no finished backup is in " + backups.string() +
           (entries.empty() ? "; start afresh with an empty store"
                            : "; to start afresh with an empty store, run: " + command + kept);
  }
  std::string text = "to put the newest finished backup, " + backup->string() +
                     ", in the store's place, run: " + (entries.empty() ? "" : command + " && ") +
                     "cp " + shell_quote((*backup / "quorlen.sqlite3").string()) + " " +
                     shell_quote(path.string());
  if (entries.empty()) return text;
  return text + "; or, to start afresh with an empty store, run: " + command + kept;
}

StoreInspection inspect_store(const std::filesystem::path& path, StoreCheck check) {
  std::string subject = "its store " + path.string();
  StoreInspection out;
  const auto refuse = [&out](std::string text) {
    out.refusal = std::move(text);
    return out;
  };
  const auto replace = [&path] { return capitalized(store_replacement_advice(path)); };

  // The store as SQLite opens it: links resolved, its log and shared memory
  // beside the file they lead to.
  std::filesystem::path store = path;
  // Words for a store SQLite could not read, said once nothing else is found.
  std::string unread;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return refuse(
          cannot_start(subject, "cannot be reached by this user" + error_text(errno),
                       "Give this user access to the folder " + path.parent_path().string()));
    }
  } else {
    if (S_ISLNK(info.st_mode)) {
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
      if (::stat(path.c_str(), &info) != 0) {
        return refuse(cannot_start(subject,
                                   "is a link to " + target.string() + ", which does not exist",
                                   "Put the store back where the link points; otherwise, " +
                                       store_replacement_advice(path)));
      }
      store = std::filesystem::canonical(path, ec);
      if (ec) store = path;
      subject += " (a link to " + store.string() + ")";
    }
    if (S_ISDIR(info.st_mode)) {
      return refuse(cannot_start(subject, "is a folder, not a store file", replace()));
    }
    if (!S_ISREG(info.st_mode)) {
      return refuse(cannot_start(subject, "is not a regular file", replace()));
    }
    if (const int refused = access_refused(store, R_OK); refused != 0) {
      return refuse(cannot_start(subject, "cannot be read by this user" + error_text(refused),
                                 "Give this user read and write permission on it: chmod u+rw " +
                                     shell_quote(store.string()) + "; otherwise, " +
                                     store_replacement_advice(path)));
    }
    if (info.st_size == 0) {
      out.kind = StoreKind::kEmpty;
    } else {
      const StoreRead read = read_store(store, check);
      if (read.rc == SQLITE_NOTADB) {
        return refuse(cannot_start(
            subject, "is not a database (it holds something else, or is damaged)", replace()));
      }
      if (read.rc == SQLITE_CORRUPT || read.damaged) {
        return refuse(cannot_start(
            subject, "is damaged: SQLite finds it inconsistent, and Quorlen wrote nothing into it",
            replace()));
      }
      if (read.rc == SQLITE_BUSY || read.rc == SQLITE_LOCKED) {
        return refuse(cannot_start(subject, "is in use by another program",
                                   "Let that program end, or end it"));
      }
      if (read.rc != SQLITE_OK) {
        unread = cannot_start(
            subject, std::string("cannot be read as a database (") + sqlite3_errstr(read.rc) + ")",
            replace());
      } else {
        out.kind = store_owner(read);
      }
    }
    if (out.kind == StoreKind::kForeign) {
      return refuse(cannot_start(
          subject,
          "is another program's database, not a Quorlen store; Quorlen changed nothing in it",
          replace()));
    }
    if (const int refused = access_refused(store, W_OK); refused != 0) {
      return refuse(cannot_start(
          subject, "can be read but not written by this user" + error_text(refused),
          "Give this user write permission on it: chmod u+w " + shell_quote(store.string()) +
              "; otherwise, " + store_replacement_advice(path)));
    }
  }
  // SQLite makes the store, its log and its shared memory in this folder.
  const std::filesystem::path folder = store.parent_path().empty() ? "." : store.parent_path();
  if (const int refused = access_refused(folder, W_OK | X_OK); refused != 0) {
    return refuse(cannot_start(
        "the folder " + folder.string() + " of " + subject,
        "cannot be written by this user" + error_text(refused),
        "Give this user write permission on it: chmod u+wx " + shell_quote(folder.string())));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (std::string side = side_file_refusal(store, suffix); !side.empty()) {
      return refuse(std::move(side));
    }
  }
  if (!unread.empty()) return refuse(std::move(unread));
  // SQLite would drop a log beside a missing or empty store, or replay it
  // into a store made new: nothing of ours leaves one there (the store's
  // first page is written first).
  const std::filesystem::path log = store.string() + "-wal";
  if ((out.kind == StoreKind::kNone || size_of(store) == 0) && size_of(log) > 0) {
    return refuse(cannot_start("the file " + log.string() + " beside " + subject,
                               std::string("holds a write-ahead log, but the store ") +
                                   (out.kind == StoreKind::kNone ? "is missing" : "is empty"),
                               replace()));
  }
  return out;
}

}  // namespace quorlen::database

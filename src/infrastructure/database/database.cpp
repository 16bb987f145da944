#include "infrastructure/database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "common/hashing.h"
#include "common/storage_space.h"
#include "infrastructure/database/migrations.h"

namespace quorlen::database {

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
constexpr int kOpenFlags = 0x8046;
static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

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
  // Opening a deferred transaction writes nothing.
  const int injected = sql == "BEGIN DEFERRED" ? SQLITE_OK : injected_store_failure(db_);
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
  auto begun = connection.execute_batch("BEGIN DEFERRED");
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
  return tx->commit();
}

}  // namespace

namespace {

// One attempt at open_database; exclusive keeps the store locked by this
// connection for its life, with the write-ahead log's index in memory.
Result<Database> open_store(const std::string& name, bool exclusive) {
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
  std::string name = path.string();
  if (name.find('\0') != std::string::npos) return fail(database_error());
  // URI file names are on for the connection; a relative path that happens to
  // begin with "file:" must still name a plain file.
  if (name.starts_with("file:")) name.insert(0, "./");
  // A store or log that cannot be created for want of a free file entry is
  // answered by SQLite with no cause of its own.
  const auto entries_checked = [&path](Result<Database> opened) {
    if (!opened && opened.error().code == "database_operation_failed" &&
        has_no_free_entries(path.parent_path())) {
      return Result<Database>(fail(storage_full_error(StoragePlace::kDataFolder)));
    }
    return opened;
  };
  auto opened = entries_checked(open_store(name, false));
  // A disk without room for the shared-memory index (32 KiB) still opens a
  // store that needs no new pages: this process alone uses it.
  if (!opened && opened.error().code == "storage_full") {
    return entries_checked(open_store(name, true));
  }
  return opened;
}

std::string describe_unopenable_store(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  std::string found;
  if (S_ISDIR(info.st_mode)) {
    found = "is a folder, not a store file";
  } else if (!S_ISREG(info.st_mode)) {
    found = "is not a regular file";
  } else if (const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC); fd < 0) {
    found = std::string("cannot be read and written by this user (") + std::strerror(errno) + ")";
  } else {
    // Every SQLite database begins with these 16 bytes; an empty file is a new store.
    static constexpr std::string_view kHeader{"SQLite format 3\0", 16};
    std::array<char, 16> head{};
    const ssize_t got = ::read(fd, head.data(), head.size());
    const int error = errno;
    ::close(fd);
    if (got < 0) {
      found = std::string("cannot be read (") + std::strerror(error) + ")";
    } else if (got > 0 && std::string_view(head.data(), static_cast<std::size_t>(got)) != kHeader) {
      found = "is not a database (it holds something else, or is damaged)";
    }
  }
  if (found.empty()) return {};
  const std::filesystem::path backups = path.parent_path() / "backups";
  return "Quorlen cannot start: its store " + path.string() + " " + found +
         ". Put the store back from a backup (each folder in " + backups.string() +
         " holds one as " + path.filename().string() + "), or move " + path.string() +
         " away to start afresh with an empty store; then start Quorlen again.\n";
}

}  // namespace quorlen::database

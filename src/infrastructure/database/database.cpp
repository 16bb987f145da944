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
  std::string name = path.string();
  if (name.find('\0') != std::string::npos) return fail(database_error());
  // URI file names are on for the connection; a relative path that happens to
  // begin with "file:" must still name a plain file.
  if (name.starts_with("file:")) name.insert(0, "./");
  // Nothing is written into a file that is not known as ours, or that this
  // user could not keep writing.
  const StoreInspection inspected = inspect_store(path);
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

// Offsets in the 100-byte header every SQLite database begins with.
constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kUserVersionOffset = 60;
constexpr std::size_t kApplicationIdOffset = 68;
constexpr std::string_view kHeaderMagic{"SQLite format 3\0", 16};

std::int32_t header_field(const std::array<unsigned char, kHeaderSize>& header,
                          std::size_t offset) {
  const std::uint32_t value =
      (std::uint32_t{header[offset]} << 24) | (std::uint32_t{header[offset + 1]} << 16) |
      (std::uint32_t{header[offset + 2]} << 8) | std::uint32_t{header[offset + 3]};
  return static_cast<std::int32_t>(value);
}

// The first bytes of the file through SQLite's own file layer, whose close of
// the descriptor keeps the locks another connection of this process holds on
// that file (a plain close would drop them); a short file reads as zeros.
std::optional<std::array<unsigned char, kHeaderSize>> read_store_header(
    const std::filesystem::path& path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return std::nullopt;
  // The name as SQLite hands it to a file layer, with its journal and log names.
  std::error_code ec;
  const std::string store = std::filesystem::absolute(path, ec).string();
  if (ec) return std::nullopt;
  const std::unique_ptr<const char, void (*)(const char*)> name(
      sqlite3_create_filename(store.c_str(), (store + "-journal").c_str(), (store + "-wal").c_str(),
                              0, nullptr),
      [](const char* made) { sqlite3_free_filename(made); });
  if (name == nullptr) return std::nullopt;
  std::vector<std::max_align_t> storage(
      (static_cast<std::size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
      sizeof(std::max_align_t));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  int flags = 0;
  if (vfs->xOpen(vfs, name.get(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) !=
      SQLITE_OK) {
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    return std::nullopt;
  }
  std::array<unsigned char, kHeaderSize> header{};
  const int rc = file->pMethods->xRead(file, header.data(), kHeaderSize, 0);
  file->pMethods->xClose(file);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return std::nullopt;
  return header;
}

// A URI that opens the file at path as immutable: read without locks, and
// without its write-ahead log or shared memory, which are never made.
std::string immutable_uri(const std::filesystem::path& path) {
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
  return uri + "?immutable=1";
}

constexpr char kCountTables[] = "SELECT count(*) FROM sqlite_master";
constexpr char kHasMigrationsTable[] =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'";

// What the store file itself holds of an earlier release's: some table at
// all, and the record of the first migration with its digest. None when the
// file cannot be read as a database.
struct MainFileTables {
  bool any = false;
  bool first_migration = false;
};
std::optional<MainFileTables> read_main_file_tables(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(immutable_uri(path).c_str(), &raw,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Connection connection(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  auto tables = connection.query_one<std::int64_t>(kCountTables);
  if (!tables) return std::nullopt;
  MainFileTables found{*tables > 0, false};
  auto migrations = connection.query_one<std::int64_t>(kHasMigrationsTable);
  if (!migrations) return std::nullopt;
  if (*migrations > 0) {
    auto checksum = connection.query_optional<std::string>(kSelectChecksum, 1);
    found.first_migration = checksum && *checksum && **checksum == sha256_hex(MIGRATIONS[0].script);
  }
  return found;
}

// Whether the file at path holds text: read in blocks, so a long log is
// never held whole.
bool file_holds(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string window;
  std::array<char, 64 * 1024> block{};
  bool found = false;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    window.append(block.data(), static_cast<std::size_t>(got));
    if (window.find(text) != std::string::npos) {
      found = true;
      break;
    }
    window.erase(0, window.size() - std::min(window.size(), text.size() - 1));
  }
  ::close(fd);
  return found;
}

off_t size_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
}

// Whose the readable, regular store file at path is.
std::optional<StoreKind> store_owner(const std::filesystem::path& path, off_t size) {
  if (size == 0) return StoreKind::kEmpty;
  auto header = read_store_header(path);
  if (!header || size < static_cast<off_t>(kHeaderSize) ||
      std::string_view(reinterpret_cast<const char*>(header->data()), kHeaderMagic.size()) !=
          kHeaderMagic) {
    return std::nullopt;
  }
  const std::int32_t application_id = header_field(*header, kApplicationIdOffset);
  if (application_id == kStoreApplicationId) return StoreKind::kOurs;
  // Earlier releases set neither field.
  if (application_id != 0 || header_field(*header, kUserVersionOffset) != 0) {
    return StoreKind::kForeign;
  }
  auto tables = read_main_file_tables(path);
  if (!tables) return std::nullopt;
  if (tables->first_migration) return StoreKind::kEarlier;
  if (tables->any) return StoreKind::kForeign;
  // No table in the file itself: an earlier release's first start, killed
  // before the log was first folded into the store, left everything in the
  // log, whose first commit holds the digest of the first migration.
  const std::filesystem::path log = path.string() + "-wal";
  if (size_of(log) == 0) return StoreKind::kEmpty;
  return file_holds(log, sha256_hex(MIGRATIONS[0].script)) ? StoreKind::kEarlier
                                                           : StoreKind::kForeign;
}

std::string error_text(int error) { return std::string(" (") + std::strerror(error) + ")"; }

// 0 when this user (its file-system ids, as an open would check them) may use
// path as mode (R_OK, W_OK, X_OK) asks, else the errno; nothing is opened.
int access_refused(const std::filesystem::path& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

std::string cannot_start(const std::string& subject, const std::string& found,
                         const std::string& advice) {
  return "Quorlen cannot start: " + subject + " " + found + ". " + advice +
         "; then start Quorlen again.\n";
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
        "Move " + side.string() + " away");
  }
  if (const int refused = access_refused(side, R_OK | W_OK); refused != 0) {
    return cannot_start(
        subject, "cannot be read and written by this user" + error_text(refused),
        "Give this user read and write permission on it (chmod u+rw " + side.string() + ")" +
            (log ? "; do not remove it, as it may hold the store's latest changes" : ""));
  }
  return {};
}

}  // namespace

StoreInspection inspect_store(const std::filesystem::path& path) {
  const std::filesystem::path backups = path.parent_path() / "backups";
  const std::string subject = "its store " + path.string();
  const std::string from_backup = "put the store back from a backup (each folder in " +
                                  backups.string() + " holds one as " + path.filename().string() +
                                  ")";
  const std::string move_away =
      "move " + path.string() + " away to start afresh with an empty store";
  StoreInspection out;
  const auto refuse = [&out](std::string text) {
    out.refusal = std::move(text);
    return out;
  };

  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return refuse(
          cannot_start(subject, "cannot be reached by this user" + error_text(errno),
                       "Give this user access to the folder " + path.parent_path().string()));
    }
  } else {
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) {
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
      return refuse(cannot_start(
          subject, "is a link to " + target.string() + ", which does not exist",
          "Put the store back where the link points, " + from_backup + ", or remove the link " +
              path.string() + " to start afresh with an empty store"));
    }
    const std::string replace = "Put the store back from a backup (each folder in " +
                                backups.string() + " holds one as " + path.filename().string() +
                                "), or " + move_away;
    if (S_ISDIR(info.st_mode)) {
      return refuse(cannot_start(subject, "is a folder, not a store file", replace));
    }
    if (!S_ISREG(info.st_mode))
      return refuse(cannot_start(subject, "is not a regular file", replace));
    if (const int refused = access_refused(path, R_OK); refused != 0) {
      return refuse(cannot_start(subject, "cannot be read by this user" + error_text(refused),
                                 "Give this user read and write permission on it (chmod u+rw " +
                                     path.string() + "), " + from_backup + ", or " + move_away));
    }
    auto owner = store_owner(path, info.st_size);
    if (!owner) {
      return refuse(cannot_start(
          subject, "is not a database (it holds something else, or is damaged)", replace));
    }
    out.kind = *owner;
    if (out.kind == StoreKind::kForeign) {
      return refuse(cannot_start(
          subject,
          "is another program's database, not a Quorlen store; Quorlen changed nothing in it",
          "Move " + path.string() + " away, then " + from_backup +
              " or start afresh with an empty store"));
    }
    if (const int refused = access_refused(path, W_OK); refused != 0) {
      return refuse(cannot_start(subject,
                                 "can be read but not written by this user" + error_text(refused),
                                 "Give this user write permission on it (chmod u+w " +
                                     path.string() + "), or " + from_backup));
    }
  }
  // SQLite makes the store, its log and its shared memory in this folder.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  if (const int refused = access_refused(folder, W_OK | X_OK); refused != 0) {
    return refuse(
        cannot_start("the folder " + folder.string() + " of " + subject,
                     "cannot be written by this user" + error_text(refused),
                     "Give this user write permission on it (chmod u+wx " + folder.string() + ")"));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (std::string side = side_file_refusal(path, suffix); !side.empty()) {
      return refuse(std::move(side));
    }
  }
  // SQLite would replay a log into a store made new: nothing of ours leaves one
  // beside a missing or empty store (the store's first page is written first).
  const std::filesystem::path log = path.string() + "-wal";
  if ((out.kind == StoreKind::kNone || out.kind == StoreKind::kEmpty) && size_of(log) > 0) {
    return refuse(cannot_start(
        "the file " + log.string() + " beside its store " + path.string(),
        std::string("holds a write-ahead log, but the store ") +
            (out.kind == StoreKind::kNone ? "is missing" : "is empty"),
        "Put the store back from a backup (each folder in " + backups.string() + " holds one as " +
            path.filename().string() + ") and move " + log.string() +
            " away, or move it away alone to start afresh with an empty store"));
  }
  return out;
}

}  // namespace quorlen::database

#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "common/poison_lock.h"

namespace quorlen::database {

// "database_operation_failed", "error.generic", retryable, no details. Every
// SQLite failure becomes this; SQLite's own code and text are dropped.
AppError database_error();
// The error of a failed SQLite call on db that answered rc: storage_full of
// the data folder when the store's file system had no room (SQLITE_FULL, or
// an I/O error whose system error is ENOSPC or EDQUOT), store_busy_error()
// when another connection held the lock past the busy time-out (SQLITE_BUSY),
// database_error() otherwise.
AppError database_error(sqlite3* db, int rc);
// "database_busy", "error.databaseBusy", retryable, no details: another
// program held the store's lock for longer than the connection waits. The
// same step can be tried again once it lets go.
AppError store_busy_error();
bool is_store_busy(const AppError& error);
// The answer a writing step on db gives instead of running when the storage
// seam fails it (SQLITE_FULL for no room, an I/O error otherwise), or SQLITE_OK.
int injected_store_failure(sqlite3* db);
// "database_lock_failed", "error.generic", retryable, no details.
AppError database_lock_error();

class Connection;

// One prepared statement. Lives only inside the operation that prepared it,
// under the same lock hold; it must not outlive the guard of its connection.
//
// Parameters are bound by number (1-based). Bind failures are kept and
// reported by the next step(), so binds can be chained:
//   auto stmt = conn.prepare(kSql);
//   if (!stmt) return fail(stmt.error());
//   stmt->bind(1, id).bind(2, title);
//   auto changed = stmt->run();
// Every parameter must be bound before the first step.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  // Any other integer; an unsigned value above the signed 64-bit range fails.
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
           !std::is_same_v<I, std::int64_t>) Statement& bind(int index, I value) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        bind_failed_ = true;
        return *this;
      }
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  // Stored as INTEGER 0 or 1.
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  Statement& bind_null(int index);
  Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
  template <typename V>
  Statement& bind(int index, const std::optional<V>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... V>
  Statement& bind_all(const V&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Steps once: true when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows; answers the number of rows changed.
  Result<std::int64_t> run();

  // Column reads of the current row, 0-based. A NULL, a value of another type
  // or an integer out of range fails, except into std::optional (NULL reads as
  // none). INTEGER reads into double; nothing else converts. TEXT read as
  // std::string_view stays valid until the next step or reset.
  template <typename T>
  Result<T> column(int index) const;
  // Columns 0..N-1 of the current row.
  template <typename... T>
  Result<std::tuple<T...>> columns() const;

  // Steps once and reads column 0; no row answers none.
  template <typename T>
  Result<std::optional<T>> query_optional();
  // Steps once and reads column 0; no row is a failure.
  template <typename T>
  Result<T> query_one();
  // Steps through every row and collects map(*this), which answers Result<R>.
  template <typename F>
  auto collect(F&& map)
      -> Result<std::vector<typename std::invoke_result_t<F&, Statement&>::value_type>>;

  // Makes the statement ready to run again within the same operation, with
  // every parameter unbound.
  void reset();

  int parameter_count() const;
  int column_count() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lease = nullptr);
  // Finalises the statement, or hands a cached one back reset.
  void release();
  void record_bind(int index, int rc);
  // The column's value in the current row, or null when there is no row or
  // no such column. The connection runs without a mutex, so the value's own
  // readers may be used on it; each read costs one call into the statement
  // instead of one per type check and conversion.
  sqlite3_value* column_value(int index) const;
  // Reads value, which is not null, as T; the type rules of column().
  template <typename T>
  static Result<T> read_value(sqlite3_value* value);
  static std::string_view raw_text_view(sqlite3_value* value);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* lease_ = nullptr;  // a cached statement's in-use mark, cleared on release
  bool bind_failed_ = false;
  bool started_ = false;     // parameters are checked before the first step
  bool has_row_ = false;     // the last step left a row to read
  int row_columns_ = 0;      // columns of that row
  std::vector<bool> bound_;  // index 0 unused
};

class Transaction;

// The store's one SQLite connection. Reached only through the guard of
// lock_database(), which serialises every use in the process.
class Connection {
 public:
  explicit Connection(sqlite3* db);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Prepares one statement; text after the first statement is refused.
  Result<Statement> prepare(std::string_view sql);
  // As prepare, for statements run often: the first call prepares sql for long
  // use (SQLITE_PREPARE_PERSISTENT) and keeps it with the connection; the
  // Statement answered resets it when it goes, for the next call. While one is
  // out, a call with the same sql gets a fresh statement.
  Result<Statement> prepare_cached(std::string_view sql);
  // Runs a batch of statements, results ignored.
  Result<void> execute_batch(const std::string& sql);
  // Prepares and runs one statement with the given parameters (?1, ?2, ...);
  // answers the number of rows changed.
  template <typename... V>
  Result<std::int64_t> execute(std::string_view sql, const V&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(values...);
    return stmt->run();
  }

  // Prepares, binds ?1, ?2, ... and reads column 0 of the first row; no row
  // answers none.
  template <typename T, typename... V>
  Result<std::optional<T>> query_optional(std::string_view sql, const V&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(values...);
    return stmt->template query_optional<T>();
  }
  // As query_optional, but no row is a failure.
  template <typename T, typename... V>
  Result<T> query_one(std::string_view sql, const V&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(values...);
    return stmt->template query_one<T>();
  }

  // Closes the connection; from then on every statement fails. Idempotent.
  void close();

  // True while a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* db_;
  std::unordered_map<std::string, Cached> cached_;  // by SQL text; finalised on close
};

// "BEGIN IMMEDIATE" ... "COMMIT": the write lock is taken at the start, so a
// transaction that reads before it writes (a guarded save) waits for another
// program's writer as a lone write does, instead of failing at its first
// write. Must not outlive the guard it was opened under. When it goes without a successful commit
// it sends "ROLLBACK", but only while the connection is still inside a transaction.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // A failed commit rolls back before it answers the error.
  Result<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  void rollback_if_open();
  Connection* connection_;  // null once ended
};

inline Result<Transaction> begin_transaction(Connection& connection) {
  return Transaction::begin(connection);
}

using DatabaseGuard = PoisonLock<Connection>::Guard;

// The process's single store connection behind one poisonable lock.
class Database {
 public:
  explicit Database(Connection connection);
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  // Exclusive use of the connection until the guard goes, or
  // "database_lock_failed" once an earlier holder ended abnormally.
  Result<DatabaseGuard> lock() { return lock_->lock(); }

 private:
  std::unique_ptr<PoisonLock<Connection>> lock_;
};

// Opens (creating it when missing), configures and migrates the store file,
// once inspect_store finds nothing against it (else "database_operation_failed"
// before SQLite touches the file). A new store is stamped with
// kStoreApplicationId first, an earlier release's in the migrations'
// transaction. On any failure the connection is closed before the error is
// returned. Where the disk has no room for the log's shared-memory file
// ("storage_full"), the store is opened once more in exclusive locking mode,
// which keeps that index in memory: no other connection can use the store
// while this one is open.
Result<Database> open_database(const std::filesystem::path& path);

// The application_id of every store this program makes ("QRLN"). A new store
// gets it before its first other write, so its first bytes on disk name it.
inline constexpr std::int32_t kStoreApplicationId = 0x51524C4E;

// Whose the file at a store's path is.
enum class StoreKind {
  kNone,     // nothing there: a new store
  kEmpty,    // zero bytes, or a database with no table (its log read) and no owner named
  kOurs,     // a store with kStoreApplicationId
  kEarlier,  // no application_id, but an earlier release's record of its first migration
  kForeign,  // anything else: another program's database
};

struct StoreInspection {
  StoreKind kind = StoreKind::kNone;
  // Empty when the store can be opened as it stands; else one line ending in
  // a line break, for standard error: which file, what was found there and
  // what the user can do about it.
  std::string refusal;
};

// How far inspect_store checks a store of ours beyond reading it: a quick
// check of every page when the last run did not end cleanly (a "-wal" is
// left), or the whole check (pages and indexes) always.
enum class StoreCheck { kIfUnclean, kWhole };

// Looks at the store at path (through a link, at the file it leads to), its
// folder and its "-wal" and "-shm" before the store is opened for writing:
// what each is, whether this user (its file-system ids) can read and write
// it, whose the store is and whether SQLite reads it whole. The store is read
// as SQLite reads it, with its log, and no byte is written and no file made.
StoreInspection inspect_store(const std::filesystem::path& path,
                              StoreCheck check = StoreCheck::kIfUnclean);

// open_database with what inspect_store found at path just before, so a
// start reads the store once.
Result<Database> open_database(const std::filesystem::path& path, const StoreInspection& inspected);

// What a user can do instead of using the store at path, as a clause for
// printed words: shell commands (paths quoted for the shell) that set the
// store aside with its "-wal" and "-shm", together, in a new folder beside
// it, then copy the newest finished backup's store into its place, so no old
// log replays into it; or that only set it aside, to start afresh.
std::string store_replacement_advice(const std::filesystem::path& path);

// Runs write, and again each time it answers store_busy_error(), for as long
// as keep_waiting answers true: for a step whose effect is already done
// outside the store (an exported file in place), which must be recorded
// however long another program holds the lock. Each try waits the busy
// time-out itself. The last answer is passed on.
Result<void> write_when_free(const std::function<Result<void>()>& write,
                             const std::function<bool()>& keep_waiting);

// The guard every store operation takes first and keeps for its whole run.
inline Result<DatabaseGuard> lock_database(Database& database) { return database.lock(); }

// Closes the connection once the holder before it is done, so SQLite folds the write-ahead
// log into the store file; every later operation answers "database_operation_failed". A
// poisoned lock leaves the connection open (the log is replayed at the next open).
void close_database(Database& database);

// --- template definitions ---

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
Result<T> Statement::column(int index) const {
  sqlite3_value* value = column_value(index);
  if (value == nullptr) return fail(database_error());
  return read_value<T>(value);
}

template <typename T>
Result<T> Statement::read_value(sqlite3_value* value) {
  const int type = sqlite3_value_type(value);
  if constexpr (detail::IsOptional<T>::value) {
    if (type == SQLITE_NULL) return T{};
    auto inner = read_value<typename T::value_type>(value);
    if (!inner) return fail(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (type != SQLITE_INTEGER) return fail(database_error());
    return sqlite3_value_int64(value) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    if (type != SQLITE_INTEGER) return fail(database_error());
    const std::int64_t v = sqlite3_value_int64(value);
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return fail(database_error());
      }
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
        return fail(database_error());
      }
    }
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (type == SQLITE_INTEGER) return static_cast<T>(sqlite3_value_int64(value));
    if (type != SQLITE_FLOAT) return fail(database_error());
    return static_cast<T>(sqlite3_value_double(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (type != SQLITE_TEXT) return fail(database_error());
    return std::string(raw_text_view(value));
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    if (type != SQLITE_TEXT) return fail(database_error());
    return raw_text_view(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (type != SQLITE_BLOB) return fail(database_error());
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
    if (data == nullptr) return T{};
    return T(data, data + sqlite3_value_bytes(value));
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

template <typename... T>
Result<std::tuple<T...>> Statement::columns() const {
  std::tuple<std::optional<T>...> read;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (!ok) return;
       auto v = column<T>(static_cast<int>(I));
       if (!v) {
         ok = false;
         return;
       }
       std::get<I>(read).emplace(std::move(*v));
     }()),
     ...);
  }
  (std::index_sequence_for<T...>{});
  if (!ok) return fail(database_error());
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<T...>(std::move(*std::get<I>(read))...);
  }
  (std::index_sequence_for<T...>{});
}

template <typename T>
Result<std::optional<T>> Statement::query_optional() {
  auto row = step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<T>{};
  auto v = column<T>(0);
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

template <typename T>
Result<T> Statement::query_one() {
  auto v = query_optional<T>();
  if (!v) return fail(v.error());
  if (!*v) return fail(database_error());
  return std::move(**v);
}

template <typename F>
auto Statement::collect(F&& map)
    -> Result<std::vector<typename std::invoke_result_t<F&, Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, Statement&>::value_type> out;
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto item = map(*this);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
}

}  // namespace quorlen::database

/*
 * Reads the single settings record, tells whether jobs or sessions are active, and counts or
 * removes data past its retention cutoffs. Each public database operation runs under the lock, and
 * database errors pass through unchanged, while text that cannot be read as settings becomes
 * "settings_invalid". The count and delete queries share the same strict comparison, so equal
 * cutoffs select the same rows in both as long as the data does not change between the two calls.
 */
#include "infrastructure/database/settings_store.h"

#include "common/clock.h"
#include "common/json_reader.h"

namespace quorlen::database {

namespace {

constexpr std::string_view kSelectSettings =
    "SELECT value_json FROM app_settings WHERE key = 'main'";

// EXISTS yields exactly one row holding 0 or 1, which suits query_count, and the search can stop
// at the first match.
constexpr std::string_view kAnyActiveJob =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE status IN ('queued','running'))";
constexpr std::string_view kAnyActiveSession =
    "SELECT EXISTS(SELECT 1 FROM stt_sessions WHERE state IN ('recording','paused'))";

constexpr std::string_view kCountExpiredHistory =
    "SELECT COUNT(*) FROM history_events WHERE created_at < ?1";
constexpr std::string_view kCountExpiredVoiceCache =
    "SELECT COUNT(*) FROM provider_voice_cache WHERE updated_at < ?1";

// Must keep the same condition as the matching count query, or the announced number and the
// deleted rows drift apart.
constexpr std::string_view kDeleteExpiredHistory =
    "DELETE FROM history_events WHERE created_at < ?1";
constexpr std::string_view kDeleteExpiredVoiceCache =
    "DELETE FROM provider_voice_cache WHERE updated_at < ?1";
constexpr std::string_view kDeleteArtifactRow =
    "DELETE FROM job_artifacts WHERE relative_path = ?1";
constexpr std::string_view kDeleteMediaRow = "DELETE FROM media_assets WHERE relative_path = ?1";
// SQLite evaluates every right-hand side against the row's old values, so the second CASE still
// sees 'recoverable' although state is assigned before it. Sessions in other states lose only the
// path and keep their state and error code.
constexpr std::string_view kExpireRecoveryManifest =
    "UPDATE stt_sessions SET recovery_manifest_path = NULL,\n"
    "state = CASE WHEN state = 'recoverable' THEN 'failed' ELSE state END,\n"
    "last_error_code = CASE WHEN state = 'recoverable' THEN 'recovery_expired' ELSE "
    "last_error_code END,\n"
    "updated_at = ?2 WHERE recovery_manifest_path = ?1";

AppError settings_invalid() { return make_error("settings_invalid", "error.generic", false); }

// One integer of a single-row query with one bound value (none when `value` is
// not given).
Result<std::int64_t> query_count(Connection& connection, std::string_view sql,
                                 std::optional<std::int64_t> value) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return fail(stmt.error());
  // The EXISTS queries have no ?1 to bind, so they pass no value.
  if (value) stmt->bind(1, *value);
  return stmt->query_one<std::int64_t>();
}

}  // namespace

Result<AppSettings> load_app_settings(Database& database) {
  auto stored = load_stored_app_settings(database);
  if (!stored) return fail(std::move(stored.error()));
  // Defaults stand in only for a missing row; a stored text that cannot be read has already failed
  // above and is not papered over.
  return stored->value_or(default_app_settings());
}

Result<std::optional<AppSettings>> load_stored_app_settings(Database& database) {
  // Declared outside the block so that the text outlives the statement and the guard; parsing then
  // runs without holding the lock.
  std::optional<std::string> text;
  {
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    auto stmt = (*guard)->prepare(kSelectSettings);
    if (!stmt) return fail(stmt.error());
    auto read = stmt->query_optional<std::string>();
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  if (!text) return std::optional<AppSettings>();
  // One object, blanks around it only (no array form, no byte-order mark),
  // and no key of it twice, known or not.
  const std::size_t start = text->find_first_not_of(" \t\n\r");
  // Blank text in an existing row is not the same as no row: it gives npos here and fails, where a
  // missing row has returned none.
  if (start == std::string::npos || (*text)[start] != '{') return fail(settings_invalid());
  auto document = json::Document::parse(*text);
  // The failed parse is tested first, since the document may be dereferenced only when there is
  // one. The key check covers the root object's own keys.
  if (!document || document->repeated_keys(document->root()) != nullptr) {
    return fail(settings_invalid());
  }
  auto settings = json::read_value<AppSettings>(document->root(), json::ReadContext{&*document});
  if (!settings) return fail(settings_invalid());
  return std::optional<AppSettings>(std::move(*settings));
}

Result<bool> has_active_work(Database& database) {
  // One guard spans both queries, so nobody who takes the lock can change a job or session between
  // them.
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto jobs = query_count(**guard, kAnyActiveJob, std::nullopt);
  if (!jobs) return fail(jobs.error());
  auto sessions = query_count(**guard, kAnyActiveSession, std::nullopt);
  if (!sessions) return fail(sessions.error());
  return *jobs != 0 || *sessions != 0;
}

Result<RetentionCounts> count_retention_candidates(Database& database, std::int64_t history_cutoff,
                                                   std::int64_t cache_cutoff) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto history = query_count(**guard, kCountExpiredHistory, history_cutoff);
  if (!history) return fail(history.error());
  auto cache = query_count(**guard, kCountExpiredVoiceCache, cache_cutoff);
  if (!cache) return fail(cache.error());
  // COUNT(*) is never negative, so the casts to unsigned lose nothing.
  return RetentionCounts{static_cast<std::uint64_t>(*history), static_cast<std::uint64_t>(*cache)};
}

Result<void> apply_retention_deletes(Database& database, std::int64_t history_cutoff,
                                     std::int64_t cache_cutoff,
                                     std::span<const std::string> artifact_paths,
                                     std::span<const std::string> media_paths,
                                     std::span<const std::string> recovery_manifest_paths) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  // Begun after the guard is taken, so the transaction object is destroyed before the lock is
  // released. Each early return below leaves without reaching commit.
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  if (auto run = connection.execute(kDeleteExpiredHistory, history_cutoff); !run) {
    return fail(run.error());
  }
  if (auto run = connection.execute(kDeleteExpiredVoiceCache, cache_cutoff); !run) {
    return fail(run.error());
  }
  for (const std::string& path : artifact_paths) {
    if (auto run = connection.execute(kDeleteArtifactRow, path); !run) return fail(run.error());
  }
  for (const std::string& path : media_paths) {
    if (auto run = connection.execute(kDeleteMediaRow, path); !run) return fail(run.error());
  }
  for (const std::string& path : recovery_manifest_paths) {
    // One path can expire several sessions, and a path that matches none updates no row without
    // failing. The clock is read per path, so the times within one call may differ slightly.
    if (auto run = connection.execute(kExpireRecoveryManifest, path, now_millis()); !run) {
      return fail(run.error());
    }
  }
  return tx->commit();
}

}  // namespace quorlen::database

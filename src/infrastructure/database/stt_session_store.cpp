/*
 * Creates, reads, changes and deletes rows of stt_sessions, and records media assets linked to
 * them. Functions that take a Database lock it themselves; those that take a Connection run under
 * the lock, and where there is one the transaction, of their caller. Changes to a session put
 * their state conditions into the SQL and judge success by the number of rows changed. Creating a
 * session or switching its device ends by reading the row back through get_stt_session, so the
 * caller receives what is stored.
 */
#include "infrastructure/database/stt_session_store.h"

#include "common/clock.h"
#include "common/uuid.h"
#include "infrastructure/database/projects.h"
#include "infrastructure/database/validation.h"

namespace quorlen::database {
namespace {

// map_stt_session_row reads these columns by position, so the order here, in kSttSessionColumns
// and in the mapper must change together.
constexpr std::string_view kGetSessionSql =
    "SELECT id, project_id, source_kind, locale, state, engine_id, input_device_id, elapsed_ms, "
    "raw_recording_enabled, last_error_code, requested_speaker_count, detected_speaker_count, "
    "diarization_state, diarization_error_code, created_at, updated_at\n"
    "FROM stt_sessions WHERE id = ?1";

// ?7 fills created_at, updated_at and started_at, so a new session carries one identical time in
// all three.
constexpr std::string_view kInsertSessionSql =
    "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
    "recovery_manifest_path, raw_recording_enabled, created_at, updated_at, engine_id, "
    "input_device_id, started_at, requested_speaker_count, diarization_state)\n"
    "VALUES (?1, ?2, ?3, ?4, 'ready', ?5, ?6, ?7, ?7, ?8, ?9, ?7, ?10, ?11)";

constexpr std::string_view kDeleteSessionSql = "DELETE FROM stt_sessions WHERE id = ?1";

constexpr std::string_view kCountRecoverableSql =
    "SELECT COUNT(*) FROM stt_sessions WHERE state = 'recoverable'";

// The source kind and state are tested in the same statement that writes, so an unsuitable session
// is left untouched and shows up as zero changed rows.
constexpr std::string_view kSwitchDeviceSql =
    "UPDATE stt_sessions SET input_device_id = ?2, updated_at = ?3\n"
    "WHERE id = ?1 AND source_kind = 'live' AND state IN ('recording','paused','recoverable')";

// Paused sessions keep their state; a matched row has any earlier last_error_code overwritten.
constexpr std::string_view kMarkInterruptedSql =
    "UPDATE stt_sessions SET state = 'recoverable', last_error_code = 'recording_interrupted', "
    "updated_at = ?1 WHERE state = 'recording'";

// The LEFT JOIN keeps sessions without segments, and COUNT(g.id) skips the NULL such a row
// carries, so they report 0 where COUNT(*) would report 1. The limit applies after sorting, so the
// sessions dropped are those updated longest ago.
constexpr std::string_view kRecoverableSessionsSql =
    "SELECT s.id, s.project_id, s.locale, COUNT(g.id), s.updated_at\n"
    "FROM stt_sessions s LEFT JOIN transcript_segments g ON g.session_id = s.id\n"
    "WHERE s.project_id = ?1 AND s.state = 'recoverable'\n"
    "GROUP BY s.id ORDER BY s.updated_at DESC LIMIT 100";

constexpr std::string_view kInsertMediaAssetSql =
    "INSERT INTO media_assets(id, project_id, relative_path, media_kind, byte_size, sha256, "
    "metadata_json, created_at)\n"
    "VALUES (?1, ?2, ?3, 'audio', ?4, ?5, ?6, ?7)";

constexpr std::string_view kLinkMediaAssetSql =
    "UPDATE stt_sessions SET media_asset_id = ?2 WHERE id = ?1";

Result<RecoverableSession> map_recoverable_row(const Statement& row) {
  auto cols = row.columns<std::string, std::string, std::string, std::int64_t, std::int64_t>();
  if (!cols) return fail(cols.error());
  auto& [id, project_id, locale, segment_count, updated_at] = *cols;
  return RecoverableSession{std::move(id), std::move(project_id), std::move(locale), segment_count,
                            updated_at};
}

}  // namespace

// The type list follows the column order of the query. Neighbours often share a type, so swapping
// for instance locale and state would still compile and fill the wrong fields. A column that may
// be NULL is read as an optional.
Result<SttSession> map_stt_session_row(const Statement& row) {
  auto cols = row.columns<std::string, std::string, std::string, std::string, std::string,
                          std::optional<std::string>, std::optional<std::string>, std::int64_t,
                          bool, std::optional<std::string>, std::uint8_t, std::uint8_t, std::string,
                          std::optional<std::string>, std::int64_t, std::int64_t>();
  if (!cols) return fail(cols.error());
  // These names refer into the tuple held by cols, which is not const, so the moves below take the
  // strings over instead of copying them.
  auto& [id, project_id, source_kind, locale, state, engine_id, input_device_id, elapsed_ms,
         raw_recording_enabled, last_error_code, requested, detected, diarization_state,
         diarization_error_code, created_at, updated_at] = *cols;
  SttSession session;
  session.id = std::move(id);
  session.project_id = std::move(project_id);
  session.source_kind = std::move(source_kind);
  session.locale = std::move(locale);
  session.state = std::move(state);
  session.engine_id = std::move(engine_id);
  session.input_device_id = std::move(input_device_id);
  session.elapsed_ms = elapsed_ms;
  session.raw_recording_enabled = raw_recording_enabled;
  session.last_error_code = std::move(last_error_code);
  session.requested_speaker_count = requested;
  session.detected_speaker_count = detected;
  session.diarization_state = std::move(diarization_state);
  session.diarization_error_code = std::move(diarization_error_code);
  session.created_at = created_at;
  session.updated_at = updated_at;
  return session;
}

// The statement must already have its parameters bound. Any query that yields the same five
// columns in the same order can use this.
Result<std::vector<RecoverableSession>> collect_recoverable_rows(Statement& statement) {
  return statement.collect(map_recoverable_row);
}

Result<SttSession> get_stt_session(Database& database, std::string_view session_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kGetSessionSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, session_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A step that succeeds without a row means the id is unknown, which is reported apart from a
  // database error.
  if (!*row) return fail(validation_error("stt_session"));
  return map_stt_session_row(*stmt);
}

// The checks run in a fixed order and the first failure decides the error: a bad locale for an
// inactive project is reported as "stt_session", not as a locale error. Nothing is written until
// all of them pass.
Result<std::string> insert_stt_session(Connection& connection, std::string_view project_id,
                                       std::string_view source_kind, std::string_view locale,
                                       std::string_view engine_id,
                                       const std::optional<std::string>& input_device_id,
                                       bool raw_recording_enabled,
                                       std::uint8_t requested_speaker_count) {
  if (source_kind != "live" && source_kind != "import") {
    return fail(validation_error("stt_session"));
  }
  auto status = get_project_status(connection, project_id);
  if (!status) return fail(status.error());
  // The outer result tells whether the query worked, the inner optional whether the project
  // exists. A missing and an inactive project give the same error.
  if (!*status || **status != "active") return fail(validation_error("stt_session"));
  if (requested_speaker_count < 1 || requested_speaker_count > 10) {
    return fail(validation_error("stt_session"));
  }
  auto locale_ok = validate_locale(locale);
  if (!locale_ok) return fail(locale_ok.error());
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  const std::int64_t now = now_millis();
  const std::string_view diarization = requested_speaker_count == 1 ? "disabled" : "pending";
  // The arguments bind to ?1 to ?11 in order; the nullopt is ?5, which leaves
  // recovery_manifest_path NULL.
  auto inserted = connection.execute(kInsertSessionSql, *id, project_id, source_kind, locale,
                                     std::nullopt, raw_recording_enabled, now, engine_id,
                                     input_device_id, requested_speaker_count, diarization);
  if (!inserted) return fail(inserted.error());
  return std::move(*id);
}

Result<SttSession> create_stt_session(Database& database, std::string_view project_id,
                                      std::string_view source_kind, std::string_view locale,
                                      std::string_view engine_id,
                                      const std::optional<std::string>& input_device_id,
                                      bool raw_recording_enabled,
                                      std::uint8_t requested_speaker_count) {
  // Declared outside the block so that the id outlives the guard. The lock is released at the end
  // of the block, before get_stt_session takes it again.
  Result<std::string> id;
  {
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    id = insert_stt_session(**guard, project_id, source_kind, locale, engine_id, input_device_id,
                            raw_recording_enabled, requested_speaker_count);
  }
  if (!id) return fail(id.error());
  // Reading back also supplies columns the insert leaves to the table, such as elapsed_ms and
  // detected_speaker_count.
  return get_stt_session(database, *id);
}

Result<void> delete_stt_session(Database& database, std::string_view session_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto deleted = (*guard)->execute(kDeleteSessionSql, session_id);
  if (!deleted) return fail(deleted.error());
  // Zero rows means no session had this id, so deleting the same session twice fails the second
  // time.
  if (*deleted != 1) return fail(validation_error("stt_session"));
  return {};
}

// Counts over all projects and without a limit: with 120 recoverable sessions in one project this
// answers 120, while list_recoverable_sessions returns 100.
Result<std::uint64_t> count_recoverable_sessions(Database& database) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kCountRecoverableSql);
  if (!stmt) return fail(stmt.error());
  return stmt->query_one<std::uint64_t>();
}

Result<SttSession> switch_session_input_device(Database& database, std::string_view session_id,
                                               std::string_view input_device_id) {
  if (input_device_id != "system-default" && input_device_id != "desktop-default") {
    return fail(validation_error("input_device"));
  }
  {
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    auto changed = (*guard)->execute(kSwitchDeviceSql, session_id, input_device_id, now_millis());
    if (!changed) return fail(changed.error());
    // An unknown id, an imported session and a session in another state all end here with the same
    // error.
    if (*changed != 1) return fail(validation_error("stt_session"));
  }
  return get_stt_session(database, session_id);
}

// Touches every session in 'recording', including one that is really running, so it must finish
// before any recording starts. Running it again at once answers 0, because no row is left in that
// state.
Result<std::int64_t> mark_interrupted_recordings(Database& database) {
  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  return (*guard)->execute(kMarkInterruptedSql, now);
}

Result<std::vector<RecoverableSession>> list_recoverable_sessions(Connection& connection,
                                                                  std::string_view project_id) {
  auto stmt = connection.prepare(kRecoverableSessionsSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, project_id);
  return collect_recoverable_rows(*stmt);
}

// Makes two writes, the asset row and then the link. Without a transaction around them, a failed
// link would leave the asset row behind. A session that already had an asset now points to the new
// one, and the older asset row stays.
Result<std::string> insert_media_asset(Connection& connection, std::string_view session_id,
                                       std::string_view project_id, std::string_view relative_path,
                                       std::int64_t byte_size, std::string_view sha256_hex,
                                       std::string_view metadata_json) {
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  const std::int64_t now = now_millis();
  auto inserted = connection.execute(kInsertMediaAssetSql, *id, project_id, relative_path,
                                     byte_size, sha256_hex, metadata_json, now);
  if (!inserted) return fail(inserted.error());
  auto linked = connection.execute(kLinkMediaAssetSql, session_id, *id);
  // Only a failed statement counts as an error. For an unknown session the update changes no row,
  // and the asset remains recorded without a link.
  if (!linked) return fail(linked.error());
  return std::move(*id);
}

Result<std::string> insert_media_asset(Database& database, std::string_view session_id,
                                       std::string_view project_id, std::string_view relative_path,
                                       std::int64_t byte_size, std::string_view sha256_hex,
                                       std::string_view metadata_json) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
  // Declared after the guard, so it is destroyed first and the transaction ends while the lock is
  // still held.
  auto tx = begin_transaction(conn);
  if (!tx) return fail(tx.error());
  auto id = insert_media_asset(conn, session_id, project_id, relative_path, byte_size, sha256_hex,
                               metadata_json);
  // Leaves before the commit, relying on the transaction object to undo the unfinished writes when
  // it goes out of scope.
  if (!id) return fail(id.error());
  auto committed = tx->commit();
  // The id is handed out only once the commit has succeeded, so a caller never gets the id of an
  // asset that was not kept.
  if (!committed) return fail(committed.error());
  return id;
}

}  // namespace quorlen::database

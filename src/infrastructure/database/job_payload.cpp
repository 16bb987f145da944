/*
 * Writes a synthesis job with all its rows and reads its payload back. Both calls keep the text
 * work outside the database lock: the payload is serialised and checked before the lock is taken,
 * and parsed after it is released. The writes share one transaction with the history event last,
 * and an early return leaves that transaction uncommitted.
 */
#include "infrastructure/database/job_payload.h"

#include "infrastructure/database/history.h"
#include "infrastructure/database/validation.h"

namespace quorlen::database {

namespace {

// Without rows MAX is NULL and COALESCE gives -1, so the first job gets 0; after a largest
// position of 7 the next job gets 8.
constexpr std::string_view kNextQueuePosition =
    "SELECT COALESCE(MAX(position), -1) + 1 FROM job_queue_order";

// Parameter 12 fills both created_at and updated_at. The retry count is not listed, so a new row
// takes the column's default.
constexpr std::string_view kInsertJob =
    "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, completed_units, "
    "total_units, error_code, retryable, effective_settings_json, created_at, updated_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)";

constexpr std::string_view kInsertJobInput =
    "INSERT INTO job_inputs(job_id, payload_version, payload_json, created_at) VALUES (?1, 1, ?2, "
    "?3)";

constexpr std::string_view kInsertQueueRow =
    "INSERT INTO job_queue_order(job_id, position, updated_at) VALUES (?1, ?2, ?3)";

constexpr std::string_view kSelectPayload = "SELECT payload_json FROM job_inputs WHERE job_id = ?1";

AppError payload_invalid() { return make_error("job_payload_invalid", "error.generic", false); }
AppError payload_missing() { return make_error("job_payload_missing", "error.generic", false); }

}  // namespace

Result<void> enqueue_synthesis_job(Database& database, const JobSummary& summary,
                                   std::string_view effective_settings_json,
                                   const SynthesisRequest& request) {
  // Built before the lock so the serialisation holds up no other user.
  const std::string payload =
      serialize_durable_job_payload({DurableJobKind::kTtsSynthesis, request});
  // Text that is not UTF-8 could be stored but never read back as JSON.
  if (!json::is_valid_utf8(payload)) return fail(payload_invalid());

  // The guard is declared before the transaction and so outlives it: on an early return the
  // transaction ends while the lock is still held.
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());

  // Read under the same lock and transaction as the inserts, so no other user of this database
  // object can be given the same position before the queue row is written.
  std::int64_t position = 0;
  {
    auto stmt = connection.prepare(kNextQueuePosition);
    if (!stmt) return fail(stmt.error());
    auto next = query_single_i64(*stmt);
    if (!next) return fail(next.error());
    position = *next;
  }
  {
    auto stmt = connection.prepare(kInsertJob);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(summary.id, summary.project_id, summary.label, enum_text(summary.kind),
                   enum_text(summary.status), enum_text(summary.engine_location),
                   summary.completed_units, summary.total_units, summary.error_code,
                   summary.retryable, effective_settings_json, summary.updated_at);
    if (auto run = stmt->run(); !run) return fail(run.error());
  }
  if (auto run = connection.execute(kInsertJobInput, summary.id, payload, summary.updated_at);
      !run) {
    return fail(run.error());
  }
  if (auto run = connection.execute(kInsertQueueRow, summary.id, position, summary.updated_at);
      !run) {
    return fail(run.error());
  }
  const std::string metadata =
      write_history_metadata({{"kind", std::string(enum_text(summary.kind))},
                              {"location", std::string(enum_text(summary.engine_location))}});
  if (auto event =
          insert_history_event(connection, "job_queued", summary.id, metadata, summary.updated_at);
      !event) {
    return fail(event.error());
  }
  return tx->commit();
}

Result<DurableJobPayload> load_job_payload(Database& database, std::string_view job_id) {
  std::string text;
  {
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    auto stmt = (*guard)->prepare(kSelectPayload);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, job_id);
    auto read = stmt->query_optional<std::string>();
    if (!read) return fail(read.error());
    // The outer value tells whether the query worked, the inner one whether there was a row. An
    // absent row is no query failure and gets its own code.
    if (!*read) return fail(payload_missing());
    text = std::move(**read);
  }
  // Parsed after the lock is released.
  auto payload = read_durable_job_payload(text);
  // Whatever the reader objected to, callers see this one code.
  if (!payload) return fail(payload_invalid());
  return std::move(*payload);
}

}  // namespace quorlen::database

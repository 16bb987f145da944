/*
 * Keeps the state of jobs in the database: reads single jobs and lists, moves jobs between
 * statuses, and records their output files. A change of status and its history event are written
 * in one transaction, so neither is stored without the other. The updates name the expected status
 * in their WHERE clause, so a job that has moved on in the meantime stays as it is. Functions
 * given a Database take its lock themselves, while the helpers work on a connection or statement
 * whose lock is already held.
 */
#include "infrastructure/database/jobs.h"

#include <algorithm>

#include "common/clock.h"
#include "infrastructure/database/history.h"
#include "infrastructure/database/stored_enum.h"

namespace quorlen::database {

namespace {

// The left join keeps a job that has no queue row and reports its position as 0. The 13 columns
// must stay in the order in which map_job_row reads them, here and in the list query below.
constexpr std::string_view kGetJobSummary =
    "SELECT jobs.id, jobs.project_id, jobs.label, jobs.kind, jobs.status, jobs.engine_location,\n"
    "jobs.completed_units, jobs.total_units, jobs.error_code, jobs.retryable,\n"
    "jobs.retry_count, COALESCE(job_queue_order.position, 0), jobs.updated_at\n"
    "FROM jobs LEFT JOIN job_queue_order ON job_queue_order.job_id = jobs.id\n"
    "WHERE jobs.id = ?1";

// A job with a row in hidden_jobs is dropped by the NULL test on the joined id. Running jobs come
// first, then queued ones, then the rest; within a group the queue position decides, and the
// latest update breaks ties. The limit applies after the sort, so beyond 500 jobs the ones cut off
// come from the end of that order.
constexpr std::string_view kListJobs =
    "SELECT jobs.id, jobs.project_id, jobs.label, jobs.kind, jobs.status, jobs.engine_location,\n"
    "jobs.completed_units, jobs.total_units, jobs.error_code, jobs.retryable,\n"
    "jobs.retry_count, COALESCE(job_queue_order.position, 0), jobs.updated_at\n"
    "FROM jobs\n"
    "LEFT JOIN job_queue_order ON job_queue_order.job_id = jobs.id\n"
    "LEFT JOIN hidden_jobs ON hidden_jobs.job_id = jobs.id\n"
    "WHERE hidden_jobs.job_id IS NULL\n"
    "ORDER BY CASE jobs.status WHEN 'running' THEN 0 WHEN 'queued' THEN 1 ELSE 2 END,\n"
    "job_queue_order.position, jobs.updated_at DESC\n"
    "LIMIT 500";

// The inner join leaves out a job without a queue row, as it has no place in the order. At most
// the first 100 are returned.
constexpr std::string_view kListQueuedJobIds =
    "SELECT jobs.id FROM jobs\n"
    "JOIN job_queue_order ON job_queue_order.job_id = jobs.id\n"
    "LEFT JOIN hidden_jobs ON hidden_jobs.job_id = jobs.id\n"
    "WHERE jobs.status = 'queued' AND hidden_jobs.job_id IS NULL\n"
    "ORDER BY job_queue_order.position LIMIT 100";

constexpr std::string_view kSelectJobStatus = "SELECT status FROM jobs WHERE id = ?1";

// An earlier attempt's row goes: a job has one output file.
constexpr std::string_view kDeleteJobArtifacts = "DELETE FROM job_artifacts WHERE job_id = ?1";
// Jobs whose project id is NULL or not text are left out here, since the reader below takes both
// ids as plain strings. EXISTS yields 1 or 0 for the artifact flag.
constexpr std::string_view kListJobFiles =
    "SELECT id, project_id, EXISTS(SELECT 1 FROM job_artifacts WHERE job_id = jobs.id) FROM jobs\n"
    "WHERE typeof(id) = 'text' AND typeof(project_id) = 'text'";
constexpr std::string_view kInsertArtifact =
    "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, sha256, "
    "created_at) VALUES (?1, ?2, 'audio', ?3, ?4, ?5, ?6)";
// RETURNING hands back the unit count for the history event without a second query. A job that is
// not running matches no row, so nothing is returned.
constexpr std::string_view kCompleteRunningJob =
    "UPDATE jobs SET status = 'completed', completed_units = total_units, error_code = NULL, "
    "retryable = 0, updated_at = ?1 WHERE id = ?2 AND status = 'running' RETURNING total_units";

constexpr std::string_view kTransitionJob =
    "UPDATE jobs SET status = ?1, completed_units = ?2, error_code = ?3, retryable = ?4, "
    "updated_at = ?5 WHERE id = ?6 AND status = ?7";

// Progress may repeat or grow but not fall or pass the total. For a running job at 2 of 4 units,
// the values 2, 3 and 4 update the row, while 1 and 5 match nothing.
constexpr std::string_view kUpdateJobProgress =
    "UPDATE jobs SET completed_units = ?1, updated_at = ?2\n"
    "WHERE id = ?3 AND status = 'running' AND ?1 >= completed_units AND ?1 <= total_units";

// Takes the jobs with the oldest update first, at most 500 in one call.
constexpr std::string_view kSelectRunningJobs =
    "SELECT id FROM jobs WHERE status = 'running' ORDER BY updated_at LIMIT 500";

constexpr std::string_view kFailInterruptedJob =
    "UPDATE jobs SET status = 'failed', error_code = 'app_interrupted', retryable = 1, "
    "updated_at = ?1 WHERE id = ?2 AND status = 'running'";

// The history event of a move to `target`; none for queued.
std::optional<std::string_view> transition_event(JobStatus target) {
  switch (target) {
    case JobStatus::kRunning:
      return "job_started";
    case JobStatus::kCompleted:
      return "job_completed";
    case JobStatus::kFailed:
      return "job_failed";
    case JobStatus::kCancelled:
      return "job_cancelled";
    case JobStatus::kQueued:
      return std::nullopt;
  }
  return std::nullopt;
}

// The history event of a job's move: its completed units and whether it may be retried.
Result<void> record_transition(Connection& connection, std::string_view event_type,
                               std::string_view job_id, std::int64_t completed_units,
                               bool retryable, std::int64_t now) {
  // The number and the flag are turned into text because insert_history_event refuses values that
  // are not strings. Three units without a retry give {"completedUnits":"3","retryable":"false"}.
  const std::string metadata =
      write_history_metadata({{"completedUnits", std::to_string(completed_units)},
                              {"retryable", retryable ? "true" : "false"}});
  auto event = insert_history_event(connection, event_type, job_id, metadata, now);
  if (!event) return fail(event.error());
  return {};
}

}  // namespace

AppError invalid_job_transition_error() {
  return make_error("invalid_job_transition", "error.generic", false);
}

Result<JobSummary> map_job_row(const Statement& row) {
  // The types are matched to the columns by position, so a change to the SELECT lists, this type
  // list, the names bound below or the field order of JobSummary has to be made in all of them
  // together.
  auto c =
      row.columns<std::string, std::optional<std::string>, std::string, std::string, std::string,
                  std::string, std::int64_t, std::int64_t, std::optional<std::string>, bool,
                  std::int64_t, std::int64_t, std::int64_t>();
  if (!c) return fail(c.error());
  // Binds by reference, so the moves below take the strings out of the row's values instead of
  // copying them.
  auto& [id, project_id, label, kind_text, status_text, location_text, completed, total, error_code,
         retryable, retry_count, position, updated_at] = *c;
  // The three enum columns hold text. One that does not decode fails the row instead of being
  // replaced by a default.
  auto kind = decode_stored_enum<JobKind>(kind_text);
  if (!kind) return fail(kind.error());
  auto status = decode_stored_enum<JobStatus>(status_text);
  if (!status) return fail(status.error());
  auto location = decode_stored_enum<EngineLocation>(location_text);
  if (!location) return fail(location.error());
  return JobSummary{std::move(id),
                    std::move(project_id),
                    std::move(label),
                    *kind,
                    *status,
                    *location,
                    completed,
                    total,
                    std::move(error_code),
                    retryable,
                    retry_count,
                    position,
                    updated_at};
}

Result<std::vector<std::string>> collect_job_id_rows(Statement& statement) {
  return statement.collect([](Statement& row) { return row.column<std::string>(0); });
}

Result<JobSummary> get_job_summary(Database& database, std::string_view job_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kGetJobSummary);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, job_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // The query itself worked but found no job with this id.
  if (!*row) return fail(validation_error("job"));
  return map_job_row(*stmt);
}

Result<std::vector<JobSummary>> list_jobs(Database& database) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kListJobs);
  if (!stmt) return fail(stmt.error());
  return stmt->collect([](Statement& row) { return map_job_row(row); });
}

Result<std::vector<std::string>> list_queued_job_ids(Database& database) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kListQueuedJobIds);
  if (!stmt) return fail(stmt.error());
  return collect_job_id_rows(*stmt);
}

Result<void> transition_job_status(Database& database, std::string_view job_id,
                                   std::span<const std::string_view> allowed, JobStatus target,
                                   std::int64_t completed_units,
                                   std::optional<std::string_view> error_code, bool retryable) {
  // A move to queued has no event, so it is refused here before the database is touched.
  auto event_type = transition_event(target);
  if (!event_type) return fail(invalid_job_transition_error());

  std::string current;
  {
    // This lock covers just the read and is released before the update takes it again. In between
    // another thread may change the job, which is why the status read here goes into the update as
    // a condition.
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    auto stmt = (*guard)->prepare(kSelectJobStatus);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, job_id);
    auto status = stmt->query_optional<std::string>();
    if (!status) return fail(status.error());
    if (!*status) return fail(validation_error("job"));
    current = std::move(**status);
  }
  // The allowed statuses are compared as stored text, so callers pass the database spelling.
  if (std::find(allowed.begin(), allowed.end(), current) == allowed.end()) {
    return fail(invalid_job_transition_error());
  }

  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  auto changed = connection.execute(kTransitionJob, enum_text(target), completed_units, error_code,
                                    retryable, now, job_id, current);
  if (!changed) return fail(changed.error());
  // No row matched, so the job was removed or its status changed after the read. If it was read as
  // queued and has been cancelled since, the cancellation stands and no event is written.
  if (*changed != 1) return fail(validation_error("job"));
  if (auto event =
          record_transition(connection, *event_type, job_id, completed_units, retryable, now);
      !event) {
    return event;
  }
  return tx->commit();
}

Result<void> complete_job_with_artifact(Database& database, std::string_view job_id,
                                        const AudioArtifactFile& file,
                                        const std::function<Result<void>()>& place) {
  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  // Completing the job comes first, as it also tests that the job exists and is running. When it
  // does not match, the call ends before the artifact rows are touched.
  auto total_units = connection.query_optional<std::int64_t>(kCompleteRunningJob, now, job_id);
  if (!total_units) return fail(total_units.error());
  if (!*total_units) return fail(validation_error("job"));
  if (auto removed = connection.execute(kDeleteJobArtifacts, job_id); !removed) {
    return fail(removed.error());
  }
  auto inserted = connection.execute(kInsertArtifact, file.id, job_id, file.relative_path,
                                     file.byte_size, file.sha256, now);
  if (!inserted) return fail(inserted.error());
  // The event name can be dereferenced unchecked because transition_event has one for completed
  // jobs. Completed units equal the total here, so the returned total is what gets recorded.
  if (auto event = record_transition(connection, *transition_event(JobStatus::kCompleted), job_id,
                                     **total_units, false, now);
      !event) {
    return event;
  }
  // Runs after all the writes and right before the commit, so a failure in placing returns with
  // the status, artifact and event uncommitted. The database lock is held meanwhile, so a slow
  // callback holds up other users. An empty function is skipped.
  if (place) {
    if (auto placed = place(); !placed) return placed;
  }
  return tx->commit();
}

Result<void> drop_job_artifacts(Database& database, std::string_view job_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  // The number of removed rows is not looked at: a job without an artifact counts as success.
  auto removed = (*guard)->execute(kDeleteJobArtifacts, job_id);
  if (!removed) return fail(removed.error());
  return {};
}

Result<std::vector<JobFiles>> list_job_files(Database& database) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kListJobFiles);
  if (!stmt) return fail(stmt.error());
  return stmt->collect([](Statement& row) -> Result<JobFiles> {
    auto cols = row.columns<std::string, std::string, std::int64_t>();
    if (!cols) return fail(cols.error());
    auto& [id, project_id, has_artifact] = *cols;
    return JobFiles{std::move(id), std::move(project_id), has_artifact != 0};
  });
}

Result<JobSummary> update_job_progress(Database& database, std::string_view job_id,
                                       std::int64_t completed_units) {
  if (completed_units < 0) return fail(validation_error("progress"));
  {
    // The block releases the lock before get_job_summary below takes it for itself.
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    const std::int64_t now = now_millis();
    auto changed = (*guard)->execute(kUpdateJobProgress, completed_units, now, job_id);
    if (!changed) return fail(changed.error());
    // One error stands for an unknown job, a job that is not running, a value below the stored one
    // and a value above the total.
    if (*changed != 1) return fail(validation_error("progress"));
  }
  // Read under a new lock, so the summary may already contain a change made after this update.
  return get_job_summary(database, job_id);
}

Result<std::int64_t> recover_interrupted_jobs(Database& database) {
  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  std::vector<std::string> ids;
  {
    // The ids are collected in full and the statement is finished before the loop starts changing
    // the rows it selected.
    auto stmt = connection.prepare(kSelectRunningJobs);
    if (!stmt) return fail(stmt.error());
    auto read = collect_job_id_rows(*stmt);
    if (!read) return fail(read.error());
    ids = std::move(*read);
  }
  const std::string metadata = write_history_metadata({{"retryable", "true"}});
  // All jobs share one timestamp and one transaction, so an error at any of them returns before
  // the commit, and none is marked as failed.
  for (const std::string& id : ids) {
    auto changed = connection.execute(kFailInterruptedJob, now, id);
    if (!changed) return fail(changed.error());
    auto event = insert_history_event(connection, "job_recovered_as_failed", id, metadata, now);
    if (!event) return fail(event.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace quorlen::database

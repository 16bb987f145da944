/*
 * Carries out the queue and history commands as short sequences of store calls, and turns their
 * results into JSON. Commands that change several rows take the store lock, open a transaction,
 * write the rows together with a history event and commit. They let go of the lock before they
 * read back the job list or summary through the database handle. Cancelling and retrying then
 * report the stored row as a progress event, and a retry also makes sure the worker runs. Errors
 * are passed up as results, and a return before the commit leaves the transaction uncommitted.
 */
#include "ipc/queue_commands.h"

#include <array>
#include <optional>
#include <string_view>
#include <tuple>

#include "common/json_writer.h"
#include "infrastructure/database/job_payload.h"
#include "ipc/job_progress.h"
#include "ipc/job_worker.h"
#include "ipc/records/response_records.h"

namespace quorlen::ipc {
namespace {

// The statuses a job may be cancelled from. The store's transition refuses a job in another
// status, so a second cancel of the same job fails.
constexpr std::array<std::string_view, 2> kCancellable = {"queued", "running"};

// Looks at every row, whatever the job's status, so a requeued job lands behind finished ones too.
// Positions 0 to 5 give 6; an empty table gives -1 + 1 = 0.
constexpr std::string_view kNextQueuePosition =
    "SELECT COALESCE(MAX(position), -1) + 1 FROM job_queue_order";
// The WHERE clause repeats the retry condition because the caller checked it under an earlier hold
// of the lock. If the job has changed since, no row is updated and the caller sees a count of 0.
constexpr std::string_view kRequeueFailedJob =
    "UPDATE jobs SET status = 'queued', completed_units = 0, error_code = NULL, retryable = 0, "
    "retry_count = retry_count + 1, updated_at = ?1 WHERE id = ?2 AND status = 'failed' AND "
    "retryable = 1";
// Gives no row both for an unknown job and for one that is not queued, so the two are refused
// alike.
constexpr std::string_view kSelectQueuedPosition =
    "SELECT job_queue_order.position FROM job_queue_order JOIN jobs ON jobs.id = "
    "job_queue_order.job_id WHERE jobs.id = ?1 AND jobs.status = 'queued'";
// Descending order with LIMIT 1 picks the closest smaller position. With queued jobs at 0 and 2
// and a running one at 1, the search from 2 finds 0.
constexpr std::string_view kSelectNeighbourAbove =
    "SELECT job_queue_order.job_id, job_queue_order.position FROM job_queue_order JOIN jobs ON "
    "jobs.id = job_queue_order.job_id WHERE jobs.status = 'queued' AND job_queue_order.position < "
    "?1 ORDER BY job_queue_order.position DESC LIMIT 1";
constexpr std::string_view kSelectNeighbourBelow =
    "SELECT job_queue_order.job_id, job_queue_order.position FROM job_queue_order JOIN jobs ON "
    "jobs.id = job_queue_order.job_id WHERE jobs.status = 'queued' AND job_queue_order.position > "
    "?1 ORDER BY job_queue_order.position ASC LIMIT 1";
constexpr std::string_view kSetQueuePosition =
    "UPDATE job_queue_order SET position = ?1, updated_at = ?2 WHERE job_id = ?3";
// OR IGNORE passes over jobs that are already hidden. They keep their first hidden_at, and the
// number of changed rows counts only newly hidden jobs.
constexpr std::string_view kHideFinishedJobs =
    "INSERT OR IGNORE INTO hidden_jobs(job_id, hidden_at) SELECT id, ?1 FROM jobs WHERE status IN "
    "('completed', 'cancelled')";
constexpr std::string_view kDeleteHistory = "DELETE FROM history_events";

AppError job_not_retryable() { return make_error("job_not_retryable", "error.validation", false); }

// The retried job's rows, in one transaction under one hold of the store lock.
Result<void> requeue_failed_job(application::AppState& state, const std::string& job_id,
                                std::int64_t retry_count) {
  // One reading of the clock stamps the job, its queue row and the history event alike.
  const std::int64_t now = state.clock();
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  database::Connection& connection = **guard;
  // Declared after the guard and therefore destroyed before it, so the transaction ends while the
  // store lock is still held.
  auto transaction = database::begin_transaction(connection);
  if (!transaction) return fail(transaction.error());
  auto position = connection.query_one<std::int64_t>(kNextQueuePosition);
  if (!position) return fail(position.error());
  auto requeued = connection.execute(kRequeueFailedJob, now, job_id);
  if (!requeued) return fail(requeued.error());
  // Zero rows means the job stopped being failed and retryable after the caller's check. Returning
  // here keeps its queue position and the history unchanged.
  if (*requeued != 1) return fail(validation_error("job"));
  auto moved = connection.execute(kSetQueuePosition, *position, now, job_id);
  if (!moved) return fail(moved.error());
  // The event records the count after this retry: retry_count is the value read before the update,
  // so 3 is written as "4".
  auto event = database::insert_history_event(
      connection, "job_retried", job_id,
      database::write_history_metadata({{"retryCount", std::to_string(retry_count + 1)}}), now);
  if (!event) return fail(event.error());
  return transaction->commit();
}

}  // namespace

Result<database::JobSummary> cancel_job(const std::shared_ptr<application::AppHandle>& app,
                                        application::AppState& state, const IdRequest& request) {
  {
    // This block ends the registry lock before the store is used. A job without a flag is no error
    // here, since the transition below decides the outcome.
    auto flags = state.cancel_flags.lock();
    if (!flags) return fail(flags.error());
    if (auto found = (*flags)->find(request.id); found != (*flags)->end()) {
      found->second->cancel();
    }
  }
  // The cancelled job is stored with 0 completed units, no error code and not retryable.
  if (auto moved = database::transition_job_status(state.database_handle, request.id, kCancellable,
                                                   JobStatus::kCancelled, 0, std::nullopt, false);
      !moved) {
    return fail(moved.error());
  }
  // Read back after the change, so that the event and the answer both carry the row as stored.
  auto summary = database::get_job_summary(state.database_handle, request.id);
  if (!summary) return fail(summary.error());
  emit_job_progress(*app, *summary);
  return summary;
}

Result<database::JobSummary> retry_job(const std::shared_ptr<application::AppHandle>& app,
                                       application::AppState& state, const IdRequest& request) {
  auto before = database::get_job_summary(state.database_handle, request.id);
  if (!before) return fail(before.error());
  // Checked ahead of the update to answer the specific error code. The update itself would only
  // show that no row matched.
  if (before->status != JobStatus::kFailed || !before->retryable) return fail(job_not_retryable());
  // The payload is loaded only to learn whether it reads, and is then dropped. Doing this before
  // the requeue leaves a job without its input failed and in its old place.
  if (auto payload = database::load_job_payload(state.database_handle, request.id); !payload) {
    return fail(payload.error());
  }
  if (auto requeued = requeue_failed_job(state, request.id, before->retry_count); !requeued) {
    return fail(requeued.error());
  }
  auto summary = database::get_job_summary(state.database_handle, request.id);
  if (!summary) return fail(summary.error());
  emit_job_progress(*app, *summary);
  // Comes last, so none of the error returns above starts the worker, and the job is already
  // committed as queued when it does start.
  ensure_job_worker(app);
  return summary;
}

Result<std::vector<database::JobSummary>> move_job(application::AppState& state,
                                                   const MoveJobRequest& request) {
  {
    // The block closes the transaction and frees the store lock before list_jobs goes through the
    // database handle again.
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    database::Connection& connection = **guard;
    auto transaction = database::begin_transaction(connection);
    if (!transaction) return fail(transaction.error());
    auto position = connection.query_optional<std::int64_t>(kSelectQueuedPosition, request.id);
    if (!position) return fail(position.error());
    // The outer result tells whether the query ran, the inner optional whether it found a queued
    // job.
    if (!*position) return fail(validation_error("job"));
    const bool up = request.direction == MoveDirection::kUp;
    auto neighbour_query = connection.prepare(up ? kSelectNeighbourAbove : kSelectNeighbourBelow);
    if (!neighbour_query) return fail(neighbour_query.error());
    neighbour_query->bind(1, **position);
    auto found = neighbour_query->step();
    if (!found) return fail(found.error());
    // Without a neighbour the job is already at that end. The code falls through to a commit with
    // nothing written and still answers the list.
    if (*found) {
      auto neighbour = neighbour_query->columns<std::string, std::int64_t>();
      if (!neighbour) return fail(neighbour.error());
      // The id and position are copied out before the reset, which ends the SELECT before the
      // updates write to the table it reads.
      const auto [neighbour_id, neighbour_position] = *neighbour;
      neighbour_query->reset();
      const std::int64_t now = state.clock();
      // Swaps the two positions: a job at 2 with its neighbour at 0 takes 0, then the neighbour
      // takes 2. Both rows hold 0 in between, so the updates must share the transaction.
      auto moved = connection.execute(kSetQueuePosition, neighbour_position, now, request.id);
      if (!moved) return fail(moved.error());
      auto swapped = connection.execute(kSetQueuePosition, **position, now, neighbour_id);
      if (!swapped) return fail(swapped.error());
      auto event = database::insert_history_event(
          connection, "job_reordered", request.id,
          database::write_history_metadata({{"direction", up ? "up" : "down"}}), now);
      if (!event) return fail(event.error());
    }
    if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  }
  return database::list_jobs(state.database_handle);
}

Result<std::vector<database::JobSummary>> clear_completed_jobs(application::AppState& state) {
  {
    const std::int64_t now = state.clock();
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    database::Connection& connection = **guard;
    auto transaction = database::begin_transaction(connection);
    if (!transaction) return fail(transaction.error());
    auto hidden = connection.execute(kHideFinishedJobs, now);
    if (!hidden) return fail(hidden.error());
    // Clearing again with nothing new to hide writes no event.
    if (*hidden > 0) {
      auto event = database::insert_history_event(
          connection, "completed_jobs_cleared", std::nullopt,
          database::write_history_metadata({{"count", std::to_string(*hidden)}}), now);
      if (!event) return fail(event.error());
    }
    if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  }
  return database::list_jobs(state.database_handle);
}

Result<database::HistoryPage> list_history(application::AppState& state,
                                           const HistoryPageRequest& request) {
  // The view points into the request, which outlives the call. Together with before it forms the
  // cursor, where the id separates events of the same time. The limit is checked by the store's
  // function, not here.
  std::optional<std::string_view> before_id;
  if (request.before_id) before_id = *request.before_id;
  return database::list_history_page(state.database_handle, request.before, before_id,
                                     request.limit);
}

Result<void> clear_history(application::AppState& state) {
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  // A single statement, so no explicit transaction is opened.
  auto deleted = (*guard)->execute(kDeleteHistory);
  if (!deleted) return fail(deleted.error());
  return {};
}

std::string serialize_job_list_json(const std::vector<database::JobSummary>& jobs) {
  json::Writer out;
  serialize_job_list(out, jobs);
  return out.take();
}

std::string serialize_job_summary_json(const database::JobSummary& job) {
  json::Writer out;
  serialize_job_summary(out, job);
  return out.take();
}

std::string serialize_history_page(const database::HistoryPage& page) {
  json::Writer out;
  out.begin_object();
  serialize_history_field(out, "items", page.items);
  // On the last page both cursor fields are empty and are written as null, not left out.
  out.member("nextBefore", page.next_before).member("nextBeforeId", page.next_before_id);
  out.end_object();
  return out.take();
}

}  // namespace quorlen::ipc

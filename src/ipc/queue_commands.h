#pragma once

#include <memory>
#include <string>
#include <vector>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/history.h"
#include "infrastructure/database/jobs.h"

// The Queue view's commands over the stored jobs and history.
namespace quorlen::ipc {

// Raises the job's cancel flag when it runs, then moves it from queued or running
// to cancelled, reports it with "job-progress" and answers it. The flag stays
// raised when the move fails. The registry lock is never held with the store's.
Result<database::JobSummary> cancel_job(const std::shared_ptr<application::AppHandle>& app,
                                        application::AppState& state, const IdRequest& request);

// Queues a failed, retryable job again at the end of the queue with its progress
// and error cleared and one more retry counted, reports it with "job-progress",
// starts the worker and answers it. The stored input must still read.
Result<database::JobSummary> retry_job(const std::shared_ptr<application::AppHandle>& app,
                                       application::AppState& state, const IdRequest& request);

// Swaps a queued job with its nearest queued neighbour in the direction and
// answers the job list; at either end nothing changes and no event is written.
Result<std::vector<database::JobSummary>> move_job(application::AppState& state,
                                                   const MoveJobRequest& request);

// Hides every completed and cancelled job from the job lists (they stay
// stored) and answers the job list.
Result<std::vector<database::JobSummary>> clear_completed_jobs(application::AppState& state);

// A page of history, newest first.
Result<database::HistoryPage> list_history(application::AppState& state,
                                           const HistoryPageRequest& request);

// Deletes every history event, recording none.
Result<void> clear_history(application::AppState& state);

std::string serialize_job_list_json(const std::vector<database::JobSummary>& jobs);
std::string serialize_job_summary_json(const database::JobSummary& job);
// {"items", "nextBefore", "nextBeforeId"}.
std::string serialize_history_page(const database::HistoryPage& page);

}  // namespace quorlen::ipc

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "application/app_handle.h"
#include "common/app_error.h"
#include "infrastructure/database/jobs.h"

namespace quorlen::ipc {

inline constexpr std::string_view kJobProgressEvent = "job-progress";

// Sends "job-progress" with the summary's JSON form to the window. Never fails
// towards the caller: an event that cannot be sent is lost.
void emit_job_progress(application::AppHandle& app, const database::JobSummary& summary);

// The job a progress write belongs to.
struct JobContext {
  std::shared_ptr<application::AppHandle> app;
  std::string job_id;
};

// Writes completed units units_before + 1 (never down, never past the total, only
// while the job runs) and on success emits the summary the store answers; the
// store's refusal (field "progress") is returned and nothing is emitted.
Result<void> advance_job_progress(const JobContext& job, std::int64_t units_before);

// The progress of a one-segment job after the system voice: one unit.
inline Result<void> report_job_progress(const JobContext& job) {
  return advance_job_progress(job, 0);
}

}  // namespace quorlen::ipc

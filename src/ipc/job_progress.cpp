/*
 * Stores one more completed unit than the caller had before, then announces the summary the store
 * hands back, so an event shows recorded values and a refused write sends none.
 */
#include "ipc/job_progress.h"

#include <limits>

#include "common/json_writer.h"
#include "ipc/records/response_records.h"

namespace quorlen::ipc {

void emit_job_progress(application::AppHandle& app, const database::JobSummary& summary) {
  try {
    json::Writer out;
    serialize_job_summary(out, summary);
    app.emit(kJobProgressEvent, out.str());
  } catch (...) {
    // Lost; the next event carries the whole state again.
  }
}

Result<void> advance_job_progress(const JobContext& job, std::int64_t units_before) {
  auto state = job.app->state();
  if (!state) return fail(validation_error("progress"));
  // The maximum is turned away because units_before + 1 below would overflow; 0 is the lowest
  // count accepted and writes 1.
  if (units_before < 0 || units_before == std::numeric_limits<std::int64_t>::max()) {
    return fail(validation_error("progress"));
  }
  auto summary =
      database::update_job_progress(state->database_handle, job.job_id, units_before + 1);
  if (!summary) return fail(summary.error());
  emit_job_progress(*job.app, *summary);
  return {};
}

}  // namespace quorlen::ipc

#pragma once

#include <string_view>

#include "common/app_error.h"
#include "common/records/durable_job_payload.h"
#include "common/records/synthesis_request.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/jobs.h"

namespace quorlen::database {

// Stores a new synthesis job in one transaction: the job row from `summary`
// (its retry count and queue position are not used), the payload built from
// `request`, a queue position one past the largest ever given, and the
// "job_queued" event. On any failure no row of the job remains.
Result<void> enqueue_synthesis_job(Database& database, const JobSummary& summary,
                                   std::string_view effective_settings_json,
                                   const SynthesisRequest& request);

// The job's stored payload: "job_payload_missing" without one,
// "job_payload_invalid" when it does not read.
Result<DurableJobPayload> load_job_payload(Database& database, std::string_view job_id);

}  // namespace quorlen::database

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/store_enums.h"
#include "common/records/synthesis_request.h"
#include "common/records/voice_summary.h"

namespace quorlen::ipc {

// Checks a request completely, then queues it as a durable job and answers the
// job's id. Nothing is written until every check has passed; the request is
// stored as the checks leave it (engine filled in, local emphasis marked, the
// pronunciation rules applied). When the voice snapshot or the job's read-back
// fails, the job stays queued, the error is answered, no event goes out and the
// worker is not started. Blocks while it resolves the voice: call it on the
// pool for blocking work.
Result<std::string> synthesize(const std::shared_ptr<application::AppHandle>& app,
                               application::AppState& state, const SynthesisRequest& request);

// The job's effective settings: one flat JSON object, keys in ascending byte
// order, floats as their exact 32-bit values.
std::string write_effective_settings(const SynthesisRequest& request, const VoiceSummary& voice,
                                     EngineLocation location, std::int64_t units);

// {"jobId":…}
std::string serialize_job_id(const std::string& job_id);

}  // namespace quorlen::ipc

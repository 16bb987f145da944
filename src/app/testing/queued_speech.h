#pragma once

#include <string>
#include <utility>

#include "common/records/synthesis_request.h"
#include "infrastructure/database/job_payload.h"

namespace quorlen::app::testing {

// Runs sql on store under its lock.
inline Result<void> execute_sql(database::Database& store, const std::string& sql) {
  auto guard = database::lock_database(store);
  if (!guard) return fail(guard.error());
  return (*guard)->execute_batch(sql);
}

// A request that the system voice speaks text for project_id in en-US at rate and
// volume 1.
inline SynthesisRequest system_voice_request(std::string project_id, std::string text,
                                             std::string voice_id) {
  SynthesisRequest request;
  request.project_id = std::move(project_id);
  request.text = std::move(text);
  request.voice_id = std::move(voice_id);
  request.engine_id = "macos-native-tts";
  request.locale = "en-US";
  request.rate = 1.0f;
  request.volume = 1.0f;
  return request;
}

// Queues request as the one-unit job job_id labelled "Story" in request's project.
inline Result<void> enqueue_speech_job(database::Database& store, std::string job_id,
                                       const SynthesisRequest& request) {
  database::JobSummary job;
  job.id = std::move(job_id);
  job.project_id = request.project_id;
  job.label = "Story";
  job.total_units = 1;
  job.updated_at = 1;
  return database::enqueue_synthesis_job(store, job, "{}", request);
}

}  // namespace quorlen::app::testing

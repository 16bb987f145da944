/*
 * Turns a synthesis request into a queued job and answers the job's id; producing the audio is
 * left to the job worker. A working copy of the request is checked, given its engine and adjusted
 * step by step, and the job is enqueued only when all these steps have passed, so a request
 * refused on the way leaves no job behind. After the enqueue come the voice snapshot, the first
 * progress event and the start of the worker, in this order.
 */
#include "ipc/synthesize_command.h"

#include <utility>
#include <vector>

#include "common/file_helpers.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "infrastructure/database/artifact_store.h"
#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/database/job_payload.h"
#include "infrastructure/database/jobs.h"
#include "infrastructure/database/projects.h"
#include "infrastructure/database/validation.h"
#include "infrastructure/synthesis/request_validation.h"
#include "infrastructure/synthesis/segment_planning.h"
#include "ipc/engine_resolution.h"
#include "ipc/job_progress.h"
#include "ipc/job_worker.h"

namespace quorlen::ipc {
namespace {

// Not retryable: the same request would be refused again until the acknowledgement is there.
AppError cloud_acknowledgement_required() {
  return make_error("cloud_acknowledgement_required", "error.cloudAcknowledgement", false);
}

// An empty status and any status other than active give the same validation error on "project"; a
// failed database read keeps its own error.
Result<void> require_active_project(application::AppState& state, std::string_view project_id) {
  auto status = database::get_project_status(state.database_handle, project_id);
  if (!status) return fail(std::move(status.error()));
  if (!*status || **status != enum_text(ProjectStatus::kActive)) {
    return fail(validation_error("project"));
  }
  return {};
}

// The stored profile must be enabled and acknowledged, and so must the request.
Result<void> require_cloud_acknowledgement(application::AppState& state,
                                           const SynthesisRequest& request) {
  auto profile = database::get_engine_profile(state.database_handle, request.engine_id);
  if (!profile) return fail(std::move(profile.error()));
  if (!profile->enabled || !profile->acknowledged || !request.cloud_acknowledged) {
    return fail(cloud_acknowledgement_required());
  }
  return {};
}

// A float widened to its exact double; null when not finite.
void member_f32(json::Writer& out, std::string_view key, float value) {
  // Widening adds no rounding but shows the float's own: 0.1f reaches the writer as about
  // 0.10000000149, not as 0.1.
  out.key(key).value_f64(static_cast<double>(value));
}

}  // namespace

// The keys go out in alphabetical order, so a new one belongs in its place there. engineId comes
// from the resolved voice and not from the request, and of the text effects only their number is
// recorded.
std::string write_effective_settings(const SynthesisRequest& request, const VoiceSummary& voice,
                                     EngineLocation location, std::int64_t units) {
  json::Writer out;
  out.begin_object()
      .member("chunkCount", units)
      .member("emphasis", enum_text(request.emphasis))
      .member("engineId", voice.engine_id)
      .member("format", enum_text(request.output_format))
      .member("locale", request.locale)
      .member("location", enum_text(location));
  member_f32(out, "pitch", request.pitch);
  member_f32(out, "rate", request.rate);
  out.member("selectionMode", enum_text(request.selection_mode)).member("style", request.style);
  member_f32(out, "styleDegree", request.style_degree);
  out.member("textEffectCount", static_cast<std::uint64_t>(request.text_effects.size()))
      .member("voiceEffect", request.voice_effect)
      .member("voiceId", request.voice_id);
  member_f32(out, "volume", request.volume);
  out.end_object();
  return out.take();
}

Result<std::string> synthesize(const std::shared_ptr<application::AppHandle>& app,
                               application::AppState& state, const SynthesisRequest& given) {
  // A copy, since the steps below fill in the engine and adjust the text effects, while the
  // caller's request stays as given.
  SynthesisRequest request = given;
  if (auto valid = synthesis::validate_synthesis_request(request); !valid) {
    return fail(std::move(valid.error()));
  }
  if (auto valid = validate_identifier(request.project_id); !valid) {
    return fail(std::move(valid.error()));
  }
  if (auto valid = database::validate_locale(request.locale); !valid) {
    return fail(std::move(valid.error()));
  }
  if (auto active = require_active_project(state, request.project_id); !active) {
    return fail(std::move(active.error()));
  }
  const provider::TtsCapabilities native = provider::native_engine_capabilities();
  // An empty engine id selects the native engine. It is filled in before the voice is resolved, so
  // the later steps see a concrete id.
  if (request.engine_id.empty()) request.engine_id = native.engine_id;

  auto resolution = resolve_engine_voice(state, request.engine_id, request.voice_id);
  if (!resolution) return fail(std::move(resolution.error()));
  // Both references point into resolution, which therefore has to stay in place until the function
  // ends.
  const VoiceSummary& voice = resolution->voice;
  const provider::TtsCapabilities& capabilities = resolution->capabilities;
  if (auto supported =
          synthesis::check_engine_capabilities(request, voice, capabilities, resolution->voices);
      !supported) {
    return fail(std::move(supported.error()));
  }
  // Changes the effects in the copy, so it has to run before that copy is split and enqueued.
  synthesis::mark_local_emphasis(request.text_effects, voice, capabilities.supports_emphasis,
                                 resolution->voices);
  const bool cloud = capabilities.location == enum_text(EngineLocation::kCloud);
  if (cloud) {
    if (auto acknowledged = require_cloud_acknowledgement(state, request); !acknowledged) {
      return fail(std::move(acknowledged.error()));
    }
  }
  // Has to come before the split: the units are then counted on the same request that is enqueued.
  // Counted earlier, the total could differ from the work the job holds.
  if (auto applied =
          synthesis::apply_pronunciations(state.database_handle, voice.engine_id, request);
      !applied) {
    return fail(std::move(applied.error()));
  }
  std::int64_t units = 0;
  {
    // The segments serve only for counting and are freed at the end of this block; the job is
    // given the request itself.
    auto segments = synthesis::split_synthesis_segments(request);
    if (!segments) return fail(std::move(segments.error()));
    auto counted = count_units_of_work(*segments);
    if (!counted) return fail(std::move(counted.error()));
    // A job without units would have nothing to do, so the text is reported as invalid.
    if (*counted == 0) return fail(validation_error("text"));
    units = *counted;
  }
  auto title = database::get_project_title(state.database_handle, request.project_id);
  if (!title) return fail(std::move(title.error()));

  auto job_id = new_uuid_v4();
  if (!job_id) return fail(std::move(job_id.error()));
  database::JobSummary job;
  job.id = *job_id;
  job.project_id = request.project_id;
  job.label = std::move(*title);
  job.kind = JobKind::kTtsSynthesis;
  job.status = JobStatus::kQueued;
  // Any location other than cloud is stored as local.
  job.engine_location = cloud ? EngineLocation::kCloud : EngineLocation::kLocal;
  job.total_units = units;
  job.updated_at = state.clock();
  // Written after the last change to the request, so the settings describe what is enqueued.
  const std::string settings = write_effective_settings(request, voice, job.engine_location, units);

  // Comes first because the snapshot and the summary below refer to this job by its id.
  if (auto queued = database::enqueue_synthesis_job(state.database_handle, job, settings, request);
      !queued) {
    return fail(std::move(queued.error()));
  }
  if (auto kept = database::insert_voice_snapshot(state.database_handle, job.id, voice); !kept) {
    return fail(std::move(kept.error()));
  }
  // Read back from the database, so the event reports the job as stored and not as assembled here.
  auto summary = database::get_job_summary(state.database_handle, job.id);
  if (!summary) return fail(std::move(summary.error()));
  emit_job_progress(*app, *summary);
  // Comes last, so a worker started here cannot report on the job before its queued event has gone
  // out.
  ensure_job_worker(app);
  return job.id;
}

// The id "a" gives {"jobId":"a"}.
std::string serialize_job_id(const std::string& job_id) {
  json::Writer out;
  out.begin_object().member("jobId", job_id).end_object();
  return out.take();
}

}  // namespace quorlen::ipc

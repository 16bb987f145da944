#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/json_writer.h"
#include "common/records/request_records.h"
#include "common/records/tts_enums.h"
#include "infrastructure/database/audio_artifact.h"

// Finished speech as the front end plays and draws it.
namespace quorlen::ipc {

struct JobAudio {
  std::string id;  // the artifact's id; a preview's own id
  std::optional<std::string> job_id;
  std::optional<std::string> project_id;
  std::string absolute_path;   // invalid UTF-8 bytes shown as U+FFFD
  std::int64_t byte_size = 0;  // as recorded, not measured again
  std::int64_t created_at = 0;
  AudioFormat format = AudioFormat::kWav;
  std::vector<float> waveform_peaks;  // 96 for a WAV file; empty otherwise or on failure
};

// The 96 waveform peaks of a WAV file from one streaming pass over its data chunk:
// the values compute_waveform_peaks gives for the same file (per bucket of the audio
// at 48000 Hz the largest absolute sample, scaled by the loudest bucket and
// square-rooted), with the same refusals, but never holding the samples.
Result<std::vector<float>> stream_waveform_peaks(const std::filesystem::path& path);

// The record of a stored artifact: its file resolved under data_root and
// checked for its format (taken from the stored extension); the peaks of a WAV
// file are computed, and a failure there leaves them empty.
Result<JobAudio> load_job_audio(const std::filesystem::path& data_root,
                                database::AudioArtifact artifact);

// The newest completed audio of a project (hidden jobs included), or none.
Result<std::optional<JobAudio>> get_project_audio(application::AppState& state,
                                                  const IdRequest& request);

// The newest audio of a completed job, or none (an unknown job, one not
// completed, one without audio).
Result<std::optional<JobAudio>> get_job_audio(application::AppState& state,
                                              const IdRequest& request);

void write_job_audio(json::Writer& out, const JobAudio& audio);
std::string serialize_job_audio(const JobAudio& audio);
// The record's JSON, or null.
std::string serialize_optional_job_audio(const std::optional<JobAudio>& audio);

}  // namespace quorlen::ipc

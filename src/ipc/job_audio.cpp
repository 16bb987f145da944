#include "ipc/job_audio.h"

#include <string_view>

#include "common/enum_text.h"
#include "common/file_helpers.h"
#include "infrastructure/audio/audio_format.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/validation.h"
#include "ipc/document_commands.h"

namespace quorlen::ipc {
namespace {

constexpr std::string_view kSelectProjectAudio =
    "SELECT job_artifacts.id, job_artifacts.job_id, jobs.project_id, job_artifacts.relative_path, "
    "job_artifacts.byte_size, job_artifacts.created_at FROM job_artifacts JOIN jobs ON jobs.id = "
    "job_artifacts.job_id WHERE jobs.project_id = ?1 AND jobs.status = 'completed' AND "
    "job_artifacts.artifact_kind = 'audio' ORDER BY job_artifacts.created_at DESC LIMIT 1";

Result<std::optional<database::AudioArtifact>> newest_project_artifact(
    database::Database& database, std::string_view project_id) {
  auto guard = database::lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kSelectProjectAudio);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, project_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<database::AudioArtifact>();
  auto columns = stmt->columns<std::string, std::string, std::optional<std::string>, std::string,
                               std::int64_t, std::int64_t>();
  if (!columns) return fail(columns.error());
  auto& [id, job, project, path, size, created] = *columns;
  return std::optional<database::AudioArtifact>(database::AudioArtifact{
      std::move(id), std::move(job), std::move(project), std::move(path), size, created});
}

}  // namespace

Result<JobAudio> load_job_audio(const std::filesystem::path& data_root,
                                database::AudioArtifact artifact) {
  auto path = database::resolve_relative_path(data_root, artifact.relative_path);
  if (!path) return fail(path.error());
  auto format = audio::detect_audio_format(artifact.relative_path);
  if (!format) return fail(format.error());
  if (auto valid = audio::validate_audio_file(*path, *format); !valid) return fail(valid.error());
  std::vector<float> peaks;
  if (*format == AudioFormat::kWav) {
    if (auto computed = audio::compute_waveform_peaks(*path)) peaks = std::move(*computed);
  }
  return JobAudio{std::move(artifact.id),
                  std::move(artifact.job_id),
                  std::move(artifact.project_id),
                  backup::path_text_lossy(*path),
                  artifact.byte_size,
                  artifact.created_at,
                  *format,
                  std::move(peaks)};
}

Result<std::optional<JobAudio>> get_project_audio(application::AppState& state,
                                                  const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  // The lock is released before any file is touched.
  auto artifact = newest_project_artifact(state.database_handle, request.id);
  if (!artifact) return fail(artifact.error());
  if (!*artifact) return std::optional<JobAudio>();
  auto audio = load_job_audio(state.data_root, std::move(**artifact));
  if (!audio) return fail(audio.error());
  return std::optional<JobAudio>(std::move(*audio));
}

Result<std::optional<JobAudio>> get_job_audio(application::AppState& state,
                                              const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  auto artifact = find_job_audio_artifact(state.database_handle, request.id);
  if (!artifact) return fail(artifact.error());
  if (!*artifact) return std::optional<JobAudio>();
  auto audio = load_job_audio(state.data_root, std::move(**artifact));
  if (!audio) return fail(audio.error());
  return std::optional<JobAudio>(std::move(*audio));
}

void write_job_audio(json::Writer& out, const JobAudio& audio) {
  out.begin_object()
      .member("id", audio.id)
      .member("jobId", audio.job_id)
      .member("projectId", audio.project_id)
      .member("absolutePath", audio.absolute_path)
      .member("byteSize", audio.byte_size)
      .member("createdAt", audio.created_at)
      .member("format", enum_text(audio.format))
      .key("waveformPeaks")
      .begin_array();
  for (float peak : audio.waveform_peaks) out.value_f32(peak);
  out.end_array().end_object();
}

std::string serialize_job_audio(const JobAudio& audio) {
  json::Writer out;
  write_job_audio(out, audio);
  return out.take();
}

std::string serialize_optional_job_audio(const std::optional<JobAudio>& audio) {
  return audio ? serialize_job_audio(*audio) : std::string("null");
}

}  // namespace quorlen::ipc

#include "ipc/document_commands.h"

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/uuid.h"
#include "ipc/text_rules.h"

namespace quorlen::ipc {
namespace {

constexpr std::string_view kUpsertDocument =
    "INSERT INTO documents(id, project_id, original_text, normalized_text, updated_at) VALUES (?1, "
    "?2, ?3, ?4, ?5) ON CONFLICT(project_id) DO UPDATE SET normalized_text = "
    "excluded.normalized_text, revision = documents.revision + 1, updated_at = excluded.updated_at";
constexpr std::string_view kTouchProject =
    "UPDATE projects SET updated_at = ?1 WHERE id = ?2 AND status = 'active'";
constexpr std::string_view kSelectJobAudio =
    "SELECT a.id, a.job_id, j.project_id, a.relative_path, a.byte_size, a.created_at "
    "FROM job_artifacts a JOIN jobs j ON j.id = a.job_id "
    "WHERE a.job_id = ?1 AND j.status = 'completed' AND a.artifact_kind = 'audio' "
    "ORDER BY a.created_at DESC LIMIT 1";

}  // namespace

Result<void> save_document(application::AppState& state, const SaveDocumentRequest& request) {
  if (count_scalars(request.original_text) > kMaxDocumentChars ||
      count_scalars(request.normalized_text) > kMaxDocumentChars) {
    return fail(validation_error("document"));
  }
  auto document_id = new_uuid_v4();
  if (!document_id) return fail(document_id.error());
  const std::int64_t now = now_millis();
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  database::Connection& connection = **guard;
  auto transaction = database::begin_transaction(connection);
  if (!transaction) return fail(transaction.error());
  auto stored = connection.execute(kUpsertDocument, *document_id, request.project_id,
                                   request.original_text, request.normalized_text, now);
  if (!stored) return fail(stored.error());
  auto touched = connection.execute(kTouchProject, now, request.project_id);
  if (!touched) return fail(touched.error());
  if (*touched != 1) return fail(validation_error("project"));
  return transaction->commit();
}

Result<std::optional<database::AudioArtifact>> find_job_audio_artifact(database::Database& database,
                                                                       std::string_view job_id) {
  auto guard = database::lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kSelectJobAudio);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, job_id);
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

}  // namespace quorlen::ipc

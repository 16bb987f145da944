/*
 * Saves a project's document under optional revision control and looks up the audio of a finished
 * job. A save checks the text lengths, takes the database lock, opens a transaction, compares the
 * revision if one is expected, stores the text, touches the project and commits. Every refusal
 * after the transaction has begun returns before the commit, so the document and the project's
 * time change together or not at all.
 */
#include "ipc/document_commands.h"

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "ipc/text_rules.h"

namespace quorlen::ipc {
namespace {

// A project has one document, so a later save hits the conflict and updates the existing row. That
// row keeps its id and its original_text; the new values for both are dropped. On the right-hand
// side, documents.revision is the value before the update.
constexpr std::string_view kUpsertDocument =
    "INSERT INTO documents(id, project_id, original_text, normalized_text, updated_at) VALUES (?1, "
    "?2, ?3, ?4, ?5) ON CONFLICT(project_id) DO UPDATE SET normalized_text = "
    "excluded.normalized_text, revision = documents.revision + 1, updated_at = excluded.updated_at";
constexpr std::string_view kSelectRevision = "SELECT revision FROM documents WHERE project_id = ?1";
// Also serves as the check for an active project: the count of changed rows is 1 if it is active
// and 0 otherwise.
constexpr std::string_view kTouchProject =
    "UPDATE projects SET updated_at = ?1 WHERE id = ?2 AND status = 'active'";
// The project comes from the job and may be null. Filtering on the kind keeps a newer artifact of
// another kind, such as a waveform, from hiding the audio.
constexpr std::string_view kSelectJobAudio =
    "SELECT a.id, a.job_id, j.project_id, a.relative_path, a.byte_size, a.created_at "
    "FROM job_artifacts a JOIN jobs j ON j.id = a.job_id "
    "WHERE a.job_id = ?1 AND j.status = 'completed' AND a.artifact_kind = 'audio' "
    "ORDER BY a.created_at DESC LIMIT 1";

}  // namespace

AppError document_changed_error() {
  return make_error("document_changed", "error.documentChanged", false);
}

std::string serialize_saved_document(const std::optional<std::int64_t>& revision) {
  if (!revision) return "null";
  json::Writer out;
  out.begin_object();
  out.key("revision").value_i64(*revision);
  out.end_object();
  return out.take();
}

Result<void> store_document(database::Connection& connection, std::string_view project_id,
                            std::string_view original_text, std::string_view normalized_text,
                            std::int64_t now) {
  // A new id is made for each call, but it is only used when the row is inserted.
  auto document_id = new_uuid_v4();
  if (!document_id) return fail(document_id.error());
  auto stored = connection.execute(kUpsertDocument, *document_id, project_id, original_text,
                                   normalized_text, now);
  if (!stored) return fail(stored.error());
  return {};
}

Result<std::optional<std::int64_t>> save_document(application::AppState& state,
                                                  const SaveDocumentRequest& request) {
  // Counts characters, not bytes: a million three-byte characters pass, while 1,000,001 of one
  // byte are refused. This comes before the lock, so an oversized text never holds up the
  // database.
  if (count_scalars(request.original_text) > kMaxDocumentChars ||
      count_scalars(request.normalized_text) > kMaxDocumentChars) {
    return fail(validation_error("document"));
  }
  const std::int64_t now = now_millis();
  // Declared before the transaction and therefore destroyed after it, so a rollback still runs
  // under the lock.
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  database::Connection& connection = **guard;
  auto transaction = database::begin_transaction(connection);
  if (!transaction) return fail(transaction.error());
  if (request.expected_revision) {
    // Read inside the same transaction as the write that follows, so the comparison and the save
    // belong together.
    auto current = connection.query_optional<std::int64_t>(kSelectRevision, request.project_id);
    if (!current) return fail(current.error());
    // No document counts as revision 0. Expecting 0 therefore creates one, while expecting 1 with
    // no document is refused.
    const std::int64_t held = current->value_or(0);
    if (held != *request.expected_revision) {
      // A project no longer active is said as such, as an unguarded save says it; the
      // rollback takes the touch back.
      auto touched = connection.execute(kTouchProject, now, request.project_id);
      if (!touched) return fail(touched.error());
      if (*touched != 1) return fail(validation_error("project"));
      return fail(document_changed_error());
    }
  }
  auto stored = store_document(connection, request.project_id, request.original_text,
                               request.normalized_text, now);
  if (!stored) return fail(stored.error());
  // An inactive project is noticed only here, after the text was stored; returning without a
  // commit undoes that.
  auto touched = connection.execute(kTouchProject, now, request.project_id);
  if (!touched) return fail(touched.error());
  if (*touched != 1) return fail(validation_error("project"));
  std::optional<std::int64_t> revision;
  if (request.expected_revision) {
    // Read back before the commit, so the number is the one this save produced and not that of a
    // later one.
    auto saved = connection.query_one<std::int64_t>(kSelectRevision, request.project_id);
    if (!saved) return fail(saved.error());
    revision = *saved;
  }
  auto committed = transaction->commit();
  if (!committed) return fail(committed.error());
  return revision;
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
  // Finding no row is a success with an empty value, which keeps it apart from a database error.
  if (!*row) return std::optional<database::AudioArtifact>();
  // The types follow the order of the columns in kSelectJobAudio, so the two must be changed
  // together. The third is optional because a job may have no project.
  auto columns = stmt->columns<std::string, std::string, std::optional<std::string>, std::string,
                               std::int64_t, std::int64_t>();
  if (!columns) return fail(columns.error());
  auto& [id, job, project, path, size, created] = *columns;
  return std::optional<database::AudioArtifact>(database::AudioArtifact{
      std::move(id), std::move(job), std::move(project), std::move(path), size, created});
}

}  // namespace quorlen::ipc

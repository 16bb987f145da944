/*
 * Looks up finished audio artifacts, lists the file paths that artifact and export rows hold, and
 * adds export and voice snapshot rows. Each function that touches the store locks the database for
 * its own duration and returns the first error it meets. The listings are made to survive odd
 * data: a value that is not text becomes an absent one, and the row is still returned with its
 * rowid so that it can be identified.
 */
#include "infrastructure/database/artifact_store.h"

#include <array>

#include "common/clock.h"
#include "common/uuid.h"

namespace quorlen::database {
namespace {

// The inner join and the status test mean that an artifact is found only while its job row exists
// and is completed.
constexpr std::string_view kGetArtifactSql =
    "SELECT job_artifacts.id, job_artifacts.job_id, jobs.project_id,\n"
    "job_artifacts.relative_path, job_artifacts.byte_size, job_artifacts.created_at\n"
    "FROM job_artifacts JOIN jobs ON jobs.id = job_artifacts.job_id\n"
    "WHERE job_artifacts.id = ?1 AND job_artifacts.artifact_kind = 'audio'\n"
    "AND jobs.status = 'completed'";

// Values that are not text read as NULL, so one odd row fails no listing.
constexpr std::string_view kListArtifactPathsSql =
    "SELECT job_artifacts.rowid,\n"
    "CASE WHEN typeof(jobs.project_id) = 'text' THEN jobs.project_id END,\n"
    "CASE WHEN typeof(job_artifacts.relative_path) = 'text' THEN job_artifacts.relative_path END\n"
    "FROM job_artifacts LEFT JOIN jobs ON jobs.id = job_artifacts.job_id";

// Two paths are read for each export, and each is checked for text separately, so one unreadable
// path does not hide the other.
constexpr std::string_view kListExportPathsSql =
    "SELECT rowid, CASE WHEN typeof(project_id) = 'text' THEN project_id END,\n"
    "CASE WHEN typeof(final_path) = 'text' THEN final_path END,\n"
    "CASE WHEN typeof(real_path) = 'text' THEN real_path END FROM exports";

// The settings are always stored as an empty JSON object; the caller has no say in them.
constexpr std::string_view kInsertExportSql =
    "INSERT INTO exports(id, project_id, job_id, format, settings_json, final_path, real_path, "
    "created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, '{}', ?5, ?6, ?7)";

constexpr std::string_view kInsertSnapshotSql =
    "INSERT INTO voice_snapshots(id, job_id, engine_id, voice_id, metadata_json, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::array<std::string_view, 5> kExportFormats = {"wav", "mp3", "mp4", "ogg", "webm"};

}  // namespace

Result<AudioArtifact> get_audio_artifact(Database& database, std::string_view artifact_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kGetArtifactSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, artifact_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // An unknown id, an artifact of another kind and a job that is not completed all end here with
  // the same error, so the caller cannot tell them apart.
  if (!*row) return fail(validation_error("artifact"));
  // Only the project may be NULL; the types must stay in the order in which kGetArtifactSql
  // selects the columns.
  auto cols = stmt->columns<std::string, std::string, std::optional<std::string>, std::string,
                            std::int64_t, std::int64_t>();
  if (!cols) return fail(cols.error());
  auto& [id, job_id, project_id, relative_path, byte_size, created_at] = *cols;
  return AudioArtifact{
      std::move(id), std::move(job_id), std::move(project_id), std::move(relative_path),
      byte_size,     created_at};
}

namespace {

// Serves statements that select a rowid, a project and one path, in that order. The real path is
// left empty because such rows have none.
Result<std::vector<StoredPath>> list_stored_paths(Database& database, std::string_view sql) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(sql);
  if (!stmt) return fail(stmt.error());
  return stmt->collect([](Statement& row) -> Result<StoredPath> {
    auto cols = row.columns<std::int64_t, std::optional<std::string>, std::optional<std::string>>();
    if (!cols) return fail(cols.error());
    auto& [rowid, project_id, path] = *cols;
    return StoredPath{rowid, std::move(project_id), std::move(path), std::nullopt};
  });
}

}  // namespace

// The statement uses a left join, so an artifact whose job row is gone is still listed, with no
// project.
Result<std::vector<StoredPath>> list_artifact_paths(Database& database) {
  return list_stored_paths(database, kListArtifactPathsSql);
}

// Reads a fourth column, the real path, and therefore cannot share list_stored_paths.
Result<std::vector<StoredPath>> list_export_paths(Database& database) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kListExportPathsSql);
  if (!stmt) return fail(stmt.error());
  return stmt->collect([](Statement& row) -> Result<StoredPath> {
    auto cols = row.columns<std::int64_t, std::optional<std::string>, std::optional<std::string>,
                            std::optional<std::string>>();
    if (!cols) return fail(cols.error());
    auto& [rowid, project_id, path, real_path] = *cols;
    return StoredPath{rowid, std::move(project_id), std::move(path), std::move(real_path)};
  });
}

// The format is checked before the lock is taken, so a refused call touches nothing. The paths are
// stored as given, without a look at the files.
Result<void> insert_export_record(Database& database, std::string_view project_id,
                                  std::string_view job_id, std::string_view final_path,
                                  std::string_view real_path, std::string_view format_name) {
  bool known = false;
  // An exact match is needed: "wav" passes, "WAV" does not.
  for (std::string_view format : kExportFormats) known = known || format == format_name;
  if (!known) return fail(validation_error("export_format"));
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  // A failure to make the id returns before the insert, so no row is left behind.
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  const std::int64_t now = now_millis();
  auto inserted = (*guard)->execute(kInsertExportSql, *id, project_id, job_id, format_name,
                                    final_path, real_path, now);
  if (!inserted) return fail(inserted.error());
  return {};
}

// Describes the voice as a JSON object with its keys in alphabetical order. The voice id and the
// engine id are left out because insert_voice_snapshot stores them in columns of their own.
std::string voice_snapshot_metadata(const VoiceSummary& voice) {
  json::Writer out;
  out.begin_object();
  out.member("displayName", voice.display_name);
  out.key("effects");
  // The array is written as the value of the key just before it, so the two calls must stay
  // together; the same holds for languages and styles.
  texts_to_json_array(out, voice.effects);
  out.member("gender", voice.gender);
  out.member("language", voice.language);
  out.key("languages");
  texts_to_json_array(out, voice.languages);
  out.member("quality", voice.quality);
  out.key("styles");
  texts_to_json_array(out, voice.styles);
  out.end_object();
  return out.take();
}

// Copies the voice's details into a row for the job, so that the row does not depend on a later
// look at the voice itself.
Result<void> insert_voice_snapshot(Database& database, std::string_view job_id,
                                   const VoiceSummary& voice) {
  // Built before the lock is taken, so the database is not held while the text is put together.
  const std::string metadata = voice_snapshot_metadata(voice);
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  const std::int64_t now = now_millis();
  auto inserted =
      (*guard)->execute(kInsertSnapshotSql, *id, job_id, voice.engine_id, voice.id, metadata, now);
  if (!inserted) return fail(inserted.error());
  return {};
}

}  // namespace quorlen::database

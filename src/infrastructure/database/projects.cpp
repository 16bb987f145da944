/*
 * Reads and writes project rows together with their document and speech block, using SQL kept as
 * constants at the top. Functions given a Database take its lock for themselves, while the status
 * lookup given a Connection relies on a lock its caller already holds. The writers open a
 * transaction after locking and commit as their last database step, so an early return leaves
 * nothing half written. Rename, delete and settings saves learn from the changed-row count whether
 * the project qualified, and report field "project" when it was not exactly one.
 */
#include "infrastructure/database/projects.h"

#include "common/clock.h"
#include "common/uuid.h"
#include "infrastructure/database/history.h"
#include "infrastructure/database/stored_enum.h"
#include "infrastructure/database/validation.h"

namespace quorlen::database {

namespace {

// There is no second sort key, so projects with equal updated_at come in no promised order, and a
// tie at the 500th row may keep either one.
constexpr std::string_view kListProjects =
    "SELECT id, title, project_type, status, locale, updated_at FROM projects ORDER BY updated_at "
    "DESC LIMIT 500";

constexpr std::string_view kSelectProject =
    "SELECT title, project_type, status, locale, updated_at FROM projects WHERE id = ?1";

constexpr std::string_view kSelectDocument =
    "SELECT original_text, normalized_text, revision, updated_at FROM documents WHERE project_id "
    "= ?1";

// Only position 0 supplies the project's settings. Blocks at other positions are not looked at
// when a project is loaded.
constexpr std::string_view kSelectSettingsBlock =
    "SELECT settings_json FROM tts_blocks WHERE project_id = ?1 AND position = 0";

// Binding ?5 twice makes created_at and updated_at equal in the copy. The status is a literal, so
// a copy of an archived project starts out active.
constexpr std::string_view kInsertProjectCopy =
    "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES "
    "(?1, ?2, ?3, 'active', ?4, ?5, ?5)";

// The revision is the literal 1, so a source document at revision 7 is copied as revision 1.
constexpr std::string_view kInsertDocumentCopy =
    "INSERT INTO documents(id, project_id, original_text, normalized_text, revision, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, 1, ?5)";

// The copy happens inside SQL, so settings_json moves over byte for byte without being parsed and
// written again. A source with no block selects no rows, and inserting none is not an error.
constexpr std::string_view kCopySpeechBlock =
    "INSERT INTO tts_blocks(id, project_id, position, text, engine_id, voice_id, settings_json)\n"
    "SELECT ?1, ?2, position, text, engine_id, voice_id, settings_json\n"
    "FROM tts_blocks WHERE project_id = ?3";

constexpr std::string_view kRenameProject =
    "UPDATE projects SET title = ?1, updated_at = ?2 WHERE id = ?3";

// With the status test inside the DELETE, a project that is not trashed and one that does not
// exist both show up as zero changed rows.
constexpr std::string_view kDeleteTrashedProject =
    "DELETE FROM projects WHERE id = ?1 AND status = 'trashed'";

// The id is left out of the update list, so a replaced block keeps the id it was first given.
// SQLite accepts this conflict target only if a unique index covers (project_id, position).
constexpr std::string_view kUpsertSpeechBlock =
    "INSERT INTO tts_blocks(id, project_id, position, text, engine_id, voice_id, settings_json)\n"
    "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(project_id, position) DO UPDATE SET\n"
    "text = excluded.text,\n"
    "engine_id = excluded.engine_id,\n"
    "voice_id = excluded.voice_id,\n"
    "settings_json = excluded.settings_json";

// The WHERE clause doubles as the permission check for saving settings: a missing, inactive or
// differently typed project changes zero rows.
constexpr std::string_view kTouchSpeechProject =
    "UPDATE projects SET updated_at = ?1 WHERE id = ?2 AND status = 'active' AND project_type = "
    "'tts_document'";

constexpr std::string_view kSelectTitle = "SELECT title FROM projects WHERE id = ?1";
constexpr std::string_view kSelectStatus = "SELECT status FROM projects WHERE id = ?1";

// Shared by loading and saving, so stored settings that cannot be read and new settings that are
// not valid UTF-8 give callers the same error.
AppError tts_settings_invalid() {
  return make_error("tts_settings_invalid", "error.generic", false);
}

}  // namespace

Result<ProjectType> parse_project_type(std::string_view text) {
  return decode_stored_enum<ProjectType>(text);
}

Result<ProjectStatus> parse_project_status(std::string_view text) {
  return decode_stored_enum<ProjectStatus>(text);
}

Result<std::vector<ProjectSummary>> list_projects(Database& database) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kListProjects);
  if (!stmt) return fail(stmt.error());
  // A row whose type or status does not decode fails the whole list instead of being left out, so
  // damaged data is noticed.
  return stmt->collect([](Statement& row) -> Result<ProjectSummary> {
    auto c = row.columns<std::string, std::string, std::string, std::string, std::string,
                         std::int64_t>();
    if (!c) return fail(c.error());
    // The names are references into the row's tuple, which is why the strings can be moved into
    // the summary below.
    auto& [id, title, type_text, status_text, locale, updated_at] = *c;
    auto type = parse_project_type(type_text);
    if (!type) return fail(type.error());
    auto status = parse_project_status(status_text);
    if (!status) return fail(status.error());
    return ProjectSummary{std::move(id), std::move(title),  *type,
                          *status,       std::move(locale), updated_at};
  });
}

Result<ProjectRecord> load_project_record(Database& database, std::string_view project_id) {
  // The guard lives until the function returns, so the three selects run under one hold of the
  // lock and describe the same state of the project.
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;

  // These outlive the block below, which ends the first statement before the next one is prepared.
  // The type and status stay as raw text here because they are decoded only after the settings
  // have been read.
  std::string title, type_text, status_text, locale;
  std::int64_t updated_at = 0;
  {
    auto stmt = connection.prepare(kSelectProject);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, project_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // The step succeeded but produced no row, which means the project does not exist.
    if (!*row) return fail(validation_error("project"));
    auto c = stmt->columns<std::string, std::string, std::string, std::string, std::int64_t>();
    if (!c) return fail(c.error());
    std::tie(title, type_text, status_text, locale, updated_at) = std::move(*c);
  }

  // Stays empty when the project has no document, which is a normal state and not an error.
  std::optional<ProjectDocument> document;
  {
    auto stmt = connection.prepare(kSelectDocument);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, project_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto c = stmt->columns<std::string, std::string, std::int64_t, std::int64_t>();
      if (!c) return fail(c.error());
      auto& [original, normalized, revision, doc_updated_at] = *c;
      document =
          ProjectDocument{std::move(original), std::move(normalized), revision, doc_updated_at};
    }
  }

  std::optional<TtsProjectSettings> settings;
  {
    auto stmt = connection.prepare(kSelectSettingsBlock);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, project_id);
    auto text = stmt->query_optional<std::string>();
    if (!text) return fail(text.error());
    // The outer result tells whether the query ran and the inner optional whether a block exists.
    // No block leaves the settings empty, but a block whose text does not read fails the whole
    // load.
    if (*text) {
      auto read = read_tts_project_settings_text(**text);
      if (!read) return fail(tts_settings_invalid());
      settings = std::move(*read);
    }
  }

  // After the settings, so unreadable settings are reported first.
  auto type = parse_project_type(type_text);
  if (!type) return fail(type.error());
  auto status = parse_project_status(status_text);
  if (!status) return fail(status.error());
  return ProjectRecord{
      std::string(project_id), std::move(title),   *type, *status, std::move(locale), updated_at,
      std::move(document),     std::move(settings)};
}

Result<ProjectSummary> duplicate_project_record(Database& database, std::string_view source_id,
                                                std::string_view new_id) {
  // This call takes the lock and releases it on return, so the lock for writing is taken only
  // afterwards. It also stops the copy before anything is written if the source's settings, type
  // or status cannot be read.
  auto source = load_project_record(database, source_id);
  if (!source) return fail(source.error());
  if (source->status == ProjectStatus::kTrashed) return fail(validation_error("project"));

  // One timestamp serves the project row, the document, the history event and the returned
  // summary, so they all agree.
  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  // The project, document, block and event belong together. A failure in any step returns before
  // the commit, and none of them remain.
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());

  const std::string_view type_text = enum_text(source->project_type);
  if (auto run = connection.execute(kInsertProjectCopy, new_id, type_text, source->title,
                                    source->locale, now);
      !run) {
    return fail(run.error());
  }
  if (source->document) {
    auto document_id = new_uuid_v4();
    if (!document_id) return fail(document_id.error());
    if (auto run = connection.execute(kInsertDocumentCopy, *document_id, new_id,
                                      source->document->original_text,
                                      source->document->normalized_text, now);
        !run) {
      return fail(run.error());
    }
  }
  // An id is made even if the source turns out to have no block, in which case it goes unused.
  auto block_id = new_uuid_v4();
  if (!block_id) return fail(block_id.error());
  if (auto run = connection.execute(kCopySpeechBlock, *block_id, new_id, source_id); !run) {
    return fail(run.error());
  }
  // For a speech project this gives {"projectType":"tts_document"}.
  const std::string metadata = write_history_metadata({{"projectType", std::string(type_text)}});
  if (auto event = insert_history_event(connection, "project_duplicated", new_id, metadata, now);
      !event) {
    return fail(event.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // Built from the values just written instead of being read back, so kActive here must stay in
  // step with the 'active' literal in kInsertProjectCopy.
  return ProjectSummary{std::string(new_id),    source->title,  source->project_type,
                        ProjectStatus::kActive, source->locale, now};
}

Result<void> rename_project_record(Database& database, std::string_view project_id,
                                   std::string_view title) {
  // Checked before the lock is taken, so a bad title is reported as field "title" even when the
  // project does not exist either.
  if (auto valid = validate_title(title); !valid) return fail(valid.error());
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  auto changed = connection.execute(kRenameProject, title, now_millis(), project_id);
  if (!changed) return fail(changed.error());
  // The update has no status condition, so trashed projects can be renamed too and zero rows can
  // only mean a missing project.
  if (*changed != 1) return fail(validation_error("project"));
  if (auto event =
          insert_history_event(connection, "project_renamed", project_id, "{}", now_millis());
      !event) {
    return fail(event.error());
  }
  return tx->commit();
}

Result<void> delete_trashed_project(Database& database, std::string_view project_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  auto deleted = connection.execute(kDeleteTrashedProject, project_id);
  if (!deleted) return fail(deleted.error());
  if (*deleted != 1) return fail(validation_error("project"));
  // The event is written after the project row is gone but in the same transaction, so a deletion
  // is never kept without its event.
  if (auto event =
          insert_history_event(connection, "project_deleted", project_id, "{}", now_millis());
      !event) {
    return fail(event.error());
  }
  return tx->commit();
}

Result<void> save_tts_settings_block(Database& database, std::string_view project_id,
                                     std::string_view text, const TtsProjectSettings& settings) {
  // Serializing and checking come before the lock, so settings that cannot be stored are refused
  // without touching the database.
  std::string settings_json;
  serialize_tts_project_settings(settings, settings_json);
  // Text that is not UTF-8 would be stored but could never be read back.
  if (!json::is_valid_utf8(settings_json)) return fail(tts_settings_invalid());

  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& connection = **guard;
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  // The project is touched before the block is written so that a missing
  // project is refused as such rather than by the block's foreign key.
  auto touched = connection.execute(kTouchSpeechProject, now, project_id);
  if (!touched) return fail(touched.error());
  if (*touched != 1) return fail(validation_error("project"));
  // Made for every save, but it is stored only when the project has no block at position 0 yet.
  auto block_id = new_uuid_v4();
  if (!block_id) return fail(block_id.error());
  // The engine and voice columns are filled from the same settings object that produced the JSON.
  if (auto run = connection.execute(kUpsertSpeechBlock, *block_id, project_id, text,
                                    settings.engine_id, settings.voice_id, settings_json);
      !run) {
    return fail(run.error());
  }
  return tx->commit();
}

Result<std::string> get_project_title(Database& database, std::string_view project_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kSelectTitle);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, project_id);
  auto title = stmt->query_optional<std::string>();
  if (!title) return fail(title.error());
  if (!*title) return fail(validation_error("project"));
  // The first dereference opens the result and the second the optional. Both were checked above,
  // so the string can be moved out.
  return std::move(**title);
}

Result<std::optional<std::string>> get_project_status(Database& database,
                                                      std::string_view project_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  // The guard is still alive during this call, which gives the Connection overload the held lock
  // it depends on.
  return get_project_status(**guard, project_id);
}

Result<std::optional<std::string>> get_project_status(Connection& connection,
                                                      std::string_view project_id) {
  auto stmt = connection.prepare(kSelectStatus);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, project_id);
  // The text is not decoded, so a status that would fail load_project_record can still be fetched
  // here.
  return stmt->query_optional<std::string>();
}

}  // namespace quorlen::database

/*
 * Adds, changes and deletes pronunciation rules in the database. Input is checked before anything
 * is written, and add and update then share one helper that locks the database, reads the clock
 * and runs the given statement. The returned entry is built from the request and the id, not read
 * back from the table.
 */
#include "ipc/pronunciation_commands.h"

#include <string_view>

#include "common/file_helpers.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "infrastructure/database/pronunciation_store.h"
#include "ipc/records/response_records.h"

namespace quorlen::ipc {
namespace {

// ?9 is used twice, so a new rule gets the same creation and update time.
constexpr std::string_view kInsertPronunciation =
    "INSERT INTO pronunciations(id, source, replacement, scope, project_id, locale, engine_id, "
    "case_sensitive, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
// The parameters are numbered as in the insert, with the id as ?1, because write_rule binds both
// statements with one argument list. A column added to one must keep that order in both.
constexpr std::string_view kUpdatePronunciation =
    "UPDATE pronunciations SET source = ?2, replacement = ?3, scope = ?4, project_id = ?5, "
    "locale = ?6, engine_id = ?7, case_sensitive = ?8, updated_at = ?9 WHERE id = ?1";
constexpr std::string_view kDeletePronunciation = "DELETE FROM pronunciations WHERE id = ?1";

// Filled by position, so the order must follow the fields of PronunciationEntry.
database::PronunciationEntry entry_of(std::string id, const AddPronunciationRequest& request) {
  return {std::move(id),      request.source, request.replacement, request.scope,
          request.project_id, request.locale, request.engine_id,   request.case_sensitive};
}

// Runs the insert or the update of one rule; answers the rows changed.
Result<std::int64_t> write_rule(application::AppState& state, std::string_view sql,
                                const std::string& id, const AddPronunciationRequest& request) {
  // The guard lives until the return, so the statement runs under the lock.
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  const std::int64_t now = state.clock();
  return (*guard)->execute(sql, id, request.source, request.replacement, request.scope,
                           request.project_id, request.locale, request.engine_id,
                           request.case_sensitive, now);
}

}  // namespace

Result<database::PronunciationEntry> add_pronunciation(application::AppState& state,
                                                       const AddPronunciationRequest& request) {
  if (auto ok = database::validate_pronunciation(state.database_handle, request); !ok) {
    return fail(ok.error());
  }
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  auto written = write_rule(state, kInsertPronunciation, *id, request);
  if (!written) return fail(written.error());
  // The id is moved out only now, since write_rule above still needed it.
  return entry_of(std::move(*id), request);
}

Result<database::PronunciationEntry> update_pronunciation(
    application::AppState& state, const UpdatePronunciationRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  if (auto ok = database::validate_pronunciation(state.database_handle, request.entry); !ok) {
    return fail(ok.error());
  }
  auto written = write_rule(state, kUpdatePronunciation, request.id, request.entry);
  if (!written) return fail(written.error());
  // The WHERE clause names one id, so zero changed rows means that no such rule exists.
  if (*written != 1) return fail(validation_error("pronunciation"));
  return entry_of(request.id, request.entry);
}

Result<void> delete_pronunciation(application::AppState& state, const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  auto deleted = (*guard)->execute(kDeletePronunciation, request.id);
  if (!deleted) return fail(deleted.error());
  // Deleting the same rule twice therefore fails the second time.
  if (*deleted != 1) return fail(validation_error("pronunciation"));
  return {};
}

std::string serialize_pronunciation_json(const database::PronunciationEntry& entry) {
  json::Writer out;
  serialize_pronunciation(out, entry);
  return out.take();
}

}  // namespace quorlen::ipc

/*
 * Lists the stored pronunciation entries, checks proposed ones, and rewrites text with those that
 * apply. Listing and rewriting share one row mapper, so both queries must select the same eight
 * columns in the same order. For a rewrite the query picks and sorts the entries, a filter then
 * drops some by engine, and rewrite_text tries the rest in that order.
 */
#include "infrastructure/database/pronunciation_store.h"

#include <algorithm>

#include "infrastructure/database/projects.h"
#include "infrastructure/database/pronunciation_rewrite.h"
#include "infrastructure/database/validation.h"

namespace quorlen::database {
namespace {

constexpr std::string_view kListSql =
    "SELECT id, source, replacement, scope, project_id, locale, engine_id, case_sensitive FROM "
    "pronunciations ORDER BY updated_at DESC LIMIT 500";

// A NULL locale or engine_id applies to any value asked for. The comparison with 'project' yields
// 1 or 0, so descending order puts project entries first among sources of equal length. The limit
// cuts after sorting, so with more than 500 entries the shortest sources drop out first.
constexpr std::string_view kApplicableSql =
    "SELECT id, source, replacement, scope, project_id, locale, engine_id, case_sensitive\n"
    "FROM pronunciations\n"
    "WHERE (scope = 'global' OR project_id = ?1)\n"
    "AND (locale IS NULL OR locale = ?2)\n"
    "AND (engine_id IS NULL OR engine_id = ?3)\n"
    "ORDER BY length(source) DESC, (scope = 'project') DESC, updated_at DESC LIMIT 500";

// Accepted by the dictionary; no engine of this system has this id.
constexpr std::string_view kWindowsEngineId = "windows-native-tts";
constexpr std::string_view kMacosEngineId = "macos-native-tts";

constexpr std::size_t kMaxTextChars = 500;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is C3 A9, where C3 counts
// and A9 does not, giving 1.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Nothing is trimmed, so a single space passes.
bool valid_text(std::string_view text) {
  return !text.empty() && count_chars(text) <= kMaxTextChars;
}

}  // namespace

Result<PronunciationEntry> map_pronunciation_row(const Statement& row) {
  auto cols =
      row.columns<std::string, std::string, std::string, std::string, std::optional<std::string>,
                  std::optional<std::string>, std::optional<std::string>, bool>();
  if (!cols) return fail(cols.error());
  auto& [id, source, replacement, scope, project_id, locale, engine_id, case_sensitive] = *cols;
  // Fields are filled by position; two neighbours of the same type could be swapped without an
  // error from the compiler.
  return PronunciationEntry{std::move(id),        std::move(source),     std::move(replacement),
                            std::move(scope),     std::move(project_id), std::move(locale),
                            std::move(engine_id), case_sensitive};
}

Result<std::vector<PronunciationEntry>> list_pronunciations(Database& database) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kListSql);
  if (!stmt) return fail(stmt.error());
  return stmt->collect(map_pronunciation_row);
}

Result<void> validate_pronunciation(Database& database, const AddPronunciationRequest& candidate) {
  if (!valid_text(candidate.source)) return fail(validation_error("pronunciation"));
  if (!valid_text(candidate.replacement)) return fail(validation_error("pronunciation"));
  if (candidate.scope != "global" && candidate.scope != "project") {
    return fail(validation_error("pronunciation"));
  }
  // Refuses "project" without an id (true against false) and "global" with one (false against
  // true). The check above has already narrowed scope to these two words.
  if ((candidate.scope == "project") != candidate.project_id.has_value()) {
    return fail(validation_error("pronunciation_scope"));
  }
  if (candidate.locale) {
    auto locale_ok = validate_locale(*candidate.locale);
    if (!locale_ok) return fail(locale_ok.error());
  }
  if (candidate.engine_id && *candidate.engine_id != kWindowsEngineId &&
      *candidate.engine_id != kMacosEngineId) {
    return fail(validation_error("pronunciation_engine"));
  }
  if (candidate.project_id) {
    auto status = get_project_status(database, *candidate.project_id);
    if (!status) return fail(status.error());
    // An unknown project, which has no status, gets the same error as one in another state.
    if (!*status || **status != "active") return fail(validation_error("project"));
  }
  return {};
}

Result<std::string> rewrite_with_pronunciations(Database& database, std::string_view project_id,
                                                std::string_view locale, std::string_view engine_id,
                                                std::string_view text) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kApplicableSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, project_id).bind(2, locale).bind(3, engine_id);
  auto entries = stmt->collect(map_pronunciation_row);
  if (!entries) return fail(entries.error());
  // The query lets these entries through when the caller's engine_id is itself the Windows id.
  // Entries without an engine stay and still apply.
  std::erase_if(*entries, [](const PronunciationEntry& entry) {
    return entry.engine_id && *entry.engine_id == kWindowsEngineId;
  });
  // The guard stays held while the text is rewritten.
  return rewrite_text(*entries, text);
}

}  // namespace quorlen::database

/*
 * Keeps the connection state of the speech services in engine_profiles and their voice lists as
 * JSON text in provider_voice_cache. Connecting a service writes its row and drops its cached list
 * in one transaction, and disconnecting clears both tables' connection data the same way. Reads of
 * profiles go through one list function that adds defaults for services without a row, so a single
 * lookup is a search of that list. Voice lists are turned into JSON and checked before the lock is
 * taken, and parsed again after it is released, so the database is held only for the statements
 * themselves.
 */
#include "infrastructure/database/engine_profile_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/clock.h"
#include "common/json_reader.h"

namespace quorlen::database {
namespace {

// The provider id ?1 fills both id and engine_id, and ?5 is one timestamp shared by
// last_tested_at, created_at, updated_at and acknowledged_at. On a conflict the update list leaves
// out label and created_at, so a reconnect keeps both. Optional values bound as null overwrite
// what was stored: connecting again without an endpoint clears the old one.
constexpr std::string_view kUpsertProfileSql =
    "INSERT INTO engine_profiles(id, engine_id, label, region, credential_reference, enabled, "
    "last_tested_at, created_at, updated_at, endpoint, routing_project, routing_organization, "
    "acknowledged_at) VALUES (?1, ?1, ?2, ?3, ?4, 1, ?5, ?5, ?5, ?6, ?7, ?8, ?5) "
    "ON CONFLICT(id) DO UPDATE SET region = excluded.region, "
    "credential_reference = excluded.credential_reference, enabled = 1, "
    "last_tested_at = excluded.last_tested_at, updated_at = excluded.updated_at, "
    "endpoint = excluded.endpoint, routing_project = excluded.routing_project, "
    "routing_organization = excluded.routing_organization, "
    "acknowledged_at = excluded.acknowledged_at";

constexpr std::string_view kDeleteProviderCacheSql =
    "DELETE FROM provider_voice_cache WHERE provider_id = ?1";

// The column order is a contract with map_profile_row, which reads by position. Rows with an
// engine_id outside the five names are left out. The alphabetical order here is not the final one,
// since it puts amazon before azure; list_engine_profiles sorts again.
constexpr std::string_view kListProfilesSql =
    "SELECT id, engine_id, label, region, enabled, last_tested_at, credential_reference, "
    "endpoint, routing_project, routing_organization, acknowledged_at FROM engine_profiles "
    "WHERE engine_id IN ('azure','amazon','openai','google','ibm') ORDER BY engine_id";

constexpr std::string_view kCredentialReferenceSql =
    "SELECT credential_reference FROM engine_profiles WHERE id = ?1 AND enabled = 1";

// Region, endpoint and routing values stay in the row, as does last_tested_at, so only the
// connection itself is undone. The WHERE clause skips rows that are already disconnected, which
// keeps their updated_at unchanged.
constexpr std::string_view kDisconnectAllSql =
    "UPDATE engine_profiles SET enabled = 0, credential_reference = NULL,\n"
    "acknowledged_at = NULL, updated_at = ?1 WHERE credential_reference IS NOT NULL OR enabled = 1";

constexpr std::string_view kDeleteAllCacheSql = "DELETE FROM provider_voice_cache";

// A second store for the same provider replaces the list and its expiry, so there is at most one
// cached list for each provider.
constexpr std::string_view kStoreCacheSql =
    "INSERT INTO provider_voice_cache(provider_id, voices_json, expires_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(provider_id) DO UPDATE SET "
    "voices_json = excluded.voices_json, expires_at = excluded.expires_at, "
    "updated_at = excluded.updated_at";

// The comparison is strict: with expires_at 10000 the row is found at 9999 and not at 10000.
constexpr std::string_view kLoadCacheSql =
    "SELECT voices_json FROM provider_voice_cache WHERE provider_id = ?1 AND expires_at > ?2";

AppError voice_cache_invalid() { return make_error("voice_cache_invalid", "error.generic", false); }

Result<EngineProfile> map_profile_row(const Statement& row) {
  // The types follow the SELECT list of kListProfilesSql position by position; the seventh, for
  // example, is credential_reference. Adding or moving a column means changing the query, this
  // list and the binding below together.
  auto cols = row.columns<std::string, std::string, std::string, std::optional<std::string>, bool,
                          std::optional<std::int64_t>, std::optional<std::string>,
                          std::optional<std::string>, std::optional<std::string>,
                          std::optional<std::string>, std::optional<std::int64_t>>();
  if (!cols) return fail(cols.error());
  auto& [id, engine_id, label, region, enabled, last_tested_at, reference, endpoint,
         routing_project, routing_organization, acknowledged_at] = *cols;
  EngineProfile profile;
  profile.id = std::move(id);
  profile.engine_id = std::move(engine_id);
  profile.label = std::move(label);
  profile.region = std::move(region);
  profile.enabled = enabled;
  profile.last_tested_at = last_tested_at;
  // Only whether a reference exists leaves the row.
  if (reference) profile.credential_hint = std::string(kCredentialHint);
  profile.endpoint = std::move(endpoint);
  profile.routing_project = std::move(routing_project);
  profile.routing_organization = std::move(routing_organization);
  profile.acknowledged = acknowledged_at.has_value();
  return profile;
}

// Gives the display position used for sorting. An id that is not in the table gets 5, behind the
// known ones, rather than an error. The loop bound must follow the length of kOrder.
int provider_rank(std::string_view engine_id) {
  static constexpr std::string_view kOrder[] = {"azure", "amazon", "google", "ibm", "openai"};
  for (int i = 0; i < 5; ++i) {
    if (kOrder[i] == engine_id) return i;
  }
  return 5;
}

// Text member: required when `required`, else absent or null gives none.
bool read_text(const nlohmann::json& object, const char* key, bool required,
               std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end()) return !required;
  // Null counts as absent only for optional members; for a required one it falls through to the
  // string check and fails. A true result with `required` set therefore means that `out` holds a
  // value.
  if (it->is_null() && !required) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An absent key leaves the list empty and still succeeds, but null is refused, unlike for optional
// text. On a wrong element the strings read so far stay in `out`, so a caller must drop the target
// when this returns false.
bool read_text_list(const nlohmann::json& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& element : *it) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

// An absent key leaves the caller's default in place. Null, numbers and strings are refused, so 0
// or "false" does not pass as a flag.
bool read_flag(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Builds one voice from a JSON object, or gives none as soon as a member breaks its rule. Keys
// that are not looked up here are ignored, so a text with extra members still reads.
std::optional<VoiceSummary> read_voice(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  std::optional<std::string> id, display_name, language, engine_id, location, gender, quality;
  VoiceSummary voice;
  // The chain stops at the first failure. Lists and flags go straight into `voice`, which may then
  // be half filled, but it is returned only when the whole chain succeeded.
  bool ok =
      read_text(object, "id", true, id) && read_text(object, "displayName", true, display_name) &&
      read_text(object, "language", true, language) && read_text(object, "gender", false, gender) &&
      read_text(object, "engineId", true, engine_id) &&
      read_text(object, "location", true, location) &&
      read_text(object, "quality", false, quality) &&
      read_text_list(object, "languages", voice.languages) &&
      read_text_list(object, "styles", voice.styles) &&
      read_text_list(object, "effects", voice.effects) &&
      read_flag(object, "supportsEmphasis", voice.supports_emphasis) &&
      read_flag(object, "supportsSayAs", voice.supports_say_as) &&
      read_flag(object, "supportsTextEffects", voice.supports_text_effects);
  // `ok` is tested first because it guarantees that `location` and the other required optionals
  // hold values; dereferencing them before that test would be undefined.
  if (!ok || (*location != "local" && *location != "cloud")) return std::nullopt;
  voice.id = std::move(*id);
  voice.display_name = std::move(*display_name);
  voice.language = std::move(*language);
  voice.gender = std::move(gender);
  voice.engine_id = std::move(*engine_id);
  voice.location = std::move(*location);
  voice.quality = std::move(quality);
  return voice;
}

}  // namespace

// Also serves as the check for a known provider id: none means that the id is not in kProviders.
std::optional<std::string_view> provider_label(std::string_view provider_id) {
  for (const ProviderInfo& provider : kProviders) {
    if (provider.id == provider_id) return provider.label;
  }
  return std::nullopt;
}

Result<EngineProfile> upsert_engine_profile(Database& database, std::string_view provider_id,
                                            const ProviderConnection& connection) {
  auto label = provider_label(provider_id);
  if (!label) return fail(validation_error("provider"));
  // One reading of the clock is used for the row and for the returned profile, so both carry the
  // same last_tested_at.
  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
  auto tx = begin_transaction(conn);
  if (!tx) return fail(tx.error());
  auto upserted = conn.execute(kUpsertProfileSql, provider_id, *label, connection.region,
                               connection.credential_reference, now, connection.endpoint,
                               connection.routing_project, connection.routing_organization);
  if (!upserted) return fail(upserted.error());
  // The cached voices may belong to the former credentials, region or endpoint, so they go in the
  // same transaction as the new settings. Committing one without the other would leave a new
  // connection with an old list.
  auto cleared = conn.execute(kDeleteProviderCacheSql, provider_id);
  if (!cleared) return fail(cleared.error());
  auto committed = tx->commit();
  if (!committed) return fail(committed.error());

  // The result is put together from the values just written, without a second query. It is built
  // only after the commit succeeded, so a failed write never yields a profile.
  EngineProfile profile;
  profile.id = std::string(provider_id);
  profile.engine_id = std::string(provider_id);
  profile.label = std::string(*label);
  profile.region = connection.region;
  profile.enabled = true;
  profile.last_tested_at = now;
  profile.credential_hint = std::string(kCredentialHint);
  profile.endpoint = connection.endpoint;
  profile.routing_project = connection.routing_project;
  profile.routing_organization = connection.routing_organization;
  profile.acknowledged = true;
  return profile;
}

Result<std::vector<EngineProfile>> list_engine_profiles(Database& database) {
  std::vector<EngineProfile> profiles;
  {
    // The block ends the lock's scope before the defaults are added and sorted, which needs no
    // database. The statement is declared after the guard and so is destroyed before it.
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    auto stmt = (*guard)->prepare(kListProfilesSql);
    if (!stmt) return fail(stmt.error());
    auto rows = stmt->collect(map_profile_row);
    if (!rows) return fail(rows.error());
    profiles = std::move(*rows);
  }
  // Services without a row get a profile with only ids and label set; nothing is written for them.
  // With only openai stored, this loop adds the other four.
  for (const ProviderInfo& provider : kProviders) {
    bool stored = std::any_of(profiles.begin(), profiles.end(),
                              [&](const EngineProfile& p) { return p.engine_id == provider.id; });
    if (stored) continue;
    EngineProfile profile;
    profile.id = std::string(provider.id);
    profile.engine_id = std::string(provider.id);
    profile.label = std::string(provider.label);
    profiles.push_back(std::move(profile));
  }
  // Defaults were appended after the stored rows, so the order has to be set again. With only
  // openai stored it comes first before this sort and last after it.
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const EngineProfile& a, const EngineProfile& b) {
                     return provider_rank(a.engine_id) < provider_rank(b.engine_id);
                   });
  return profiles;
}

// Searches the full list, so defaults and unknown ids are handled in one place. The profile can be
// moved out because the list is local and is not used again.
Result<EngineProfile> get_engine_profile(Database& database, std::string_view provider_id) {
  auto profiles = list_engine_profiles(database);
  if (!profiles) return fail(profiles.error());
  for (EngineProfile& profile : *profiles) {
    if (profile.engine_id == provider_id) return std::move(profile);
  }
  return fail(validation_error("provider"));
}

Result<std::optional<std::string>> get_credential_reference(Database& database,
                                                            std::string_view provider_id) {
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kCredentialReferenceSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, provider_id);
  // Two levels of optional keep two cases apart: the outer is empty when no enabled row matches,
  // the inner when the row's reference is null. Both end as none for the caller, the first through
  // the check below and the second through the final return.
  auto reference = stmt->query_optional<std::optional<std::string>>();
  if (!reference) return fail(reference.error());
  if (!*reference) return std::optional<std::string>{};
  return std::move(**reference);
}

// Works also when nothing is connected: both statements then touch no rows and the commit still
// succeeds.
Result<void> disconnect_all_providers(Database& database) {
  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
  auto tx = begin_transaction(conn);
  if (!tx) return fail(tx.error());
  auto updated = conn.execute(kDisconnectAllSql, now);
  if (!updated) return fail(updated.error());
  auto cleared = conn.execute(kDeleteAllCacheSql);
  if (!cleared) return fail(cleared.error());
  return tx->commit();
}

Result<void> store_voice_cache(Database& database, std::string_view provider_id,
                               std::span<const VoiceSummary> voices, std::int64_t expires_at) {
  json::Writer out;
  out.begin_array();
  for (const VoiceSummary& voice : voices) serialize_voice_summary(out, voice);
  out.end_array();
  const std::string& text = out.str();
  // Texts that are not UTF-8 would be stored but never read back.
  if (!json::is_valid_utf8(text)) return fail(voice_cache_invalid());
  // The limit counts bytes of the finished JSON, brackets and escapes included, and a text of
  // exactly 2,000,000 bytes passes. A refused list leaves an already cached one as it was.
  if (text.size() > kMaxVoiceCacheBytes) {
    return fail(make_error("voice_catalog_too_large", "error.generic", false));
  }
  const std::int64_t now = now_millis();
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  auto stored = (*guard)->execute(kStoreCacheSql, provider_id, text, expires_at, now);
  if (!stored) return fail(stored.error());
  return {};
}

Result<std::optional<std::vector<VoiceSummary>>> load_cached_voices(Database& database,
                                                                    std::string_view provider_id,
                                                                    std::int64_t now) {
  // The text is taken out of the block so that parsing, which may cover up to two million bytes,
  // runs after the lock is released.
  std::optional<std::string> text;
  {
    auto guard = lock_database(database);
    if (!guard) return fail(guard.error());
    auto stmt = (*guard)->prepare(kLoadCacheSql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, provider_id).bind(2, now);
    auto row = stmt->query_optional<std::string>();
    if (!row) return fail(row.error());
    text = std::move(*row);
  }
  // No row and an expired row look the same here, because the query filters by expiry.
  if (!text) return std::optional<std::vector<VoiceSummary>>{};
  auto voices = read_voice_cache_text(*text);
  if (!voices) return fail(voices.error());
  // An empty list is never served: an earlier build cached error answers as one.
  if (voices->empty()) return std::optional<std::vector<VoiceSummary>>{};
  return std::optional<std::vector<VoiceSummary>>(std::move(*voices));
}

Result<std::vector<VoiceSummary>> read_voice_cache_text(std::string_view text) {
  // A key given twice in one object makes the whole text invalid.
  bool duplicate = false;
  // Holds one key set for each object that is open, innermost last. The same key in two sibling or
  // nested objects is therefore fine, while [{"id":"a","id":"b"}] finds "id" already in the set
  // and raises the flag. The parsed value alone could not show this, since it keeps one entry per
  // key.
  std::vector<std::set<std::string>> keys;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      keys.emplace_back();
    } else if (event == Event::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == Event::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // Returning false would only make the parser drop that part and go on, so a duplicate is
    // recorded in the flag and judged after the parse.
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error arrives as a discarded value. The parser takes a NUL byte
  // as the end of input, so the tail check is needed to refuse a text such as "[]", NUL, "x".
  if (value.is_discarded() || duplicate || !value.is_array() || !json::refuse_nul_tail(text)) {
    return fail(voice_cache_invalid());
  }
  std::vector<VoiceSummary> voices;
  voices.reserve(value.size());
  // One unreadable voice fails the whole text, so a caller never gets a shortened list that looks
  // complete.
  for (const auto& element : value) {
    auto voice = read_voice(element);
    if (!voice) return fail(voice_cache_invalid());
    voices.push_back(std::move(*voice));
  }
  return voices;
}

}  // namespace quorlen::database

/*
 * Writes history events and reads them back in pages, newest first. An event's metadata is a flat
 * JSON object of strings; the same parser checks it before an insert and decodes it when a page is
 * listed. A page that is full carries the time and id of its last event, and the caller passes
 * both back to get the next one. Inserting works on a connection that the caller already holds,
 * while listing takes the database lock itself.
 */
#include "infrastructure/database/history.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/uuid.h"

namespace quorlen::database {

namespace {

constexpr std::string_view kInsertHistoryEvent =
    "INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// A null ?1 switches the time filter off and gives the newest page. The id breaks ties between
// events of the same time, so the order is fixed and paging can rely on it.
constexpr std::string_view kListHistoryPage =
    "SELECT id, event_type, entity_id, safe_metadata_json, created_at\n"
    "FROM history_events WHERE (?1 IS NULL OR created_at < ?1)\n"
    "ORDER BY created_at DESC, id DESC LIMIT ?2";

// The same page, continuing after (before, before id) when an id is given.
constexpr std::string_view kListHistoryPageAfterId =
    "SELECT id, event_type, entity_id, safe_metadata_json, created_at\n"
    "FROM history_events WHERE (?1 IS NULL OR created_at < ?1 OR (?3 IS NOT NULL AND "
    "created_at = ?1 AND id < ?3))\n"
    "ORDER BY created_at DESC, id DESC LIMIT ?2";

AppError history_metadata_invalid() {
  return make_error("history_metadata_invalid", "error.generic", false);
}

}  // namespace

namespace {

// Accepts exactly one object whose member values are all strings, checking
// every occurrence of a repeated key; the last occurrence wins.
class MetadataReader {
 public:
  using json = nlohmann::json;

  // Returning false from a handler stops the parse and makes sax_parse return false. This is how
  // each value type other than a string is refused.
  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(json::number_integer_t) { return false; }
  bool number_unsigned(json::number_unsigned_t) { return false; }
  bool number_float(json::number_float_t, const json::string_t&) { return false; }
  bool binary(json::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool start_object(std::size_t) {
    if (opened_) return false;  // nested objects are not flat text
    opened_ = true;
    return true;
  }
  bool end_object() { return true; }
  bool key(json::string_t& name) {
    // The name is kept until its value arrives in the next call; string() then uses it as the map
    // key.
    key_ = std::move(name);
    return true;
  }
  bool string(json::string_t& value) {
    if (!opened_) return false;  // a bare string
    map_[key_] = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // Gives access to the result so that it can be moved out. It is meaningful only after a parse
  // that succeeded, since a stopped one may leave some members in the map.
  std::map<std::string, std::string>& map() { return map_; }

 private:
  bool opened_ = false;
  std::string key_;
  std::map<std::string, std::string> map_;
};

}  // namespace

std::optional<std::map<std::string, std::string>> parse_history_metadata(std::string_view text) {
  // Only these blanks may come before the object (the parser would also skip
  // a byte-order mark).
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  // Blank text has no first character to test and is refused here, as are arrays and bare values.
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  MetadataReader reader;
  bool ok = false;
  try {
    // The last argument asks for the whole input to be consumed, so text after the closing brace
    // fails the parse.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // The parser takes a NUL byte as the end of input, so what follows one has to be checked
  // separately.
  if (!ok || !json::refuse_nul_tail(text)) return std::nullopt;
  return std::move(reader.map());
}

// The map is ordered, so members come out sorted by key and equal maps give the same text.
std::string write_history_metadata(const std::map<std::string, std::string>& metadata) {
  json::Writer out;
  out.begin_object();
  for (const auto& [key, value] : metadata) out.member(key, value);
  out.end_object();
  return out.take();
}

// Takes no lock and opens no transaction, so the insert belongs to whatever the caller has open on
// this connection.
Result<void> insert_history_event(Connection& connection, std::string_view event_type,
                                  std::optional<std::string_view> entity_id,
                                  std::string_view metadata_json, std::int64_t created_at) {
  // The size is checked first so that an oversized text is refused without being parsed.
  if (metadata_json.size() > kMaxHistoryMetadataBytes) return fail(validation_error("history"));
  // Only the check matters here; the text is stored as it was given. Refusing it now matters
  // because list_history_page fails on metadata that does not parse.
  if (!parse_history_metadata(metadata_json)) return fail(validation_error("history"));
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  auto stmt = connection.prepare(kInsertHistoryEvent);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, *id)
      .bind(2, event_type)
      .bind(3, entity_id)
      .bind(4, metadata_json)
      .bind(5, created_at);
  auto inserted = stmt->run();
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<HistoryPage> list_history_page(Database& database, std::optional<std::int64_t> before,
                                      std::optional<std::string_view> before_id,
                                      std::uint16_t limit) {
  if (limit < 1 || limit > 100) return fail(validation_error("history_limit"));
  auto guard = lock_database(database);
  if (!guard) return fail(guard.error());
  // The cursor needs both parts when times repeat. Take events (30,b), (20,c), (20,a) with limit
  // 2: the first page ends at (20,c). Continuing with time 20 and id c finds (20,a), while time 20
  // alone asks for earlier events and would skip it.
  auto stmt = (*guard)->prepare(before_id ? kListHistoryPageAfterId : kListHistoryPage);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, before).bind(2, std::int64_t{limit});
  // The third parameter exists only in the statement chosen for a given id.
  if (before_id) stmt->bind(3, *before_id);
  auto items = stmt->collect([](Statement& row) -> Result<HistoryEvent> {
    auto columns = row.columns<std::string, std::string, std::optional<std::string>, std::string,
                               std::int64_t>();
    if (!columns) return fail(columns.error());
    auto& [id, event_type, entity_id, metadata_text, created_at] = *columns;
    auto metadata = parse_history_metadata(metadata_text);
    // One row with unreadable metadata fails the whole page instead of being left out.
    if (!metadata) return fail(history_metadata_invalid());
    return HistoryEvent{std::move(id), std::move(event_type), std::move(entity_id),
                        std::move(*metadata), created_at};
  });
  if (!items) return fail(items.error());
  HistoryPage page;
  page.items = std::move(*items);
  // A short page is the last one and gets no cursor. When the events end exactly at a page's end,
  // the cursor is still set and the next call returns an empty page. Since limit is at least 1, a
  // full page has a last item and back() is valid.
  if (page.items.size() == limit) {
    page.next_before = page.items.back().created_at;
    page.next_before_id = page.items.back().id;
  }
  return page;
}

}  // namespace quorlen::database

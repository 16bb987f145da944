#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/database/database.h"

namespace quorlen::database {

// One recorded action, as read.
struct HistoryEvent {
  std::string id;
  std::string event_type;
  std::optional<std::string> entity_id;
  std::map<std::string, std::string> safe_metadata;  // ordered by key bytes
  std::int64_t created_at = 0;

  bool operator==(const HistoryEvent&) const = default;
};

// Newest first. When the page is full, the cursor of the next, older page is
// (next_before, next_before_id): the time and id of the last item.
struct HistoryPage {
  std::vector<HistoryEvent> items;
  std::optional<std::int64_t> next_before;
  std::optional<std::string> next_before_id;
};

// Metadata texts longer than this are refused.
inline constexpr std::size_t kMaxHistoryMetadataBytes = 2048;

// Records one event on a connection whose lock the caller holds, inside the
// caller's transaction (it opens and ends none). The metadata must be one JSON
// object of string values, at most 2048 bytes; it is stored byte for byte.
// Otherwise "validation_failed" with field "history". The caller rolls its
// change back when this fails.
Result<void> insert_history_event(Connection& connection, std::string_view event_type,
                                  std::optional<std::string_view> entity_id,
                                  std::string_view metadata_json, std::int64_t created_at);

// The flat text map of a metadata text: one object (blanks around it allowed)
// whose values are all strings; a repeated key keeps its last value. None when
// the text is not of that form.
std::optional<std::map<std::string, std::string>> parse_history_metadata(std::string_view text);

// Compact metadata text with the members in key order, for recorders.
std::string write_history_metadata(const std::map<std::string, std::string>& metadata);

// A page of at most `limit` (1..100, else field "history_limit") events older
// than `before`. With before_id, events at exactly `before` whose id is
// smaller are included too, so events sharing the last item's time are not
// skipped by the next page. A stored metadata text that does not read fails
// the page with "history_metadata_invalid".
Result<HistoryPage> list_history_page(Database& database, std::optional<std::int64_t> before,
                                      std::optional<std::string_view> before_id,
                                      std::uint16_t limit);

}  // namespace quorlen::database

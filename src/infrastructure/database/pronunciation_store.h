#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/pronunciation_entry.h"

namespace quorlen::database {

// Most entries listed, and most entries a rewrite tries.
inline constexpr int kMaxPronunciationEntries = 500;

// Row of (id, source, replacement, scope, project_id, locale, engine_id, case_sensitive).
Result<PronunciationEntry> map_pronunciation_row(const Statement& row);

// The most recently updated entries first, at most kMaxPronunciationEntries.
Result<std::vector<PronunciationEntry>> list_pronunciations(Database& database);

// Checks a proposed entry; the first failing check decides: source or replacement
// empty or over 500 characters, or an unknown scope ("pronunciation"); scope
// and project id disagreeing ("pronunciation_scope"); a bad locale ("locale");
// an engine other than "windows-native-tts" or "macos-native-tts"
// ("pronunciation_engine"); a named project that is not active ("project").
// Locks the store only to read the named project's status.
Result<void> validate_pronunciation(Database& database, const AddPronunciationRequest& candidate);

// Rewrites one stretch of text with the entries that apply to the project,
// locale and engine (longest source first, project entries before global ones,
// newest first). Holds the lock for the whole call, rewriting included.
// Entries naming "windows-native-tts" are kept but never apply here.
Result<std::string> rewrite_with_pronunciations(Database& database, std::string_view project_id,
                                                std::string_view locale, std::string_view engine_id,
                                                std::string_view text);

}  // namespace quorlen::database

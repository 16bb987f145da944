#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/app_error.h"
#include "common/records/app_settings.h"
#include "infrastructure/database/database.h"

namespace quorlen::database {

// The stored settings record, the defaults when none is stored. Missing keys
// take their defaults one by one; a text that does not read is
// "settings_invalid" and the row is left alone. Values are not range-checked.
Result<AppSettings> load_app_settings(Database& database);
// As load_app_settings, none when no record is stored.
Result<std::optional<AppSettings>> load_stored_app_settings(Database& database);

// True while any job is queued or running or any session records or pauses.
Result<bool> has_active_work(Database& database);

struct RetentionCounts {
  std::uint64_t history_events = 0;
  std::uint64_t cached_voice_lists = 0;

  bool operator==(const RetentionCounts&) const = default;
};

// Rows strictly older than the cutoffs (Unix epoch ms): history events by
// creation, cached voice lists by when they were stored.
Result<RetentionCounts> count_retention_candidates(Database& database, std::int64_t history_cutoff,
                                                   std::int64_t cache_cutoff);

// In one transaction: deletes expired history events and cached voice lists,
// the artifact and media rows of the given relative paths, and clears the given
// recovery manifests from their sessions (a recoverable one becomes failed
// with "recovery_expired"). Paths that match no row are no error.
Result<void> apply_retention_deletes(Database& database, std::int64_t history_cutoff,
                                     std::int64_t cache_cutoff,
                                     std::span<const std::string> artifact_paths,
                                     std::span<const std::string> media_paths,
                                     std::span<const std::string> recovery_manifest_paths);

}  // namespace quorlen::database

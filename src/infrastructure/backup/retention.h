#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "common/records/app_settings.h"
#include "infrastructure/database/database.h"

namespace quorlen::backup {

// Hard stops of one scan: entries walked in all, entries of one folder, candidates.
inline constexpr std::uint64_t kRetentionMaxEntries = 100000;

// One expired file.
struct RetentionCandidate {
  std::filesystem::path path;           // absolute, under the canonical data folder
  std::filesystem::path relative_path;  // the same without the data folder in front
  std::string_view category;
  std::uint64_t size = 0;
};

struct RetentionCategorySummary {
  std::string_view category;
  std::uint64_t item_count = 0;  // saturating
  std::uint64_t byte_size = 0;   // saturating
};

// What would go (or went): the six categories in their fixed order.
struct RetentionPreview {
  std::vector<RetentionCategorySummary> categories;
  std::uint64_t total_items = 0;
  std::uint64_t total_bytes = 0;
};

struct RetentionPlan {
  RetentionPreview preview;
  std::vector<RetentionCandidate> candidates;  // in the order found
  std::int64_t history_cutoff = 0;
  std::int64_t cache_cutoff = 0;
};

// (path inside the quarantine, path the file came from), in move order.
using QuarantineMoves = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// now - days * 86400000. Days below 1, which only a tampered store holds and
// which would expire every file, and an overflow: field "retention_days".
Result<std::int64_t> retention_cutoff(std::int64_t now, std::int64_t days);

// Appends the expired regular files below folder (none when it cannot be
// looked up) and counts every entry it examines into walked, which all folders
// of one scan share. Links are refused (field "retention_symlink"), never
// followed; a folder resolving outside data_root: field "retention_path".
Result<void> scan_expired_files(const std::filesystem::path& data_root,
                                const std::filesystem::path& folder, std::string_view category,
                                std::int64_t cutoff, std::vector<RetentionCandidate>& candidates,
                                std::uint64_t& walked);

// Finds what the settings' periods have expired at now (Unix ms); changes nothing.
Result<RetentionPlan> scan_retention(const std::filesystem::path& data_root,
                                     database::Database& database, const AppSettings& settings,
                                     std::int64_t now);

// Moves files back from the last move to the first, never over a file that
// took a place meanwhile. A file that cannot go back stays in the quarantine
// and the walk goes on; answers whether every file went back.
bool rollback_quarantine(const QuarantineMoves& moves);

// Loads the settings and scans.
Result<RetentionPreview> preview_retention(const std::filesystem::path& data_root,
                                           database::Database& database, std::int64_t now);

// Refused with "retention_active_work" while work is queued or running. Moves
// every expired file into temp/retention-quarantine-<uuid>, deletes the rows
// in one store transaction and only then deletes the quarantine. A failure
// before the commit moves every file back and removes the quarantine; when a
// file cannot go back the quarantine stays, named in the error's detail
// "kept".
Result<RetentionPreview> apply_retention(const std::filesystem::path& data_root,
                                         database::Database& database, std::int64_t now);

// {"categories":[...],"totalItems":N,"totalBytes":N,"externalFilesAffected":false}
std::string serialize_retention_preview(const RetentionPreview& preview);

}  // namespace quorlen::backup

/*
 * Finds files older than each category's retention period and removes them together with the
 * matching database rows. A scan turns the settings into cutoffs, walks the data folder and builds
 * one plan holding both the candidates and the summary; a preview stops there. Applying moves the
 * candidates into a quarantine folder in temp, then deletes the rows, and only then destroys the
 * quarantine, so a failure before that last step can be answered by moving the files back. One
 * entry counter runs through the whole scan, and exceeding its limit fails the scan instead of
 * shortening it.
 */
#include "infrastructure/backup/retention.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <limits>

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/settings_store.h"
#include "infrastructure/database/validation.h"

namespace quorlen::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHistory = "history";
constexpr std::string_view kLogs = "logs";
constexpr std::string_view kRawRecordings = "raw_recordings";
constexpr std::string_view kRecovery = "recovery";
constexpr std::string_view kGeneratedAudio = "generated_audio";
constexpr std::string_view kCache = "cache";
// The order matters: scan_retention lists the days and cutoffs in the same order and fills the
// history and cache counts by position, 0 and 5. Moving an entry here means changing those places
// too.
constexpr std::array<std::string_view, 6> kCategories{kHistory,  kLogs,           kRawRecordings,
                                                      kRecovery, kGeneratedAudio, kCache};
constexpr std::int64_t kDayMillis = 86400000;

AppError scope_error() {
  return make_error("retention_scope_too_large", "error.retentionScope", false);
}
AppError active_work_error() {
  return make_error("retention_active_work", "error.activeWork", true);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Counts one examined entry; past the limit the scan stops.
Result<void> count_entry(std::uint64_t& walked) {
  // Entry number kRetentionMaxEntries still passes; the next one fails the scan.
  walked = saturating_add(walked, 1);
  if (walked > kRetentionMaxEntries) return fail(scope_error());
  return {};
}

// The whole listing of folder; one that can no longer be looked up lists empty.
Result<std::vector<DirEntry>> list_folder(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::vector<DirEntry>{};
  auto entries = read_dir_owned(folder);
  if (!entries) return fail(filesystem_error());
  // Stops a single oversized folder at once, before its entries are looked up one by one.
  if (entries->size() > kRetentionMaxEntries) return fail(scope_error());
  return std::move(*entries);
}

// The modification time in Unix ms; before the epoch or out of range: field "file_timestamp".
Result<std::int64_t> file_timestamp(const struct stat& info) {
  const std::int64_t seconds = info.st_mtim.tv_sec;
  const std::int64_t nanos = info.st_mtim.tv_nsec;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The bound keeps seconds * 1000 plus the milliseconds within 64 bits. With 999 ms the largest
  // accepted value is (9223372036854775807 - 999) / 1000 = 9223372036854774 seconds.
  if (seconds < 0 || nanos < 0 || seconds > (kMax - nanos / 1'000'000) / 1000) {
    return fail(validation_error("file_timestamp"));
  }
  return millis_from_timespec(seconds, nanos);
}

// Resolves every link and needs the path to exist, so the prefix checks built on it compare real
// locations rather than spellings.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(filesystem_error());
  return canonical;
}

// After a failure: the moves are undone and the quarantine removed, unless a
// file could not go back; then the quarantine stays and the error names it
// (detail "kept", relative to the data folder).
AppError undo_moves(const QuarantineMoves& moves, const fs::path& quarantine,
                    const std::string& relative, AppError error) {
  if (!rollback_quarantine(moves)) {
    // The error may come without details, so the map is created before the quarantine's name goes
    // in.
    if (!error.safe_details) error.safe_details.emplace();
    error.safe_details->insert_or_assign("kept", relative);
    return error;
  }
  std::error_code ec;
  // With every move undone only emptied folders are left here. A failure to remove them is ignored
  // so that the first error reaches the caller.
  fs::remove_all(quarantine, ec);
  return error;
}

}  // namespace

// Turns a number of days into the moment before which things expire: now 1700000000000 and 30 days
// give a span of 2592000000 and a cutoff of 1697408000000. Fewer than one day is refused, since
// zero would expire everything up to now. A negative cutoff is allowed and expires no file,
// because file_timestamp accepts none before the epoch.
Result<std::int64_t> retention_cutoff(std::int64_t now, std::int64_t days) {
  std::int64_t span = 0;
  std::int64_t cutoff = 0;
  if (days < 1 || __builtin_mul_overflow(days, kDayMillis, &span) ||
      __builtin_sub_overflow(now, span, &cutoff)) {
    return fail(validation_error("retention_days"));
  }
  return cutoff;
}

// Walks folder depth first with its own stack instead of recursion and appends to candidates,
// adding to the caller's walked. After a failure candidates may hold part of the result, so the
// caller has to drop it.
Result<void> scan_expired_files(const fs::path& data_root, const fs::path& folder,
                                std::string_view category, std::int64_t cutoff,
                                std::vector<RetentionCandidate>& candidates,
                                std::uint64_t& walked) {
  struct stat info {};
  // A folder that does not exist has nothing to expire and is no error.
  if (::stat(folder.c_str(), &info) != 0) return {};
  auto root = canonical_path(data_root);
  if (!root) return fail(std::move(root.error()));
  auto start = canonical_path(folder);
  if (!start) return fail(std::move(start.error()));
  // Both sides are resolved, so a folder that is itself a link leading out of the data folder is
  // refused here, before anything in it is listed.
  if (!path_starts_with(*start, *root)) return fail(validation_error("retention_path"));

  std::vector<fs::path> stack{*start};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    auto entries = list_folder(current);
    if (!entries) return fail(std::move(entries.error()));
    for (const DirEntry& entry : *entries) {
      // Counted before its type is known, so folders and special files use up the limit as well as
      // regular files.
      if (auto counted = count_entry(walked); !counted) return counted;
      const fs::path path = current / entry.name;
      // lstat describes a link itself; stat would follow it and the refusal below would never
      // trigger.
      if (::lstat(path.c_str(), &info) != 0) return fail(filesystem_error());
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(path);
      } else if (S_ISLNK(info.st_mode)) {
        // One link fails the whole scan rather than being skipped, so no plan is made from a tree
        // that contains one.
        return fail(validation_error("retention_symlink"));
      } else if (S_ISREG(info.st_mode)) {
        auto modified = file_timestamp(info);
        if (!modified) return fail(std::move(modified.error()));
        // A file changed exactly at the cutoff is kept; only older ones expire.
        if (*modified >= cutoff) continue;
        if (!path_starts_with(path, *root)) return fail(validation_error("retention_path"));
        // The relative path serves twice later: as the file's place inside the quarantine and as
        // the text its database rows are matched by.
        fs::path relative = path.lexically_relative(*root);
        if (relative.empty() || relative == ".") return fail(validation_error("retention_path"));
        candidates.push_back(
            {path, std::move(relative), category, static_cast<std::uint64_t>(info.st_size)});
      }
    }
  }
  return {};
}

Result<RetentionPlan> scan_retention(const fs::path& data_root, database::Database& database,
                                     const AppSettings& settings, std::int64_t now) {
  const std::array<std::int64_t, 6> days{
      settings.history_retention_days,         settings.logs_retention_days,
      settings.raw_recordings_retention_days,  settings.recovery_retention_days,
      settings.generated_audio_retention_days, settings.cache_retention_days};
  std::array<std::int64_t, 6> cutoffs{};
  // All six cutoffs are worked out before any folder is read, so one unusable setting fails the
  // scan even if its category is empty.
  for (std::size_t i = 0; i < days.size(); ++i) {
    auto cutoff = retention_cutoff(now, days[i]);
    if (!cutoff) return fail(std::move(cutoff.error()));
    cutoffs[i] = *cutoff;
  }
  const auto [history_cutoff, logs_cutoff, raw_cutoff, recovery_cutoff, generated_cutoff,
              cache_cutoff] = cutoffs;

  RetentionPlan plan;
  plan.history_cutoff = history_cutoff;
  plan.cache_cutoff = cache_cutoff;
  // Shared by every scan below and by the project loop, so the limit covers the total and not each
  // folder.
  std::uint64_t walked = 0;
  auto scan = [&](const fs::path& folder, std::string_view category, std::int64_t cutoff) {
    return scan_expired_files(data_root, folder, category, cutoff, plan.candidates, walked);
  };
  if (auto r = scan(data_root / "logs", kLogs, logs_cutoff); !r) return fail(std::move(r.error()));
  if (auto r = scan(data_root / "cache", kCache, cache_cutoff); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = scan(data_root / "recovery", kRecovery, recovery_cutoff); !r) {
    return fail(std::move(r.error()));
  }
  const fs::path projects = data_root / "projects";
  auto entries = list_folder(projects);
  if (!entries) return fail(std::move(entries.error()));
  for (const DirEntry& entry : *entries) {
    if (auto counted = count_entry(walked); !counted) return fail(std::move(counted.error()));
    const fs::path project = projects / entry.name;
    struct stat info {};
    if (::lstat(project.c_str(), &info) != 0) return fail(filesystem_error());
    if (S_ISLNK(info.st_mode)) return fail(validation_error("retention_symlink"));
    // A stray file beside the project folders counts towards the limit but is never a candidate.
    if (!S_ISDIR(info.st_mode)) continue;
    if (auto r = scan(project / "recordings", kRawRecordings, raw_cutoff); !r) {
      return fail(std::move(r.error()));
    }
    // These join the files from the top-level recovery folder in the same category and share its
    // cutoff.
    if (auto r = scan(project / "recovery", kRecovery, recovery_cutoff); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = scan(project / "generated", kGeneratedAudio, generated_cutoff); !r) {
      return fail(std::move(r.error()));
    }
  }
  if (plan.candidates.size() > kRetentionMaxEntries) return fail(scope_error());

  auto counts = database::count_retention_candidates(database, history_cutoff, cache_cutoff);
  if (!counts) return fail(std::move(counts.error()));
  // Every category gets an entry, also one with nothing to expire.
  for (std::string_view category : kCategories) plan.preview.categories.push_back({category});
  // Database rows are set first and the files added on top: 2 cached voice lists and 3 cache files
  // of 100 bytes give 5 items and 300 bytes. Rows add no bytes, and history has no files at all.
  plan.preview.categories[0].item_count = counts->history_events;
  plan.preview.categories[5].item_count = counts->cached_voice_lists;
  for (const RetentionCandidate& candidate : plan.candidates) {
    RetentionCategorySummary* summary = nullptr;
    for (RetentionCategorySummary& s : plan.preview.categories) {
      if (s.category == candidate.category) summary = &s;
    }
    if (summary == nullptr) return fail(validation_error("retention_category"));
    summary->item_count = saturating_add(summary->item_count, 1);
    summary->byte_size = saturating_add(summary->byte_size, candidate.size);
  }
  for (const RetentionCategorySummary& s : plan.preview.categories) {
    plan.preview.total_items = saturating_add(plan.preview.total_items, s.item_count);
    plan.preview.total_bytes = saturating_add(plan.preview.total_bytes, s.byte_size);
  }
  return plan;
}

// Each pair holds the place in quarantine first and the original place second. The moves are
// undone last to first, and one failure does not stop the rest, so as many files as possible go
// back.
bool rollback_quarantine(const QuarantineMoves& moves) {
  bool all_back = true;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    std::error_code ec;
    // The error is not looked at, because a missing parent makes the rename below fail and be
    // counted there.
    fs::create_directories(it->second.parent_path(), ec);
    // A file that has meanwhile appeared at the original place is not overwritten; both an error
    // and a false answer count as not moved back.
    auto moved = rename_no_replace(it->first, it->second);
    if (!moved || !*moved) all_back = false;
  }
  return all_back;
}

Result<RetentionPreview> preview_retention(const fs::path& data_root, database::Database& database,
                                           std::int64_t now) {
  auto settings = database::load_app_settings(database);
  if (!settings) return fail(std::move(settings.error()));
  auto plan = scan_retention(data_root, database, *settings, now);
  if (!plan) return fail(std::move(plan.error()));
  return std::move(plan->preview);
}

Result<RetentionPreview> apply_retention(const fs::path& data_root, database::Database& database,
                                         std::int64_t now) {
  // Checked before the scan, so nothing is listed or moved while work is active.
  auto active = database::has_active_work(database);
  if (!active) return fail(std::move(active.error()));
  if (*active) return fail(active_work_error());
  auto settings = database::load_app_settings(database);
  if (!settings) return fail(std::move(settings.error()));
  // Scans afresh instead of taking an earlier preview, so the figures returned describe this run's
  // candidates.
  auto plan = scan_retention(data_root, database, *settings, now);
  if (!plan) return fail(std::move(plan.error()));

  auto uuid = new_uuid_v4();
  if (!uuid) return fail(std::move(uuid.error()));
  // Kept in relative form because undo_moves reports it that way when files have to stay in
  // quarantine.
  const std::string quarantine_name = "temp/retention-quarantine-" + *uuid;
  auto quarantine = database::resolve_relative_path(data_root, quarantine_name);
  if (!quarantine) return fail(std::move(quarantine.error()));
  if (::mkdir(quarantine->c_str(), 0777) != 0) return fail(filesystem_error());

  QuarantineMoves moves;
  for (const RetentionCandidate& candidate : plan->candidates) {
    // Repeating the relative path keeps files of the same name apart: projects/p1/generated/a.wav
    // and projects/p2/generated/a.wav get separate places.
    const fs::path destination = *quarantine / candidate.relative_path;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    // A rename moves the file without copying its data, which needs the quarantine on the same
    // file system as the candidate.
    if (ec || std::rename(candidate.path.c_str(), destination.c_str()) != 0) {
      return fail(undo_moves(moves, *quarantine, quarantine_name, filesystem_error()));
    }
    // Recorded only after the rename succeeded, so a rollback touches just the files that really
    // moved.
    moves.emplace_back(destination, candidate.path);
  }

  std::vector<std::string> generated;
  std::vector<std::string> recordings;
  std::vector<std::string> recovery;
  // Only these three categories hand paths to the database step; expired logs and cache files are
  // handled by the move alone.
  for (const RetentionCandidate& candidate : plan->candidates) {
    std::string text = path_text_lossy(candidate.relative_path);
    if (candidate.category == kGeneratedAudio) generated.push_back(std::move(text));
    if (candidate.category == kRawRecordings) recordings.push_back(std::move(text));
    if (candidate.category == kRecovery) recovery.push_back(std::move(text));
  }
  // Runs after the moves because a rename can be reversed if the deletes fail, while removed files
  // could not be brought back.
  if (auto deleted = database::apply_retention_deletes(
          database, plan->history_cutoff, plan->cache_cutoff, generated, recordings, recovery);
      !deleted) {
    return fail(undo_moves(moves, *quarantine, quarantine_name, std::move(deleted.error())));
  }
  std::error_code ec;
  // The rows are gone by now, so a failure here is reported without moving anything back.
  fs::remove_all(*quarantine, ec);
  if (ec) return fail(filesystem_error());
  return std::move(plan->preview);
}

std::string serialize_retention_preview(const RetentionPreview& preview) {
  json::Writer out;
  out.begin_object();
  out.key("categories").begin_array();
  for (const RetentionCategorySummary& s : preview.categories) {
    out.begin_object();
    out.member("category", s.category);
    out.key("itemCount").value_u64(s.item_count);
    out.key("byteSize").value_u64(s.byte_size);
    out.end_object();
  }
  out.end_array();
  out.key("totalItems").value_u64(preview.total_items);
  out.key("totalBytes").value_u64(preview.total_bytes);
  // A constant, not a computed value: candidates are taken only from below the resolved data
  // folder.
  out.member("externalFilesAffected", false);
  out.end_object();
  return out.take();
}

}  // namespace quorlen::backup

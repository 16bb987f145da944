#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/app_error.h"
#include "common/export_temporaries.h"
#include "common/file_helpers.h"
#include "common/poison_lock.h"
#include "common/uuid.h"

// What the audio and the transcript exports share: where a file written to a
// place the user chose ends up, how it gets there, and the parked conflicts.
namespace quorlen {

// How an export treats a file that already has the chosen name: `create`
// (no choice yet) never writes over it, `replace` does, `keep_both` writes
// "<stem> (n).<extension>" beside it.
enum class ExportWriteMode { kCreate, kReplace, kKeepBoth };

// A parked conflict is honoured up to and including this long after parking.
inline constexpr std::int64_t kExportConflictTtlMs = 600'000;
// The highest n of a keep-both name.
inline constexpr int kMaxKeepBothNumber = 10'000;

// The last component of path, trailing "/" and "." components ignored;
// none for a path that has none or ends in "..".
std::optional<std::string> last_path_component(std::string_view path);
// The stem and the extension of a file name, split at its last dot. A name
// that is "..", that has no dot, or whose only dot is its first character has
// no extension and is all stem; ".." has neither.
std::optional<std::string> file_name_stem(std::string_view name);
std::optional<std::string> file_name_extension(std::string_view name);

// Success when target can take an export with that extension: an absolute
// path whose last component has an extension that is UTF-8 and equals
// extension ignoring ASCII case, in a folder that exists, and that is not
// anything but a regular file (links followed). Field "export_path"
// otherwise.
Result<void> check_export_target(const std::filesystem::path& target, std::string_view extension);

// The file an export writes, and the n of its name (1: the chosen name itself).
struct ExportDestination {
  std::filesystem::path path;
  int number = 1;
};

// "<stem> (n).<extension>" beside target, stem being target's name up to its
// last dot, for the first n from `from` up to kMaxKeepBothNumber that no entry
// has (a name too long to exist counts as taken). Field "export_path" when
// target names no file,
// "export_name_exhausted" when every n is taken.
Result<ExportDestination> first_free_keep_both_name(const std::filesystem::path& target, int from,
                                                    std::string_view extension);

// The longest name a folder entry can have, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// A visible name beside target for a file that must not be lost where no
// keep-both name is free or fits: "<stem> (earlier <8 hex digits>).<extension>",
// the digits fresh each call, the stem cut at a character's start so that the
// name fits kMaxNameBytes. Field "export_path" when target names no file.
Result<std::filesystem::path> earlier_file_name(const std::filesystem::path& target,
                                                std::string_view extension);

// Where an export of target goes: target itself, except in keep_both while
// target exists: the first "<stem> (n).<extension>" (n = 2..10000) in target's
// folder whose metadata cannot be read. Fails in create when target exists
// ("export_conflict"), with field "export_path" when the stem is not UTF-8, and
// with "export_name_exhausted" when every n is taken.
Result<ExportDestination> choose_export_destination(const std::filesystem::path& target,
                                                    ExportWriteMode mode,
                                                    std::string_view extension);

// Moves the finished temporary file to destination by mode's rule and answers
// the path it ended at. replace: over an existing file through
// replace_file_with_backup, the backup recorded in the temporary's record
// before the first rename; else a plain rename. create and keep_both never
// replace a file: one that appeared at the destination since it was chosen
// answers "export_conflict" in create and moves keep_both on to its next free
// number. A failure removes the temporary file.
Result<std::filesystem::path> move_export_into_place(ExportTemporary& temporary,
                                                     const std::filesystem::path& target,
                                                     ExportDestination destination,
                                                     ExportWriteMode mode,
                                                     std::string_view extension);

// The file at path through the real path of its folder (links resolved);
// path itself when the folder cannot be resolved.
std::filesystem::path real_export_path(const std::filesystem::path& path);

// "export_conflict", "tts.exportConflict", not retryable.
AppError export_conflict_error();

// Parked exports by conflict token. Entry has `std::int64_t expires_at`.
template <typename Entry>
using PendingExports = PoisonLock<std::unordered_map<std::string, Entry>>;

// Parks entry under a new token, with expires_at = now + kExportConflictTtlMs,
// and drops the entries that expired before now. Fails with the map's lock
// error.
template <typename Entry>
Result<std::string> park_export(PendingExports<Entry>& pending, Entry entry, std::int64_t now) {
  auto token = new_uuid_v4();
  if (!token) return fail(token.error());
  entry.expires_at = now + kExportConflictTtlMs;
  auto guard = pending.lock();
  if (!guard) return fail(guard.error());
  std::erase_if(**guard, [now](const auto& item) { return item.second.expires_at < now; });
  (*guard)->insert_or_assign(*token, std::move(entry));
  return std::move(*token);
}

// Removes and answers the entry of token. Field "identifier" when the token
// is not one, "export_conflict" when no entry has it or it expired before now
// (the entry stays removed).
template <typename Entry>
Result<Entry> take_parked_export(PendingExports<Entry>& pending, std::string_view token,
                                 std::int64_t now) {
  auto valid = validate_identifier(token);
  if (!valid) return fail(valid.error());
  std::optional<Entry> entry;
  {
    auto guard = pending.lock();
    if (!guard) return fail(guard.error());
    auto found = (*guard)->find(std::string(token));
    if (found != (*guard)->end()) {
      entry = std::move(found->second);
      (*guard)->erase(found);
    }
  }
  if (!entry || now > entry->expires_at) return fail(validation_error("export_conflict"));
  return std::move(*entry);
}

}  // namespace quorlen

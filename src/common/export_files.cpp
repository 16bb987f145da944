/*
 * Picks the name an export is written under and moves its finished temporary file there. The steps
 * build on each other: the target is checked, a destination is chosen by mode, and the move takes
 * that destination and the recorded temporary. They share no state but the file system, where
 * another program can take a name between the choice and the move. In create and keep-both the
 * choice is therefore only a first guess, and the no-replace rename settles it.
 */
#include "common/export_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/json_reader.h"

namespace quorlen {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> target_stem(const fs::path& target) {
  auto name = last_path_component(target.native());
  return name ? file_name_stem(*name) : std::nullopt;
}

// The first free numbered name from `from` on, for an export: its stem must
// be UTF-8, as the answer names the file.
Result<ExportDestination> first_free_number(const fs::path& target, int from,
                                            std::string_view extension) {
  // A missing stem passes through here, because first_free_keep_both_name answers it with the same
  // "export_path" error.
  auto stem = target_stem(target);
  if (stem && !json::is_valid_utf8(*stem)) return fail(validation_error("export_path"));
  return first_free_keep_both_name(target, from, extension);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale; bytes of 0x80 and above must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Free only when nothing has the name: a name that cannot exist (too long, a
// folder that cannot be read) is no place for a file.
bool name_is_free(const fs::path& path) {
  // lstat does not follow links, so a dangling link counts as taken; stat would report ENOENT for
  // it.
  struct stat info;
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool is_folder(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<std::string> last_path_component(std::string_view path) {
  std::string_view rest = path;
  // Each round strips trailing slashes and at most one "." component. For "a/b/." the first round
  // finds ".", leaves "a/b/", and the second answers "b"; "/" and "." run out of text and answer
  // none.
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const size_t slash = rest.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name == ".") {
      rest.remove_suffix(1);
      continue;
    }
    if (name.empty() || name == "..") return std::nullopt;
    return std::string(name);
  }
}

std::optional<std::string> file_name_stem(std::string_view name) {
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".hidden" is all stem.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::string> file_name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name that ends in its dot, such as "a.", has an empty extension here, which differs from
  // having none.
  return std::string(name.substr(dot + 1));
}

Result<ExportDestination> first_free_keep_both_name(const fs::path& target, int from,
                                                    std::string_view extension) {
  auto stem = target_stem(target);
  if (!stem) return fail(validation_error("export_path"));
  // When the stem is too long for a folder entry, no candidate is free, so the loop runs to its
  // end and the answer is "export_name_exhausted".
  for (int n = from; n <= kMaxKeepBothNumber; ++n) {
    // The extension is the caller's spelling, not the target's: "Name.SRT" with "srt" gives "Name
    // (2).srt".
    std::string numbered = *stem + " (" + std::to_string(n) + ").";
    numbered += extension;
    fs::path candidate = target.parent_path() / numbered;
    if (name_is_free(candidate)) return ExportDestination{std::move(candidate), n};
  }
  return fail(make_error("export_name_exhausted", "error.generic", false));
}

Result<fs::path> earlier_file_name(const fs::path& target, std::string_view extension) {
  auto stem = target_stem(target);
  if (!stem) return fail(validation_error("export_path"));
  auto id = new_uuid_v4();
  if (!id) return fail(std::move(id.error()));
  std::string suffix = " (earlier " + id->substr(0, 8) + ")";
  if (!extension.empty()) suffix += "." + std::string(extension);
  // Keeps at least one byte for the stem, and keeps the unsigned subtractions below from wrapping.
  // With ".srt" the suffix takes 10 + 8 + 1 + 4 = 23 bytes, which leaves 232.
  if (suffix.size() >= kMaxNameBytes) return fail(validation_error("export_path"));
  std::string name = std::move(*stem);
  if (name.size() > kMaxNameBytes - suffix.size()) {
    // name[cut] is the first byte dropped. If a two-byte character fills bytes 231 and 232, byte
    // 232 is a continuation byte, so cut steps back to 231 and the whole character goes.
    std::size_t cut = kMaxNameBytes - suffix.size();
    // Back to the first byte of a character: a UTF-8 continuation byte is 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return target.parent_path() / (name + suffix);
}

Result<void> check_export_target(const fs::path& target, std::string_view extension) {
  // The target's own last component: a path ending in "/" or "." names none.
  auto target_extension = file_name_extension(target.filename().native());
  // The order counts: the empty test guards front(), the extension test guards both dereferences,
  // and the disk is asked last.
  if (target.native().empty() || target.native().front() != '/' || !target_extension ||
      !json::is_valid_utf8(*target_extension) ||
      !ascii_equal_ignoring_case(*target_extension, extension) ||
      !is_folder(target.parent_path())) {
    return fail(validation_error("export_path"));
  }
  // Only a file may be replaced or kept beside: a folder or a device there
  // would be moved aside as if it were one.
  struct stat info;
  // A stat that fails, as for a name nothing has yet, lets the target pass.
  if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return fail(validation_error("export_path"));
  }
  return {};
}

fs::path real_export_path(const fs::path& path) {
  std::error_code ec;
  // Only the folder is resolved, since canonical needs its whole path to exist and the file may
  // not be there yet. A link in the last component stays as it is.
  fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return path;
  return folder / path.filename();
}

AppError export_conflict_error() {
  return make_error("export_conflict", "tts.exportConflict", false);
}

Result<ExportDestination> choose_export_destination(const fs::path& target, ExportWriteMode mode,
                                                    std::string_view extension) {
  const bool exists = path_exists(target);
  // The chosen name counts as number 1, so the first one beside it is 2.
  if (mode == ExportWriteMode::kKeepBoth && exists) return first_free_number(target, 2, extension);
  if (mode == ExportWriteMode::kCreate && exists) return fail(export_conflict_error());
  return ExportDestination{target, 1};
}

Result<fs::path> move_export_into_place(ExportTemporary& recorded, const fs::path& target,
                                        ExportDestination destination, ExportWriteMode mode,
                                        std::string_view extension) {
  const fs::path& temporary = recorded.path();
  // Failures leave through here so that no temporary stays behind; the record file goes later,
  // with the ExportTemporary.
  auto failed = [&](AppError error) -> Result<fs::path> {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  // The renames act in the chosen folder; the record lives in the data folder.
  auto failed_in_folder = [&](AppError error) {
    return failed(at_storage_place(std::move(error), StoragePlace::kChosenFolder));
  };
  if (mode == ExportWriteMode::kReplace) {
    if (path_exists(destination.path)) {
      // Tells a failed record write from a failed rename, so that an error from the data folder is
      // not reported as one of the chosen folder.
      bool record_failed = false;
      // A start after a kill between the renames puts the old file back.
      auto replaced =
          replace_file_with_backup(temporary, destination.path, [&](const fs::path& backup) {
            auto noted = recorded.record_replace(backup, destination.path);
            record_failed = !noted;
            return noted;
          });
      if (!replaced) {
        return record_failed ? failed(replaced.error()) : failed_in_folder(replaced.error());
      }
    } else if (::rename(temporary.c_str(), destination.path.c_str()) != 0) {
      return failed_in_folder(filesystem_error(errno));
    }
    return std::move(destination.path);
  }
  // Three answers are possible: an error, true for moved, and false for a name taken meanwhile,
  // which leaves the temporary in place for another try.
  for (;;) {
    auto moved = rename_no_replace(temporary, destination.path);
    if (!moved) return failed_in_folder(moved.error());
    if (*moved) return std::move(destination.path);
    if (mode == ExportWriteMode::kCreate) return failed(export_conflict_error());
    // The search starts again from target, not from the lost name, so "Name (2).srt" is followed
    // by "Name (3).srt" and not "Name (2) (2).srt". The number grows each round, so the loop ends
    // at kMaxKeepBothNumber at the latest.
    auto next = first_free_number(target, destination.number + 1, extension);
    if (!next) return failed(next.error());
    destination = std::move(*next);
  }
}

}  // namespace quorlen

#include "common/export_temporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/base64.h"
#include "common/export_files.h"
#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/records/request_records.h"
#include "common/records/tts_enums.h"
#include "common/uuid.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryPrefix = ".quorlen-";
constexpr std::string_view kRecordSuffix = ".json";
// A record is a few hundred bytes; anything larger is not one of ours.
constexpr std::uintmax_t kMaxRecordBytes = 16384;

// What a record holds. The folder's bytes are Base64: a folder the user chose
// need not be UTF-8. A folder inside the data folder is also named by its
// place there (Base64 of the path relative to the data folder, links
// resolved), which the previous release did not write. A replace adds the
// backup's name, the target's name and the inode of the finished temporary
// (the new file). The target stands as it is when it is UTF-8, as the
// previous release wrote and reads it, and in Base64 otherwise (that release
// wrote any name's bytes as they are).
struct TemporaryRecord {
  std::string folder;
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::string> place;
  std::optional<std::string> backup;
  std::optional<std::string> target;
  std::optional<std::uint64_t> file;
};

}  // namespace

namespace json {
template <>
struct Decoder<TemporaryRecord> {
  static ReadResult<TemporaryRecord> read(const Value& value, const ReadContext& context) {
    using R = TemporaryRecord;
    static constexpr std::array kFields{
        field<&R::folder>("folder", Need::kRequired), field<&R::name>("name", Need::kRequired),
        field<&R::device>("device", Need::kRequired), field<&R::inode>("inode", Need::kRequired),
        field<&R::place>("place", Need::kOptional),   field<&R::backup>("backup", Need::kOptional),
        field<&R::target>("target", Need::kOptional), field<&R::file>("file", Need::kOptional),
    };
    return read_record<R>(value, context, "TemporaryRecord", kFields);
  }
};
}  // namespace json

namespace {

fs::path records_folder(const fs::path& data_root) { return data_root / "temp" / "exports"; }

std::string serialize(const TemporaryRecord& record) {
  json::Writer writer;
  writer.begin_object()
      .member("folder", record.folder)
      .member("name", record.name)
      .member("device", record.device)
      .member("inode", record.inode);
  if (record.place) writer.member("place", *record.place);
  if (record.backup) {
    writer.member("backup", *record.backup)
        .member("target", record.target.value_or(""))
        .member("file", record.file.value_or(0));
  }
  writer.end_object();
  return writer.take();
}

// A target's name as a record holds it.
std::string stored_target(const std::string& name) {
  return json::is_valid_utf8(name) ? name : base64_encode(name);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// "<uuid>" then suffix, the uuid as new_uuid_v4 makes them.
bool is_uuid_then(std::string_view text, std::string_view suffix) {
  return text.size() == 36 + suffix.size() && is_uuid_v4_text(text.substr(0, 36)) &&
         text.substr(36) == suffix;
}

// The names the exports give their temporaries: ".quorlen-<uuid>.tmp" (a
// transcript) or that, "." and an audio format's name.
bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  if (name.size() < 40 || !is_uuid_then(name.substr(0, 40), ".tmp")) return false;
  name.remove_prefix(40);
  return name.empty() ||
         (name.front() == '.' && enum_from_text<AudioFormat>(name.substr(1)).has_value());
}

// A name an export can replace: a file of the folder, not one of the
// program's hidden names, with an export format's extension in any case.
bool is_replaceable_name(std::string_view name) {
  if (!is_plain_name(name) || name.starts_with(kTemporaryPrefix)) return false;
  auto extension = file_name_extension(name);
  if (!extension) return false;
  for (char& c : *extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return enum_from_text<AudioFormat>(*extension) ||
         enum_from_text<TranscriptExportFormat>(*extension);
}

// A path as the log shows it: control bytes as "\xNN".
std::string printable(const fs::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : path.native()) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The program keeps no log of its own: what a start does with a record that
// the user should hear of goes to standard error.
void log_line(const std::string& text) {
  std::fputs(("Quorlen: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A record as the sweep acts on it.
struct Settlement {
  fs::path folder;
  TemporaryRecord record;
  std::string target;             // a replace's target name, decoded
  std::optional<fs::path> place;  // the folder inside the data folder, decoded
};

// A place inside the data folder: relative, no ".." and no empty name.
bool is_place(const fs::path& place) {
  if (place.empty() || place.is_absolute() || place.native().find('\0') != std::string::npos) {
    return false;
  }
  for (const fs::path& name : place) {
    if (name.empty() || name == "..") return false;
  }
  return true;
}

// Where folder lies inside data_root, both with their links resolved; none
// when it lies elsewhere or either cannot be resolved.
std::optional<fs::path> place_in(const fs::path& data_root, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(data_root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path place = real.lexically_relative(root);
  if (!is_place(place)) return std::nullopt;
  return place;
}

// For a record that names no place (as the previous release wrote them): the
// part of its folder after the last name the data folder has now, which is
// where the folder lies inside a data folder moved since.
std::optional<fs::path> derived_place(const fs::path& data_root, const fs::path& folder) {
  const fs::path own_name = data_root.lexically_normal().filename();
  if (own_name.empty()) return std::nullopt;
  std::optional<fs::path> place;
  for (const fs::path& name : folder.lexically_normal()) {
    if (name == own_name) {
      place = ".";
    } else if (place && !name.empty()) {
      *place /= name;
    }
  }
  if (place && *place != ".") place = place->lexically_normal();
  if (place && !is_place(*place)) return std::nullopt;
  return place;
}

// Each byte of text as the code point of its value (text read as Latin-1):
// always UTF-8, so that the parser takes a name's bytes that are not.
std::string bytes_as_code_points(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The bytes back from bytes_as_code_points; false when a code point above
// U+00FF came of an escape.
bool code_points_as_bytes(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      return false;
    }
  }
  text = std::move(out);
  return true;
}

// The record's texts as their bytes; false when one is not bytes.
bool texts_as_bytes(TemporaryRecord& record) {
  for (std::string* text : {&record.folder, &record.name}) {
    if (!code_points_as_bytes(*text)) return false;
  }
  for (std::optional<std::string>* text : {&record.place, &record.backup, &record.target}) {
    if (*text && !code_points_as_bytes(**text)) return false;
  }
  return true;
}

// The record that text holds, or why it is not one the program writes: only
// the writer's own bytes (its members, in its order, nothing else), the
// names it gives, all in the one absolute folder recorded.
std::expected<Settlement, std::string> read_settlement(std::string_view text) {
  auto record = json::read_text<TemporaryRecord>(bytes_as_code_points(text));
  if (!record || !texts_as_bytes(*record) || serialize(*record) != text) {
    return std::unexpected("not in the form written");
  }
  auto folder = base64_decode_canonical(record->folder);
  if (!folder || !folder->starts_with('/') || folder->find('\0') != std::string::npos) {
    return std::unexpected("its folder is not an absolute path");
  }
  if (!is_temporary_name(record->name)) {
    return std::unexpected("its temporary is not a name an export gives");
  }
  Settlement settlement{fs::path(std::move(*folder)), std::move(*record), {}, {}};
  if (settlement.record.place) {
    auto place = base64_decode_canonical(*settlement.record.place);
    if (!place || !is_place(fs::path(*place))) {
      return std::unexpected("its place is not one inside the data folder");
    }
    settlement.place = fs::path(std::move(*place));
  }
  if (settlement.record.backup) {
    if (!is_replace_backup_name(*settlement.record.backup)) {
      return std::unexpected("its backup is not a name a replace gives");
    }
    if (!settlement.record.target || !settlement.record.file) {
      return std::unexpected("a replace without its target");
    }
    const std::string& stored = *settlement.record.target;
    // The name itself, or its Base64: a name an export replaces has an
    // extension, and "." is not in the Base64 alphabet.
    auto target = stored.find('.') != std::string::npos ? std::optional(stored)
                                                        : base64_decode_canonical(stored);
    if (!target || !is_replaceable_name(*target)) {
      return std::unexpected("its target is not a file an export replaces");
    }
    settlement.target = std::move(*target);
  }
  return settlement;
}

// What an entry of the recorded folder is now.
enum class Found { kAbsent, kFile, kLink, kOther, kUnknown };

Found look_up(const fs::path& path, struct stat& info) {
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Found::kAbsent : Found::kUnknown;
  if (S_ISREG(info.st_mode)) return Found::kFile;
  return S_ISLNK(info.st_mode) ? Found::kLink : Found::kOther;
}

// Removes the regular file at path; false when it is still there.
bool remove_file(const fs::path& path) {
  struct stat info {};
  switch (look_up(path, info)) {
    case Found::kAbsent:
    case Found::kLink:  // not ours to remove
    case Found::kOther:
      return true;
    case Found::kUnknown:
      return false;
    case Found::kFile:
      return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  return false;
}

// Another file took the target's name before this start: the user's old
// file goes back beside it, under the first free name "Keep both" would give,
// or where none is free or fits, under an "(earlier ...)" name. False, with
// the backup and its record kept, when it cannot be moved.
bool restore_beside(const fs::path& backup, const fs::path& target) {
  const std::string extension = file_name_extension(target.filename().native()).value_or("");
  // Said before the rename, so that no kill leaves the move unsaid.
  const auto moving_to = [&](const fs::path& path) {
    log_line("a replace of " + printable(target) +
             " was cut short and another file took that name; the earlier file, hidden as " +
             printable(backup.filename()) + ", is given back as " + printable(path));
  };
  const auto kept = [&](const AppError& error) {
    log_line("a replace of " + printable(target) +
             " was cut short and another file took that name; the earlier file stays as " +
             printable(backup) + " (" + error.code + ")");
    return false;
  };
  for (int from = 2;;) {
    auto free = first_free_keep_both_name(target, from, extension);
    if (!free) break;
    moving_to(free->path);
    auto moved = rename_no_replace(backup, free->path);
    if (!moved) return kept(moved.error());
    if (*moved) return true;
    from = free->number + 1;  // taken meanwhile
  }
  // A fresh name each try; one taken meanwhile is only tried again so often.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto name = earlier_file_name(target, extension);
    if (!name) return kept(name.error());
    moving_to(*name);
    auto moved = rename_no_replace(backup, *name);
    if (!moved) return kept(moved.error());
    if (*moved) return true;
  }
  return kept(make_error("export_name_exhausted", "error.generic", false));
}

// A replace cut short, in folder (where the record's folder is now): puts the
// old file back, or drops the backup once the new file holds the target's
// name. False when that must wait.
bool settle_replace(const fs::path& folder, const Settlement& settlement) {
  const fs::path backup = folder / *settlement.record.backup;
  const fs::path target = folder / settlement.target;
  struct stat info {};
  // What the first rename moved: the user's file, or a link to one.
  switch (look_up(backup, info)) {
    case Found::kUnknown:
      return false;
    case Found::kAbsent:  // never made, or already gone
    case Found::kOther:
      return true;
    case Found::kFile:
    case Found::kLink:
      break;
  }
  switch (look_up(target, info)) {
    case Found::kUnknown:
      return false;
    case Found::kAbsent: {
      // Cut between the two renames: the user's file goes back.
      auto restored = rename_no_replace(backup, target);
      if (!restored) return false;
      if (*restored) return true;
      break;  // a file appeared there just now
    }
    case Found::kFile:
    case Found::kLink:
    case Found::kOther:
      // The new file in place: the replace was done but for the backup's removal.
      if (static_cast<std::uint64_t>(info.st_dev) == settlement.record.device &&
          static_cast<std::uint64_t>(info.st_ino) == settlement.record.file &&
          S_ISREG(info.st_mode)) {
        return ::unlink(backup.c_str()) == 0 || errno == ENOENT;
      }
      break;
  }
  return restore_beside(backup, target);
}

enum class Outcome { kSettled, kWaits };

// Deals with what one record names in folder, where its folder is now.
Outcome settle_in(const fs::path& folder, const Settlement& settlement) {
  if (settlement.record.backup && !settle_replace(folder, settlement)) return Outcome::kWaits;
  return remove_file(folder / settlement.record.name) ? Outcome::kSettled : Outcome::kWaits;
}

// Every start says so until the folder is back: what is hidden there under
// which name, and how it comes back. replaced: another folder stands at the
// recorded path now, without the record's files.
void report_unreachable(const Settlement& settlement, bool replaced) {
  const std::string folder = printable(settlement.folder);
  const std::string why = replaced ? " was cut short and the folder there now does not hold it"
                                   : " was cut short and that folder cannot be reached now";
  if (settlement.record.backup) {
    log_line("a replace of " + printable(settlement.target) + " in " + folder + why +
             "; the earlier file is kept hidden as " + printable(*settlement.record.backup) +
             " in the folder that was there. Moving the folder back to " + folder +
             " gives it back at the next start, as does renaming " +
             printable(*settlement.record.backup) + " there to " + printable(settlement.target));
    return;
  }
  log_line("an export into " + folder + why + "; its unfinished file " +
           printable(settlement.record.name) + " is removed once the folder is back there");
}

// Whether folder holds one of the record's own names, which no other file
// has: the backup, or the temporary.
bool holds_names(const fs::path& folder, const Settlement& settlement) {
  struct stat info {};
  if (settlement.record.backup &&
      ::lstat((folder / *settlement.record.backup).c_str(), &info) == 0) {
    return true;
  }
  return ::lstat((folder / settlement.record.name).c_str(), &info) == 0;
}

bool is_real_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where in this data folder's projects the record's names are: a project's
// folder or a folder directly in it (links not followed); none elsewhere.
std::optional<fs::path> find_in_projects(const fs::path& data_root, const Settlement& settlement) {
  std::error_code ec;
  for (fs::directory_iterator projects(data_root / "projects", ec), end; !ec && projects != end;
       projects.increment(ec)) {
    const fs::path project = projects->path();
    if (!is_real_folder(project)) continue;
    if (holds_names(project, settlement)) return project;
    std::error_code inner;
    for (fs::directory_iterator it(project, inner); !inner && it != end; it.increment(inner)) {
      if (is_real_folder(it->path()) && holds_names(it->path(), settlement)) return it->path();
    }
  }
  return std::nullopt;
}

// Where a record's folder lies inside a data folder: its recorded place, or
// for a record of the previous release, which names none, the part of its
// path (links resolved while they lead somewhere) after the data folder's
// name, when that lies under "projects".
std::optional<fs::path> data_folder_place(const fs::path& data_root, const Settlement& settlement) {
  if (settlement.place) return settlement.place;
  std::error_code ec;
  const fs::path real = fs::canonical(settlement.folder, ec);
  auto place = derived_place(data_root, ec ? settlement.folder : real);
  if (!place || place->empty() || *place->begin() != "projects") return std::nullopt;
  return place;
}

// Where what one record names is dealt with.
struct Location {
  enum Kind {
    kFolder,       // in folder
    kNothing,      // nothing of the user's is at stake: the record can go
    kUnreachable,  // not now: perhaps at the next start
  } kind = kNothing;
  fs::path folder;
  bool replaced = false;  // kUnreachable: another folder stands at the recorded path
};

// A folder inside a data folder is dealt with only at its place in the data
// folder this start opens (a copied data folder never acts on the original's
// files); a folder of the user's at the recorded path, whatever its identity
// now (restored from a copy, made anew), where the record's own names prove
// the files are the program's. A folder that is gone is looked for by those
// names in this data folder's projects.
Location locate(const fs::path& data_root, const Settlement& settlement) {
  if (const std::optional<fs::path> place = data_folder_place(data_root, settlement)) {
    const fs::path here = (data_root / *place).lexically_normal();
    const bool present = is_real_folder(here);
    if (present && holds_names(here, settlement)) return {Location::kFolder, here, false};
    if (auto found = find_in_projects(data_root, settlement))
      return {Location::kFolder, *found, false};
    // Nothing of the record left: the export ended but for its record.
    if (present) return {Location::kFolder, here, false};
    return {Location::kUnreachable, {}, false};
  }
  struct stat info {};
  const bool reachable = ::stat(settlement.folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  const bool same_device =
      reachable && static_cast<std::uint64_t>(info.st_dev) == settlement.record.device;
  if (same_device && static_cast<std::uint64_t>(info.st_ino) == settlement.record.inode) {
    return {Location::kFolder, settlement.folder, false};
  }
  if (reachable && holds_names(settlement.folder, settlement)) {
    return {Location::kFolder, settlement.folder, false};
  }
  if (auto found = find_in_projects(data_root, settlement))
    return {Location::kFolder, *found, false};
  // Another folder of the same file system at that path, without the
  // temporary: nothing of the user's is at stake.
  if (same_device && !settlement.record.backup) return {Location::kNothing, {}, false};
  // Unreachable now (moved, not mounted, not readable) or replaced by another
  // folder.
  return {Location::kUnreachable, {}, reachable && same_device};
}

// Deals with what one record names where locate finds it.
Outcome settle(const fs::path& data_root, const Settlement& settlement) {
  const Location location = locate(data_root, settlement);
  switch (location.kind) {
    case Location::kFolder:
      return settle_in(location.folder, settlement);
    case Location::kNothing:
      return Outcome::kSettled;
    case Location::kUnreachable:
      report_unreachable(settlement, location.replaced);
      return Outcome::kWaits;
  }
  return Outcome::kWaits;
}

// The settlement a record file holds; none when it cannot be read now, an
// error text when it is not one the program writes.
std::optional<std::expected<Settlement, std::string>> read_record_file(
    const fs::path& record_file) {
  std::error_code ec;
  const auto size = fs::file_size(record_file, ec);
  if (ec) return std::nullopt;
  if (size > kMaxRecordBytes) return std::unexpected("too large");
  std::ifstream in(record_file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return read_settlement(text);
}

// The record files of temp/exports: regular "<uuid>.json" files.
bool is_record_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular &&
         is_uuid_then(entry.path().filename().native(), kRecordSuffix);
}

// Reads and settles one record file; true when it can go. A record the
// program cannot have written acts on nothing; it goes, and the log names it.
bool settle_record_file(const fs::path& data_root, const fs::path& record_file) {
  auto settlement = read_record_file(record_file);
  if (!settlement) return false;
  if (!*settlement) {
    log_line("refused the export record " + printable(record_file) + " (" + settlement->error() +
             "); it is removed and no file was touched");
    return true;
  }
  return settle(data_root, **settlement) == Outcome::kSettled;
}

}  // namespace

Result<ExportTemporary> ExportTemporary::record(const fs::path& data_root, fs::path temporary) {
  const fs::path folder = temporary.parent_path();
  // Only what the sweep takes back is recorded.
  if (!temporary.is_absolute() || temporary.native().find('\0') != std::string::npos ||
      !is_temporary_name(temporary.filename().native())) {
    return fail(validation_error("export_path"));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(filesystem_error());
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  TemporaryRecord record;
  record.folder = base64_encode(folder.native());
  record.name = temporary.filename().native();
  record.device = static_cast<std::uint64_t>(info.st_dev);
  record.inode = static_cast<std::uint64_t>(info.st_ino);
  if (auto place = place_in(data_root, folder)) record.place = base64_encode(place->native());
  fs::path record_file = records_folder(data_root) / (*id + ".json");
  if (auto written = write_file_atomic(record_file, serialize(record)); !written) {
    return fail(written.error());
  }
  return ExportTemporary(std::move(record_file), std::move(temporary), record.device, record.inode,
                         std::move(record.place));
}

Result<void> ExportTemporary::record_replace(const fs::path& backup, const fs::path& target) {
  const fs::path folder = temporary_.parent_path();
  if (backup.parent_path() != folder || target.parent_path() != folder ||
      !is_replace_backup_name(backup.filename().native()) ||
      !is_replaceable_name(target.filename().native())) {
    return fail(validation_error("export_path"));
  }
  struct stat info {};
  if (::lstat(temporary_.c_str(), &info) != 0) return fail(filesystem_error());
  TemporaryRecord record{base64_encode(folder.native()),
                         temporary_.filename().native(),
                         device_,
                         inode_,
                         place_,
                         backup.filename().native(),
                         stored_target(target.filename().native()),
                         static_cast<std::uint64_t>(info.st_ino)};
  return write_file_atomic(record_file_, serialize(record));
}

ExportTemporary::ExportTemporary(fs::path record_file, fs::path temporary, std::uint64_t device,
                                 std::uint64_t inode, std::optional<std::string> place)
    : record_file_(std::move(record_file)),
      temporary_(std::move(temporary)),
      device_(device),
      inode_(inode),
      place_(std::move(place)) {}

ExportTemporary::ExportTemporary(ExportTemporary&& other) noexcept
    : record_file_(std::move(other.record_file_)),
      temporary_(std::move(other.temporary_)),
      device_(other.device_),
      inode_(other.inode_),
      place_(std::move(other.place_)) {
  other.record_file_.clear();
}

ExportTemporary::~ExportTemporary() {
  if (!record_file_.empty()) ::unlink(record_file_.c_str());
}

void sweep_export_temporaries(const fs::path& data_root) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(records_folder(data_root), ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().native();
    const bool regular = entry.symlink_status(ec).type() == fs::file_type::regular;
    if (is_record_entry(entry)) {
      if (settle_record_file(data_root, entry.path())) ::unlink(entry.path().c_str());
      continue;
    }
    // What an interrupted record write leaves: "<uuid>.<uuid>.tmp".
    const bool leftover = regular && name.size() == 77 && is_uuid_then(name.substr(0, 37), ".") &&
                          is_uuid_then(name.substr(37), ".tmp");
    if (::unlink(entry.path().c_str()) == 0 && !leftover) {
      log_line("removed " + printable(entry.path()) + ", which is not an export record");
    }
  }
}

std::vector<fs::path> recorded_export_temporaries(const fs::path& data_root) {
  std::vector<fs::path> temporaries;
  std::error_code ec;
  for (fs::directory_iterator it(records_folder(data_root), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!is_record_entry(*it)) continue;
    auto settlement = read_record_file(it->path());
    if (!settlement || !*settlement) continue;
    const Location location = locate(data_root, **settlement);
    if (location.kind == Location::kFolder) {
      temporaries.push_back(location.folder / (*settlement)->record.name);
    }
  }
  return temporaries;
}

}  // namespace quorlen

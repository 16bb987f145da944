/*
 * Writes and reads the JSON texts of a backup, its manifest and its restore marker, and finds and
 * names things on disk that belong to them. Reading goes through one path: read_limited bounds the
 * size, parse_record bounds the nesting, and a Decoder maps the JSON members to the record's
 * fields. Writing is done by hand, so the member names in the serialize functions and in the
 * Decoder tables have to be changed together. manifest_path_string produces the "/"-separated form
 * for relative paths.
 */
#include "infrastructure/backup/backup_formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "infrastructure/backup/backup_files.h"

namespace quorlen::json {

// The Decoder specialisations must be declared before json::read_text is instantiated for their
// types; C++ does not allow a specialisation after the use that would have instantiated the
// general template.
template <>
struct Decoder<backup::BackupFile> {
  static ReadResult<backup::BackupFile> read(const Value& value, const ReadContext& context) {
    using F = backup::BackupFile;
    static constexpr std::array kFields{
        field<&F::path>("path", Need::kRequired),
        field<&F::size>("size", Need::kRequired),
        field<&F::sha256>("sha256", Need::kRequired),
    };
    return read_record<F>(value, context, "BackupFile", kFields);
  }
};

template <>
struct Decoder<backup::BackupManifest> {
  static ReadResult<backup::BackupManifest> read(const Value& value, const ReadContext& context) {
    using M = backup::BackupManifest;
    static constexpr std::array kFields{
        field<&M::format_version>("formatVersion", Need::kRequired),
        field<&M::app>("app", Need::kRequired),
        field<&M::app_version>("appVersion", Need::kRequired),
        field<&M::schema_version>("schemaVersion", Need::kRequired),
        field<&M::created_at>("createdAt", Need::kRequired),
        field<&M::files>("files", Need::kRequired),
        field<&M::credentials_included>("credentialsIncluded", Need::kRequired),
    };
    return read_record<M>(value, context, "BackupManifest", kFields);
  }
};

template <>
struct Decoder<backup::RestoreMarker> {
  static ReadResult<backup::RestoreMarker> read(const Value& value, const ReadContext& context) {
    using R = backup::RestoreMarker;
    // The one member name here is also spelled out in serialize_restore_marker; a marker written
    // under another name would lack this required field.
    static constexpr std::array kFields{
        field<&R::staged_directory>("stagedDirectory", Need::kRequired),
    };
    return read_record<R>(value, context, "RestoreMarker", kFields);
  }
};

}  // namespace quorlen::json

namespace quorlen::backup {
namespace {

constexpr int kMaxDepth = 128;

// True when no array or object in text nests deeper than kMaxDepth.
bool nesting_within_limit(std::string_view text) {
  // A single pass that tracks only strings and bracket depth. It does not check that brackets
  // match or that the text is JSON; that is left to the reader which parse_record calls next.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is. In "a\"[" the escaped quote
      // does not end the string, so the bracket after it is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The limit is inclusive: 128 open brackets pass and the 129th stops the scan.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <typename T>
std::optional<T> parse_record(std::string_view text) {
  // The depth is checked first, so text nested too deeply never reaches the JSON reader. Callers
  // get the same empty result for that as for text which does not fit the record.
  if (!nesting_within_limit(text)) return std::nullopt;
  auto read = json::read_text<T>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Keeps the two outcomes apart because read_record_file reports an oversized file as bad content,
// but a failed lookup, open or read as a filesystem error.
enum class ReadFailure { kFilesystem, kTooLarge };

// The whole file at path (links followed) when it is at most limit bytes.
std::expected<std::string, ReadFailure> read_limited(const std::filesystem::path& path,
                                                     std::uint64_t limit) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(ReadFailure::kFilesystem);
  // Refuses an oversized file before any of it is read into memory. The loop below checks again,
  // since this size is only a snapshot.
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::unexpected(ReadFailure::kTooLarge);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure::kFilesystem);
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is repeated without touching
      // content.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(ReadFailure::kFilesystem);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The file grew after the size check.
    if (content.size() > limit) {
      ::close(fd);
      return std::unexpected(ReadFailure::kTooLarge);
    }
  }
  ::close(fd);
  return content;
}

// Too large and unparseable both give a validation error naming field, so a caller cannot tell
// these two apart.
template <typename T>
Result<T> read_record_file(const std::filesystem::path& path, std::uint64_t limit,
                           const char* field) {
  auto content = read_limited(path, limit);
  if (!content) {
    return fail(content.error() == ReadFailure::kTooLarge ? validation_error(field)
                                                          : filesystem_error());
  }
  auto record = parse_record<T>(*content);
  if (!record) return fail(validation_error(field));
  return std::move(*record);
}

// The key is quoted here but value is written as it stands, so callers pass text through
// json::quote first and numbers, "[]" and booleans directly. last leaves out the comma, which JSON
// does not allow after the final member.
void member_line(std::string& out, int indent, std::string_view key, std::string_view value,
                 bool last) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out += json::quote(key);
  out += ": ";
  out += value;
  if (!last) out += ',';
  out += '\n';
}

}  // namespace

// Lays the manifest out with two spaces per level and no newline after the closing brace. Members
// come in a fixed order and files in the order of the vector, so equal manifests give identical
// text.
std::string serialize_backup_manifest(const BackupManifest& manifest) {
  std::string out = "{\n";
  member_line(out, 2, "formatVersion", std::to_string(manifest.format_version), false);
  member_line(out, 2, "app", json::quote(manifest.app), false);
  member_line(out, 2, "appVersion", json::quote(manifest.app_version), false);
  member_line(out, 2, "schemaVersion", std::to_string(manifest.schema_version), false);
  member_line(out, 2, "createdAt", std::to_string(manifest.created_at), false);
  if (manifest.files.empty()) {
    member_line(out, 2, "files", "[]", false);
  } else {
    out += "  \"files\": [\n";
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      const BackupFile& file = manifest.files[i];
      out += "    {\n";
      member_line(out, 6, "path", json::quote(file.path), false);
      member_line(out, 6, "size", std::to_string(file.size), false);
      member_line(out, 6, "sha256", json::quote(file.sha256), true);
      // Compares i + 1 with the size so that only the last file goes without a comma; with two
      // files, i = 0 writes "},"  and i = 1 writes "}".
      out += i + 1 < manifest.files.size() ? "    },\n" : "    }\n";
    }
    out += "  ],\n";
  }
  member_line(out, 2, "credentialsIncluded", manifest.credentials_included ? "true" : "false",
              true);
  out += "}";
  return out;
}

std::string serialize_restore_marker(std::string_view staged_directory) {
  return "{\"stagedDirectory\":" + json::quote(staged_directory) + "}";
}

std::optional<BackupManifest> parse_backup_manifest(std::string_view text) {
  return parse_record<BackupManifest>(text);
}

std::optional<RestoreMarker> parse_restore_marker(std::string_view text) {
  return parse_record<RestoreMarker>(text);
}

Result<BackupManifest> read_backup_manifest(const std::filesystem::path& folder) {
  return read_record_file<BackupManifest>(folder / kManifestFile, kManifestMaxBytes,
                                          "backup_manifest");
}

Result<RestoreMarker> read_restore_marker(const std::filesystem::path& marker_file) {
  return read_record_file<RestoreMarker>(marker_file, kMarkerMaxBytes, "restore_marker");
}

// Newest means the greatest name in byte order; no file time is read, so the result is only as
// good as names that sort by age. An unreadable folder gives the same empty result as one without
// a finished backup.
std::optional<std::filesystem::path> newest_finished_backup(const std::filesystem::path& backups) {
  constexpr std::string_view kPrefix = "quorlen-backup-";
  auto entries = read_dir_owned(backups);
  if (!entries) return std::nullopt;
  // Uses lstat, so a symbolic link in place of the manifest or the database does not count as a
  // finished backup.
  const auto regular = [](const std::filesystem::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  };
  std::optional<std::string> newest;
  for (const DirEntry& entry : *entries) {
    // Names not above the best so far are skipped before any file is looked up. newest changes
    // only after both files are found, so an unfinished folder with a later name does not hide an
    // older finished one.
    if (entry.type != EntryType::kFolder || !entry.name.starts_with(kPrefix) ||
        (newest && entry.name <= *newest)) {
      continue;
    }
    const std::filesystem::path folder = backups / entry.name;
    if (regular(folder / kManifestFile) && regular(folder / "quorlen.sqlite3")) {
      newest = entry.name;
    }
  }
  if (!newest) return std::nullopt;
  return backups / *newest;
}

// Refusing both kinds of slash keeps the name to a single component, so joining it to a folder
// cannot lead into a subfolder or elsewhere.
bool is_staged_directory_name(std::string_view name) {
  return name.starts_with(kStagedPrefix) && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Rebuilds the path from its components, which also folds repeated separators: "a//b/" becomes
// "a/b". A ".." is refused rather than resolved.
Result<std::string> manifest_path_string(const std::filesystem::path& relative) {
  if (relative.has_root_path()) return fail(validation_error("backup_path"));
  std::string out;
  bool first = true;
  for (const auto& component : relative) {
    const std::string& name = component.native();
    if (name.empty()) continue;  // a trailing separator
    // A "." before any real name refuses the path, while a later one is dropped: "./a" fails and
    // "a/./b" gives "a/b".
    if (name == ".") {
      if (first) return fail(validation_error("backup_path"));
      continue;
    }
    if (name == ".." || !json::is_valid_utf8(name)) return fail(validation_error("backup_path"));
    if (!out.empty()) out += '/';
    out += name;
    first = false;
  }
  // Reached with nothing collected when the path was empty, since an empty path has no components
  // to loop over.
  if (out.empty()) return fail(validation_error("backup_path"));
  return out;
}

}  // namespace quorlen::backup

#include "common/export_temporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/base64.h"
#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/uuid.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryPrefix = ".quorlen-";
// A record is a few hundred bytes; anything larger is not one of ours.
constexpr std::uintmax_t kMaxRecordBytes = 16384;

// What a record holds. The folder's bytes are Base64: a folder the user chose
// need not be UTF-8. A replace adds the backup's name, the target's name and
// the inode of the finished temporary (the new file).
struct TemporaryRecord {
  std::string folder;
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::string> backup;
  std::optional<std::string> target;
  std::optional<std::uint64_t> file;
};

fs::path records_folder(const fs::path& data_root) { return data_root / "temp" / "exports"; }

std::string serialize(const TemporaryRecord& record) {
  json::Writer writer;
  writer.begin_object()
      .member("folder", record.folder)
      .member("name", record.name)
      .member("device", record.device)
      .member("inode", record.inode);
  if (record.backup) {
    writer.member("backup", *record.backup)
        .member("target", record.target.value_or(""))
        .member("file", record.file.value_or(0));
  }
  writer.end_object();
  return writer.take();
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// What an entry of the recorded folder is now.
enum class Found { kAbsent, kFile, kOther, kUnknown };

Found look_up(const fs::path& path, struct stat& info) {
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Found::kAbsent : Found::kUnknown;
  return S_ISREG(info.st_mode) ? Found::kFile : Found::kOther;
}

// Removes the regular file at path; false when it is still there.
bool remove_file(const fs::path& path) {
  struct stat info {};
  switch (look_up(path, info)) {
    case Found::kAbsent:
    case Found::kOther:  // not ours to remove
      return true;
    case Found::kUnknown:
      return false;
    case Found::kFile:
      return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  return false;
}

// A replace cut short: puts the old file back, or drops the backup once the
// new file holds the target's name. False when that must wait.
bool settle_replace(const fs::path& folder, const TemporaryRecord& record) {
  const fs::path backup = folder / *record.backup;
  const fs::path target = folder / *record.target;
  struct stat info {};
  const Found backup_found = look_up(backup, info);
  if (backup_found == Found::kUnknown) return false;
  if (backup_found != Found::kFile) return true;  // never made, or already gone
  switch (look_up(target, info)) {
    case Found::kUnknown:
      return false;
    case Found::kAbsent: {
      // Cut between the two renames: the user's file goes back.
      auto restored = rename_no_replace(backup, target);
      return restored.has_value();  // false: a file appeared there; the backup stays
    }
    case Found::kFile:
    case Found::kOther:
      // The new file in place: the replace was done but for the backup's
      // removal. Anything else there is left alone, and so is the backup.
      if (static_cast<std::uint64_t>(info.st_dev) == record.device &&
          static_cast<std::uint64_t>(info.st_ino) == record.file && S_ISREG(info.st_mode)) {
        return ::unlink(backup.c_str()) == 0 || errno == ENOENT;
      }
      return true;
  }
  return false;
}

// Deals with what one record names; true when the record can go.
bool settle_record(const fs::path& record_file) {
  std::error_code ec;
  const auto size = fs::file_size(record_file, ec);
  if (ec) return false;
  if (size > kMaxRecordBytes) return true;
  std::ifstream in(record_file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return false;
  auto record = json::read_text<TemporaryRecord>(text);
  if (!record) return true;
  auto folder_bytes = base64_decode_canonical(record->folder);
  if (!folder_bytes || !record->name.starts_with(kTemporaryPrefix) ||
      !is_plain_name(record->name)) {
    return true;
  }
  const bool replace = record->backup.has_value();
  if (replace && (!record->target || !record->file || !is_plain_name(*record->target) ||
                  !is_replace_backup_name(*record->backup) || !is_plain_name(*record->backup))) {
    return true;
  }
  const fs::path folder(*folder_bytes);
  struct stat info {};
  // Unreachable now (not mounted, not readable): perhaps at the next start.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_dev) != record->device) {
    return false;
  }
  // Another folder under the recorded path: nothing in it is ours.
  if (static_cast<std::uint64_t>(info.st_ino) != record->inode) return true;
  if (replace && !settle_replace(folder, *record)) return false;
  return remove_file(folder / record->name);
}

}  // namespace

namespace json {
template <>
struct Decoder<TemporaryRecord> {
  static ReadResult<TemporaryRecord> read(const Value& value, const ReadContext& context) {
    using R = TemporaryRecord;
    static constexpr std::array kFields{
        field<&R::folder>("folder", Need::kRequired), field<&R::name>("name", Need::kRequired),
        field<&R::device>("device", Need::kRequired), field<&R::inode>("inode", Need::kRequired),
        field<&R::backup>("backup", Need::kOptional), field<&R::target>("target", Need::kOptional),
        field<&R::file>("file", Need::kOptional),
    };
    return read_record<R>(value, context, "TemporaryRecord", kFields);
  }
};
}  // namespace json

Result<ExportTemporary> ExportTemporary::record(const fs::path& data_root, fs::path temporary) {
  const fs::path folder = temporary.parent_path();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(filesystem_error());
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  TemporaryRecord record;
  record.folder = base64_encode(folder.native());
  record.name = temporary.filename().native();
  record.device = static_cast<std::uint64_t>(info.st_dev);
  record.inode = static_cast<std::uint64_t>(info.st_ino);
  fs::path record_file = records_folder(data_root) / (*id + ".json");
  if (auto written = write_file_atomic(record_file, serialize(record)); !written) {
    return fail(written.error());
  }
  return ExportTemporary(std::move(record_file), std::move(temporary), record.device, record.inode);
}

Result<void> ExportTemporary::record_replace(const fs::path& backup, const fs::path& target) {
  struct stat info {};
  if (::lstat(temporary_.c_str(), &info) != 0) return fail(filesystem_error());
  TemporaryRecord record{base64_encode(temporary_.parent_path().native()),
                         temporary_.filename().native(),
                         device_,
                         inode_,
                         backup.filename().native(),
                         target.filename().native(),
                         static_cast<std::uint64_t>(info.st_ino)};
  return write_file_atomic(record_file_, serialize(record));
}

ExportTemporary::ExportTemporary(fs::path record_file, fs::path temporary, std::uint64_t device,
                                 std::uint64_t inode)
    : record_file_(std::move(record_file)),
      temporary_(std::move(temporary)),
      device_(device),
      inode_(inode) {}

ExportTemporary::ExportTemporary(ExportTemporary&& other) noexcept
    : record_file_(std::move(other.record_file_)),
      temporary_(std::move(other.temporary_)),
      device_(other.device_),
      inode_(other.inode_) {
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
    // Leftovers of an interrupted record write are removed with the records.
    if (entry.symlink_status(ec).type() == fs::file_type::regular &&
        entry.path().extension() == ".json" && !settle_record(entry.path())) {
      continue;
    }
    ::unlink(entry.path().c_str());
  }
}

}  // namespace quorlen

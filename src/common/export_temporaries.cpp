#include "common/export_temporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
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
// need not be UTF-8.
struct TemporaryRecord {
  std::string folder;
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

fs::path records_folder(const fs::path& data_root) { return data_root / "temp" / "exports"; }

std::string serialize(const TemporaryRecord& record) {
  json::Writer writer;
  writer.begin_object()
      .member("folder", record.folder)
      .member("name", record.name)
      .member("device", record.device)
      .member("inode", record.inode)
      .end_object();
  return writer.take();
}

bool same_folder(const fs::path& folder, const TemporaryRecord& record) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_dev) == record.device &&
         static_cast<std::uint64_t>(info.st_ino) == record.inode;
}

// Removes the temporary a record names, when it is still what was recorded.
void remove_recorded_temporary(const fs::path& record_file) {
  std::error_code ec;
  const auto size = fs::file_size(record_file, ec);
  if (ec || size > kMaxRecordBytes) return;
  std::ifstream in(record_file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto record = json::read_text<TemporaryRecord>(text);
  if (!record) return;
  auto folder_bytes = base64_decode_canonical(record->folder);
  if (!folder_bytes || !record->name.starts_with(kTemporaryPrefix) ||
      record->name.find('/') != std::string::npos) {
    return;
  }
  const fs::path folder(*folder_bytes);
  if (!same_folder(folder, *record)) return;
  const fs::path temporary = folder / record->name;
  struct stat info {};
  if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(temporary.c_str());
}

}  // namespace

namespace json {
template <>
struct Decoder<TemporaryRecord> {
  static ReadResult<TemporaryRecord> read(const Value& value, const ReadContext& context) {
    using R = TemporaryRecord;
    static constexpr std::array kFields{
        field<&R::folder>("folder", Need::kRequired),
        field<&R::name>("name", Need::kRequired),
        field<&R::device>("device", Need::kRequired),
        field<&R::inode>("inode", Need::kRequired),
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
  const TemporaryRecord record{base64_encode(folder.native()), temporary.filename().native(),
                               static_cast<std::uint64_t>(info.st_dev),
                               static_cast<std::uint64_t>(info.st_ino)};
  fs::path record_file = records_folder(data_root) / (*id + ".json");
  if (auto written = write_file_atomic(record_file, serialize(record)); !written) {
    return fail(written.error());
  }
  return ExportTemporary(std::move(record_file), std::move(temporary));
}

ExportTemporary::ExportTemporary(fs::path record_file, fs::path temporary)
    : record_file_(std::move(record_file)), temporary_(std::move(temporary)) {}

ExportTemporary::ExportTemporary(ExportTemporary&& other) noexcept
    : record_file_(std::move(other.record_file_)), temporary_(std::move(other.temporary_)) {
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
        entry.path().extension() == ".json") {
      remove_recorded_temporary(entry.path());
    }
    ::unlink(entry.path().c_str());
  }
}

}  // namespace quorlen

#include "infrastructure/backup/unfinished_work.h"

#include <array>
#include <fstream>
#include <iterator>

#include "common/export_temporaries.h"
#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/records/tts_enums.h"
#include "common/uuid.h"
#include "infrastructure/database/artifact_store.h"
#include "infrastructure/database/jobs.h"
#include "infrastructure/database/validation.h"

namespace quorlen::backup {
namespace {
// What temp/imports/<uuid>.json holds: the project whose source folder gets
// the copy "<uuid>.wav".
struct ImportRecord {
  std::string project;
};
}  // namespace
}  // namespace quorlen::backup

namespace quorlen::json {
template <>
struct Decoder<backup::ImportRecord> {
  static ReadResult<backup::ImportRecord> read(const Value& value, const ReadContext& context) {
    using R = backup::ImportRecord;
    static constexpr std::array kFields{field<&R::project>("project", Need::kRequired)};
    return read_record<R>(value, context, "ImportRecord", kFields);
  }
};
}  // namespace quorlen::json

namespace quorlen::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImportTemporaryPrefix = ".quorlen-import-";
constexpr std::string_view kImportTemporarySuffix = ".tmp";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::uintmax_t kMaxRecordBytes = 4096;
constexpr std::string_view kCountMediaRows =
    "SELECT COUNT(*) FROM media_assets WHERE relative_path = ?1";

// "<uuid>" then suffix, the uuid as new_uuid_v4 makes them.
bool is_uuid_then(std::string_view text, std::string_view suffix) {
  return text.size() == 36 + suffix.size() && is_uuid_v4_text(text.substr(0, 36)) &&
         text.substr(36) == suffix;
}

// Reads a record: none when it cannot be read now (a later look may), else
// its project when the text is exactly what import_record_text writes.
std::optional<std::optional<std::string>> read_import_record(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  if (size > kMaxRecordBytes) return std::optional<std::string>();
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  auto read = json::read_text<ImportRecord>(text);
  if (!read || !validate_identifier(read->project) || import_record_text(read->project) != text) {
    return std::optional<std::string>();
  }
  return std::optional(std::move(read->project));
}

// The job a file of a generated folder belongs to, by its name: the work
// folder ".quorlen-job-<job id>", the speech tool's input "<job id>.input.txt"
// (earlier builds wrote it beside the output) and the output
// "<job id>.<audio format>"; none for any other name.
enum class JobFile { kWorkFolder, kInputText, kOutput };
std::optional<std::pair<std::string_view, JobFile>> job_file_of(std::string_view name) {
  if (name.starts_with(kJobWorkFolderPrefix)) {
    return std::pair{name.substr(kJobWorkFolderPrefix.size()), JobFile::kWorkFolder};
  }
  constexpr std::string_view kInputText = ".input.txt";
  if (name.ends_with(kInputText)) {
    return std::pair{name.substr(0, name.size() - kInputText.size()), JobFile::kInputText};
  }
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || !enum_from_text<AudioFormat>(name.substr(dot + 1))) {
    return std::nullopt;
  }
  return std::pair{name.substr(0, dot), JobFile::kOutput};
}

// "projects/<id>/generated/<name>" when path ends in those four names: where
// an export into a generated folder lies inside whichever data folder holds
// it now, moved, restored or reached through a link.
std::optional<std::string> generated_place(const fs::path& path) {
  std::vector<std::string> names;
  for (const fs::path& name : path.lexically_normal()) names.push_back(name.native());
  if (names.size() < 4) return std::nullopt;
  const auto last = names.end() - 4;
  if (last[0] != "projects" || last[2] != "generated" || last[1].empty() || last[3].empty() ||
      last[1] == ".." || last[3] == "..") {
    return std::nullopt;
  }
  return "projects/" + last[1] + "/generated/" + last[3];
}

}  // namespace

std::optional<std::array<std::string_view, 3>> project_entry(std::string_view place) {
  constexpr std::string_view kProjects = "projects/";
  if (!place.starts_with(kProjects)) return std::nullopt;
  place.remove_prefix(kProjects.size());
  std::array<std::string_view, 3> names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t slash = place.find('/');
    if ((slash == std::string_view::npos) != (i == names.size() - 1)) return std::nullopt;
    names[i] = place.substr(0, slash);
    if (names[i].empty()) return std::nullopt;
    place = slash == std::string_view::npos ? std::string_view() : place.substr(slash + 1);
  }
  return names;
}

std::string import_temporary_name(std::string_view uuid) {
  return std::string(kImportTemporaryPrefix) + std::string(uuid) +
         std::string(kImportTemporarySuffix);
}

bool is_import_temporary_name(std::string_view name) {
  if (!name.starts_with(kImportTemporaryPrefix) || !name.ends_with(kImportTemporarySuffix)) {
    return false;
  }
  name.remove_prefix(kImportTemporaryPrefix.size());
  name.remove_suffix(kImportTemporarySuffix.size());
  return is_uuid_v4_text(name);
}

fs::path import_records_folder(const fs::path& data_root) { return data_root / "temp" / "imports"; }

std::string import_record_text(std::string_view project_id) {
  json::Writer writer;
  writer.begin_object().member("project", project_id).end_object();
  return writer.take();
}

ImportRecordListing list_import_records(const fs::path& data_root) {
  ImportRecordListing listing;
  std::error_code ec;
  for (fs::directory_iterator it(import_records_folder(data_root), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code type_ec;
    // A link is never read: what it leads to is not a record of ours.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    if (is_uuid_then(name, kRecordSuffix)) {
      auto project = read_import_record(it->path());
      if (project) listing.records.push_back({it->path(), name.substr(0, 36), std::move(*project)});
    } else if (name.size() == 77 && is_uuid_then(name.substr(0, 37), ".") &&
               is_uuid_then(name.substr(37), ".tmp")) {
      listing.interrupted_writes.push_back(it->path());
    }
  }
  return listing;
}

Result<UnfinishedWork> UnfinishedWork::read(const fs::path& data_root,
                                            database::Database& database) {
  UnfinishedWork work;
  auto artifacts = database::list_artifact_paths(database);
  if (!artifacts) return fail(std::move(artifacts.error()));
  auto exports = database::list_export_paths(database);
  if (!exports) return fail(std::move(exports.error()));
  const auto spare = [&work](const database::StoredPath& row, std::string_view table) {
    work.unreadable_.push_back({row.row, table, row.project_id});
    if (row.project_id) {
      work.spared_projects_.insert(*row.project_id);
    } else {
      work.all_spared_ = true;
    }
  };
  // Compared in normal form, so a row that spells its path another way still
  // keeps its file.
  for (const database::StoredPath& row : *artifacts) {
    if (!row.path) {
      spare(row, "job_artifacts");
      continue;
    }
    work.named_.insert(fs::path(*row.path).lexically_normal().generic_string());
  }
  // An export's full path may name the folder another way (through a link):
  // it keeps the file it leads to, looked up by name first. Its real path,
  // written with the links resolved, keeps it once such a link is gone.
  for (const database::StoredPath& row : *exports) {
    if (!row.path) {
      spare(row, "exports");
      continue;
    }
    for (const std::optional<std::string>& text : {row.path, row.real_path}) {
      if (!text) continue;
      const fs::path path(*text);
      work.exported_.emplace(path.filename().string(), path);
      if (auto place = generated_place(path)) work.named_.insert(std::move(*place));
    }
  }
  auto jobs = database::list_job_files(database);
  if (!jobs) return fail(std::move(jobs.error()));
  for (database::JobFiles& job : *jobs) {
    work.jobs_.emplace(std::move(job.job_id), JobRow{std::move(job.project_id), job.has_artifact});
  }

  ImportRecordListing listing = list_import_records(data_root);
  work.interrupted_writes_ = std::move(listing.interrupted_writes);
  for (ImportRecordFile& record : listing.records) {
    ImportRecordState state{std::move(record), CopyState::kUnknown};
    if (state.record.project) {
      const std::string folder = "projects/" + *state.record.project + "/source/";
      {
        // A store that does not answer now keeps the files and the record.
        auto guard = database::lock_database(database);
        auto named = guard ? (*guard)->query_one<std::int64_t>(kCountMediaRows,
                                                               folder + state.record.uuid + ".wav")
                           : Result<std::int64_t>(fail(std::move(guard.error())));
        if (named) state.copy = *named > 0 ? CopyState::kStored : CopyState::kNotStored;
      }
      if (state.copy == CopyState::kNotStored) {
        work.import_places_.insert(folder + state.record.uuid + ".wav");
        work.import_places_.insert(folder + import_temporary_name(state.record.uuid));
      }
    }
    work.imports_.push_back(std::move(state));
  }

  for (const fs::path& temporary : recorded_export_temporaries(data_root)) {
    struct stat info {};
    if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      work.export_temporaries_.emplace(static_cast<std::uint64_t>(info.st_dev),
                                       static_cast<std::uint64_t>(info.st_ino));
    }
  }
  return work;
}

bool UnfinishedWork::names(std::string_view place, const struct stat& info) const {
  if (S_ISREG(info.st_mode) &&
      export_temporaries_.contains(
          {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)})) {
    return true;
  }
  const auto entry = project_entry(place);
  if (!entry) return false;
  const auto [project, folder, name] = *entry;
  if (folder == "source") return S_ISREG(info.st_mode) && import_places_.contains(place);
  if (folder == "generated") return names_job_file(project, name, info);
  return false;
}

bool UnfinishedWork::names_job_file(std::string_view project, std::string_view name,
                                    const struct stat& info) const {
  if (all_spared_ || spared_projects_.contains(project)) return false;
  const auto file = job_file_of(name);
  if (!file) return false;
  const auto job = jobs_.find(file->first);
  if (job == jobs_.end() || job->second.project_id != project) return false;
  if (file->second == JobFile::kWorkFolder) return S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode);
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return false;
  // A completed job's output, and any file a row names, stay.
  if (file->second == JobFile::kOutput && job->second.has_artifact) return false;
  const std::string place = "projects/" + std::string(project) + "/generated/" + std::string(name);
  if (named_.contains(place)) return false;
  // An export row names it by a path that leads to this very file.
  const auto [first, last] = exported_.equal_range(std::string(name));
  for (auto it = first; it != last; ++it) {
    struct stat exported {};
    if (::lstat(it->second.c_str(), &exported) == 0 && exported.st_dev == info.st_dev &&
        exported.st_ino == info.st_ino) {
      return false;
    }
  }
  return true;
}

}  // namespace quorlen::backup

#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/database/database.h"

// What in a data folder's projects is the program's own unfinished work: only
// what a job row, an import record or an export record names as such. The
// start removes it; a backup leaves it out and copies everything else.
namespace quorlen::backup {

// A job's files are made in "projects/<id>/generated/.quorlen-job-<job id>".
inline constexpr std::string_view kJobWorkFolderPrefix = ".quorlen-job-";

// The three names of "projects/<id>/<folder>/<name>", a place below the data
// folder; none for any other place.
std::optional<std::array<std::string_view, 3>> project_entry(std::string_view place);

// The hidden name an import's copy has in its project's source folder until
// it is whole and hashed: ".quorlen-import-<uuid>.tmp".
std::string import_temporary_name(std::string_view uuid);
bool is_import_temporary_name(std::string_view name);

// An import's record, temp/imports/<uuid>.json, written before its copy
// projects/<project>/source/<uuid>.wav is made.
std::filesystem::path import_records_folder(const std::filesystem::path& data_root);
std::string import_record_text(std::string_view project_id);

struct ImportRecordFile {
  std::filesystem::path file;
  std::string uuid;
  std::optional<std::string> project;  // none when it is not in the form written
};

struct ImportRecordListing {
  std::vector<ImportRecordFile> records;                  // regular "<uuid>.json" files only
  std::vector<std::filesystem::path> interrupted_writes;  // "<uuid>.<uuid>.tmp"
};

// The regular files of temp/imports that are records or a record's write cut
// short (never a link); a record that cannot be read now is left out, for a
// later look.
ImportRecordListing list_import_records(const std::filesystem::path& data_root);

// A row whose path is not text: it keeps every file of its project's generated
// folder (of every project when its project is not known either).
struct UnreadableRow {
  std::int64_t row = 0;
  std::string_view table;  // "job_artifacts" or "exports"
  std::optional<std::string> project_id;
};

class UnfinishedWork {
 public:
  // Reads the job rows, the artifact and exports rows, the import records and
  // the export records of data_root, as they are now.
  static Result<UnfinishedWork> read(const std::filesystem::path& data_root,
                                     database::Database& database);

  // Whether the entry at place (its path below the data folder, "/"
  // separated), which lstat described as info, is unfinished work:
  // - in "projects/<id>/generated", what a job of that project whose row
  //   exists makes under its id: its work folder ".quorlen-job-<job id>" (a
  //   folder or a link, taken whole), the speech tool's "<job id>.input.txt" of
  //   earlier builds and, while no artifact row records it, its output
  //   "<job id>.<audio format>" (a regular file or a link), unless an artifact
  //   or exports row names the file;
  // - in "projects/<id>/source", the copy "<uuid>.wav" and its temporary that
  //   an import record of that project names, while no media asset row names
  //   the copy (regular files only);
  // - an export record's temporary (a regular file), wherever its record is
  //   settled.
  bool names(std::string_view place, const struct stat& info) const;

  // The import records, in the order listed, and whether a media asset row
  // names each one's copy (unknown for a record not in the form written, or
  // when the store did not answer).
  enum class CopyState { kStored, kNotStored, kUnknown };
  struct ImportRecordState {
    ImportRecordFile record;
    CopyState copy = CopyState::kUnknown;
  };
  const std::vector<ImportRecordState>& import_records() const { return imports_; }
  const std::vector<std::filesystem::path>& interrupted_import_writes() const {
    return interrupted_writes_;
  }
  const std::vector<UnreadableRow>& unreadable_rows() const { return unreadable_; }

 private:
  struct JobRow {
    std::string project_id;
    bool has_artifact = false;
  };
  bool names_job_file(std::string_view project, std::string_view name,
                      const struct stat& info) const;

  std::map<std::string, JobRow, std::less<>> jobs_;
  std::set<std::string, std::less<>> named_;  // places an artifact or exports row names
  std::multimap<std::string, std::filesystem::path> exported_;  // by file name
  bool all_spared_ = false;
  std::set<std::string, std::less<>> spared_projects_;
  std::set<std::string, std::less<>> import_places_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> export_temporaries_;  // device, inode
  std::vector<ImportRecordState> imports_;
  std::vector<std::filesystem::path> interrupted_writes_;
  std::vector<UnreadableRow> unreadable_;
};

}  // namespace quorlen::backup

#include "infrastructure/backup/earlier_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <vector>

#include "common/file_helpers.h"
#include "common/records/tts_enums.h"
#include "common/shell_quote.h"
#include "infrastructure/backup/unfinished_work.h"

namespace quorlen::backup {
namespace fs = std::filesystem;
namespace {

// The names, as POSIX extended regular expressions: the program matches a
// name with them and the printed find command a path, so both list the same.
constexpr std::string_view kUuid =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Left at the top of a generated folder: before work folders, a job's output,
// pieces, pauses and effects' sources, with the speech tool's input beside
// any of them; a cloud job's pieces.
const std::string& generated_pattern() {
  static const std::string pattern = [] {
    std::string formats;
    for (std::string_view format : EnumTexts<AudioFormat>::kTexts) {
      formats += (formats.empty() ? "" : "|") + std::string(format);
    }
    const std::string uuid(kUuid);
    return "(\\.quorlen-(output|segment|word-pause|effects-source)-" + uuid + "\\.(input\\.txt|" +
           formats + ")|\\.quorlen-cloud-" + uuid + "\\.(" + formats + "))";
  }();
  return pattern;
}

// An import's copy cut short, before import records.
const std::string& source_pattern() {
  static const std::string pattern = "\\.quorlen-import-" + std::string(kUuid) + "\\.tmp";
  return pattern;
}

bool is_generated_leftover(std::string_view name) {
  static const std::regex compiled(generated_pattern(), std::regex::extended);
  return std::regex_match(name.begin(), name.end(), compiled);
}

bool is_source_leftover(std::string_view name) {
  static const std::regex compiled(source_pattern(), std::regex::extended);
  return std::regex_match(name.begin(), name.end(), compiled);
}

}  // namespace

EarlierLeftovers EarlierLeftovers::read(const fs::path& data_root) {
  EarlierLeftovers leftovers;
  for (const ImportRecordFile& record : list_import_records(data_root).records) {
    leftovers.recorded_.insert(record.uuid);
  }
  return leftovers;
}

bool EarlierLeftovers::names(std::string_view place, const struct stat& info) const {
  if (!S_ISREG(info.st_mode)) return false;
  const auto entry = project_entry(place);
  if (!entry) return false;
  const std::string_view folder = (*entry)[1];
  const std::string_view name = (*entry)[2];
  if (folder == "generated") return is_generated_leftover(name);
  if (folder != "source" || !is_source_leftover(name)) return false;
  constexpr std::size_t kUuidStart = std::string_view(".quorlen-import-").size();
  return !recorded_.contains(name.substr(kUuidStart, 36));
}

EarlierLeftovers::Count EarlierLeftovers::count(const fs::path& data_root) const {
  Count found;
  OpenFolder projects = open_folder_at(AT_FDCWD, (data_root / "projects").c_str());
  if (!projects) return found;
  for (const std::string& project : folder_names(projects.get())) {
    OpenFolder project_folder = open_folder_at(::dirfd(projects.get()), project.c_str());
    if (!project_folder) continue;
    for (const char* sub : {"generated", "source"}) {
      OpenFolder folder = open_folder_at(::dirfd(project_folder.get()), sub);
      if (!folder) continue;
      for (const std::string& name : folder_names(folder.get())) {
        struct stat info {};
        if (::fstatat(::dirfd(folder.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !names("projects/" + project + "/" + sub + "/" + name, info)) {
          continue;
        }
        ++found.files;
        found.bytes += static_cast<std::uint64_t>(info.st_size);
      }
    }
  }
  return found;
}

std::string EarlierLeftovers::find_command(const fs::path& data_root) const {
  // Bytes, not characters, so a name that is not UTF-8 matches as it does here.
  std::string command = "LC_ALL=C find " + shell_quote((data_root / "projects").native()) +
                        " -mindepth 3 -maxdepth 3 -type f -regextype posix-extended \\( -regex " +
                        shell_quote(".*/generated/" + generated_pattern()) + " -o -regex " +
                        shell_quote(".*/source/" + source_pattern());
  for (const std::string& uuid : recorded_) {
    command += " ! -name " + shell_quote(import_temporary_name(uuid));
  }
  return command + " \\)";
}

}  // namespace quorlen::backup

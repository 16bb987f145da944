#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

// What earlier releases left in a data folder's projects when they were killed
// and nothing names, known by their names alone. The start counts them and
// keeps them; a backup leaves them out; the command a start prints lists them.
namespace quorlen::backup {

class EarlierLeftovers {
 public:
  // Takes data_root's import records as they are now: an import temporary a
  // record names is this release's work, not a leftover.
  static EarlierLeftovers read(const std::filesystem::path& data_root);

  // Whether the entry at place (its path below the data folder, "/"
  // separated), which lstat described as info, is a leftover: a regular file
  // - at the top of "projects/<id>/generated": a job's hidden file
  //   ".quorlen-<output|segment|word-pause|effects-source>-<uuid>.<audio format>"
  //   or the speech tool's input beside it, "...-<uuid>.input.txt", and a cloud
  //   job's piece ".quorlen-cloud-<uuid>.<audio format>";
  // - at the top of "projects/<id>/source": an import's partial copy
  //   ".quorlen-import-<uuid>.tmp" that no import record names.
  bool names(std::string_view place, const struct stat& info) const;

  struct Count {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };
  // The leftovers below data_root/projects (a link is never entered).
  Count count(const std::filesystem::path& data_root) const;

  // A shell command that lists, one path a line, exactly what count counts,
  // by the same names; every path in it quoted for the shell.
  std::string find_command(const std::filesystem::path& data_root) const;

 private:
  std::set<std::string, std::less<>> recorded_;  // uuids the import records name
};

}  // namespace quorlen::backup

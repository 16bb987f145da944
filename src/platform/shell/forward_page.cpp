/*
 * Leads a browser to an address through a private file. write_forward_page() puts the address in a
 * randomly named page, file_url() turns a path into something a browser can open, and
 * private_runtime_folder() finds a folder fit to hold such a page.
 */
#include "platform/shell/forward_page.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_helpers.h"
#include "common/percent_encode.h"
#include "platform/shell/launch_gate.h"

namespace quorlen::shell {

Result<std::filesystem::path> write_forward_page(const std::filesystem::path& folder,
                                                 std::string_view url) {
  const std::string name = random_hex(8);
  // An empty name counts as failure of the random source; going on would give every page the same
  // file name.
  if (name.empty()) return fail(make_error("random_source_failed", "error.generic", false));
  const std::filesystem::path page = folder / ("quorlen-open-" + name + ".html");
  // The address is our own: digits, hex and "/:.?=", nothing HTML would read otherwise.
  const std::string text =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      std::string(url) + "\"><title>Quorlen</title></head><body><a href=\"" + std::string(url) +
      "\">Open Quorlen</a></body></html>\n";
  if (auto written = write_new_file(page, text, 0600); !written) {
    return fail(std::move(written.error()));
  }
  return page;
}

std::string file_url(const std::filesystem::path& path) {
  return "file://" + percent_encode(path.native(), "/");
}

std::optional<std::filesystem::path> private_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  struct stat info {};
  // lstat() does not follow a symbolic link, so a link is refused even if it leads to a proper
  // folder. Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
  if (::lstat(runtime, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(runtime);
}

}  // namespace quorlen::shell

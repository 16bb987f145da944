/*
 * Works out the program's folders from the environment and /proc/self/exe, afresh on each call and
 * with no state kept. The resource folder and the bundled tools are both found through
 * program_folder(), so they follow the executable wherever it is installed.
 */
#include "platform/app_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorlen::platform {

std::optional<std::filesystem::path> application_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local/share" / kAppIdentifier;
}

std::optional<std::filesystem::path> program_folder() {
  std::string buffer(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink() cuts a long path without an error, so a result that fills all 4096 bytes is
  // refused; 4095 bytes is the longest path accepted.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  std::filesystem::path exe(buffer);
  if (!exe.is_absolute()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> resource_dir() {
  auto folder = program_folder();
  if (!folder) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(*folder / "resources", error);
  if (error) return std::nullopt;
  return canonical;
}

std::filesystem::path bundled_tool_path(std::string_view name) {
  auto folder = program_folder();
  if (!folder) return {};
  return *folder / std::string(name);
}

}  // namespace quorlen::platform

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.h"

namespace quorlen::shell {

// Writes a new page, mode 0600, in folder (which only this user may enter) that sends the
// browser on to url, so the launch address goes on no command line. Its path.
Result<std::filesystem::path> write_forward_page(const std::filesystem::path& folder,
                                                 std::string_view url);

// The file:// address of an absolute path.
std::string file_url(const std::filesystem::path& path);

// The user's runtime folder ($XDG_RUNTIME_DIR) when it is a folder of this user that no one
// else may enter; none otherwise.
std::optional<std::filesystem::path> private_runtime_folder();

}  // namespace quorlen::shell

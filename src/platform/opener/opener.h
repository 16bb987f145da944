#pragma once

#include <filesystem>
#include <string_view>

#include "common/app_error.h"

namespace quorlen::opener {

// Opens a web, mail or telephone address with the system's handler (xdg-open, started
// without a shell). Other schemes are refused with "opener_refused".
Result<void> open_url(std::string_view url);

// Opens an existing local file or folder, given by its absolute path, with the system.
Result<void> open_path(const std::filesystem::path& path);

// Whether url is one open_url accepts.
bool is_openable_url(std::string_view url);

}  // namespace quorlen::opener

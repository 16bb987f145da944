#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/app_error.h"

namespace quorlen {

// Replaces the file at target with bytes through a temporary sibling named
// with replace_path_extension(target, "<uuid>.tmp") and one rename, so a
// reader sees the old whole file or the new one. Missing parent folders are
// created. The file is flushed to the disk before the rename and its folder
// after it. A target without a parent (the empty path, the root) fails with
// the validation error of field "path"; anything else that fails is
// "filesystem_operation_failed", and the target is untouched.
Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::span<const std::uint8_t> bytes);
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_"; otherwise the
// validation error of field "identifier".
Result<void> validate_identifier(std::string_view identifier);

// The path with the extension of its last component replaced by extension
// ("a.wav" -> "a.<extension>"); a last component without one ("a", ".hidden")
// gets "." and extension appended. An empty extension removes the old one. A
// path whose last component is not a name (empty, ".", "..") is returned as is.
std::filesystem::path replace_path_extension(const std::filesystem::path& path,
                                             std::string extension);

// Creates folder with mode 0700 when it is missing (its missing ancestors get
// the usual 0777 before the process's mask); an existing folder is left as it
// is. Fails with "filesystem_operation_failed" when it cannot be created or is
// not a folder.
Result<void> ensure_private_dir(const std::filesystem::path& folder);

}  // namespace quorlen

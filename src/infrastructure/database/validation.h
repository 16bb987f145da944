#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/app_error.h"
#include "infrastructure/database/database.h"

namespace quorlen::database {

// "validation_failed" naming one fixed snake_case field (never user input).
using quorlen::validation_error;

// Turns a relative path into the absolute path to use under base: the
// canonical base joined with relative as given. Refused with field "path":
// an absolute path, a first component ".", any "..", an empty path, and a path
// whose existing folders lead outside the base (through a symbolic link).
// Links that stay inside the base are followed. Only after the parent is known
// to lie inside the base are its missing folders created, one at a time and
// without following links. The last component is left as it is. A missing
// base, or a parent that cannot be created or resolved, is
// "filesystem_operation_failed" and creates nothing.
Result<std::filesystem::path> resolve_relative_path(const std::filesystem::path& base,
                                                    std::string_view relative);

// Not blank after trimming Unicode white space, at most 200 characters
// (untrimmed); otherwise field "title".
Result<void> validate_title(std::string_view title);

// 1 to 35 bytes of ASCII letters, digits and "-"; otherwise field "locale".
Result<void> validate_locale(std::string_view locale);

// Steps a statement without parameters once and reads column 0 of the first
// row as an integer. Parameters, no row, or a value that is not an integer
// fail with "database_operation_failed".
Result<std::int64_t> query_single_i64(Statement& statement);

}  // namespace quorlen::database

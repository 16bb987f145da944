#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/app_error.h"

namespace quorlen::diagnostics {

// {"includedFields":[...],"excludedCategories":[...]}: the same every time.
std::string diagnostics_preview_json();

// The report of fixed facts made at generated_at (Unix ms), indented by two
// blanks, without a final newline. It holds no path and no user data.
std::string diagnostics_report_json(std::int64_t generated_at);

// Writes the report made at now (Unix ms) to
// logs/quorlen-diagnostics-<%Y%m%d-%H%M%S of now>.json of data_root, creating
// logs when missing and replacing a report of the same second; answers its path.
Result<std::filesystem::path> export_diagnostics(const std::filesystem::path& data_root,
                                                 std::int64_t now);

}  // namespace quorlen::diagnostics

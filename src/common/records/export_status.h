#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"

namespace quorlen {

// The answer of the audio and the transcript export commands.
struct ExportStatus {
  std::string status;                         // "completed", "conflict" or "cancelled"
  std::optional<std::string> conflict_token;  // with "conflict" only
  std::optional<std::string> file_name;       // with "completed" only

  bool operator==(const ExportStatus&) const = default;
};

ExportStatus new_export_status(std::string_view status, std::optional<std::string> conflict_token,
                               std::optional<std::string> file_name);

// "completed" with the last component of the written file's path, or a null
// file name when that component is not UTF-8.
ExportStatus completed_export_status(const std::filesystem::path& written);

// {"status":…,"conflictToken":…,"fileName":…}, compact, absent values null.
void serialize_export_status(json::Writer& out, const ExportStatus& status);
std::string serialize_export_status(const ExportStatus& status);

}  // namespace quorlen

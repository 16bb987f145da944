/*
 * Builds the answer of an export command and writes it as a JSON object, in members or as a string
 * of its own.
 */
#include "common/records/export_status.h"

#include "common/json_reader.h"

namespace quorlen {

ExportStatus new_export_status(std::string_view status, std::optional<std::string> conflict_token,
                               std::optional<std::string> file_name) {
  return ExportStatus{std::string(status), std::move(conflict_token), std::move(file_name)};
}

ExportStatus completed_export_status(const std::filesystem::path& written) {
  // A path ending in a separator has an empty last component, so the name is then "" and not null.
  std::optional<std::string> name = written.filename().native();
  // The name goes into JSON text, so one that isn't UTF-8 is dropped.
  if (!json::is_valid_utf8(*name)) name.reset();
  return new_export_status("completed", std::nullopt, std::move(name));
}

void serialize_export_status(json::Writer& out, const ExportStatus& status) {
  out.begin_object();
  out.member("status", status.status);
  out.member("conflictToken", status.conflict_token);
  out.member("fileName", status.file_name);
  out.end_object();
}

std::string serialize_export_status(const ExportStatus& status) {
  json::Writer out;
  serialize_export_status(out, status);
  return out.take();
}

}  // namespace quorlen

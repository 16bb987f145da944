/*
 * Builds two JSON texts from fixed facts, a preview of what a report contains and the report
 * itself, and writes the report below the data root. The caller supplies the time, so equal input
 * gives equal text.
 */
#include "infrastructure/diagnostics/diagnostics.h"

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/json_writer.h"

namespace quorlen::diagnostics {

std::string diagnostics_preview_json() {
  json::Writer out;
  out.begin_object();
  out.key("includedFields").begin_array();
  // Must name the same members, in the same order, as the report below writes; nothing ties the
  // two lists together.
  for (const char* field : {"app", "version", "platform", "generatedAt", "privacy"}) {
    out.value(field);
  }
  out.end_array();
  out.key("excludedCategories").begin_array();
  for (const char* category : {"content", "filenames", "personalPaths", "credentials"}) {
    out.value(category);
  }
  out.end_array();
  out.end_object();
  return out.take();
}

std::string diagnostics_report_json(std::int64_t generated_at) {
  json::Writer out;
  out.begin_object();
  out.member("app", "Quorlen");
  out.member("version", "1.0.0");
  out.member("platform", "linux");
  out.key("generatedAt").value_i64(generated_at);
  out.member("privacy", "No content, filenames, personal paths, or credentials are included.");
  out.end_object();
  return json::pretty(out.str());
}

Result<std::filesystem::path> export_diagnostics(const std::filesystem::path& data_root,
                                                 std::int64_t now) {
  const std::string report = diagnostics_report_json(now);
  // The name keeps whole seconds while the report keeps milliseconds, so a later export in the
  // same second replaces the earlier file.
  const std::filesystem::path target =
      data_root / "logs" / ("quorlen-diagnostics-" + format_utc_compact(now) + ".json");
  if (auto written = write_file_atomic(target, report); !written) {
    return fail(std::move(written.error()));
  }
  return target;
}

}  // namespace quorlen::diagnostics

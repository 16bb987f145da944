/*
 * Streams project data into a json::Writer and takes the finished text at the end, with the load
 * answer reusing the summary writer for its "project" part.
 */
#include "ipc/project_json.h"

#include "common/json_writer.h"
#include "common/records/tts_project_settings.h"
#include "ipc/records/response_records.h"

namespace quorlen::ipc {

std::string serialize_project_summary(const database::ProjectSummary& summary) {
  json::Writer out;
  serialize_project_summary(out, summary);
  return out.take();
}

std::string serialize_load_project_response(const database::ProjectRecord& record) {
  json::Writer out;
  out.begin_object().key("project");
  // The summary is filled by position, so this order must match the field order of ProjectSummary.
  serialize_project_summary(out, {record.id, record.title, record.project_type, record.status,
                                  record.locale, record.updated_at});
  out.key("document");
  // An absent document, like absent settings below, becomes an explicit null, so both keys appear
  // in each answer.
  if (record.document) {
    out.begin_object()
        .member("originalText", record.document->original_text)
        .member("normalizedText", record.document->normalized_text)
        .member("revision", record.document->revision)
        .member("updatedAt", record.document->updated_at)
        .end_object();
  } else {
    out.null();
  }
  out.key("ttsSettings");
  if (record.tts_settings) {
    write_tts_project_settings(out, *record.tts_settings);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

}  // namespace quorlen::ipc

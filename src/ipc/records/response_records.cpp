/*
 * Turns database records into JSON by appending to a writer that the caller owns. The record
 * functions write a complete object, and the list function wraps them in an array. The functions
 * with "field" in their name write a key with its value instead, so they need an object that is
 * already open. The pretty-printed boolean bypasses the writer and appends to a plain string,
 * keeping its comma state in the PrettyObject.
 */
#include "ipc/records/response_records.h"

#include "common/enum_text.h"

namespace quorlen::ipc {

void serialize_project_summary(json::Writer& out, const database::ProjectSummary& project) {
  out.begin_object();
  out.member("id", project.id);
  out.member("title", project.title);
  out.member("projectType", enum_text(project.project_type));
  out.member("status", enum_text(project.status));
  out.member("locale", project.locale);
  // Times are milliseconds such as 1700000000000, which don't fit in 32 bits, so the 64-bit call
  // is named explicitly.
  out.key("updatedAt").value_i64(project.updated_at);
  out.end_object();
}

void serialize_job_summary(json::Writer& out, const database::JobSummary& job) {
  out.begin_object();
  out.member("id", job.id);
  out.member("projectId", job.project_id);
  // A job without a project still gets this member, written as null, so the set of keys is the
  // same for each job.
  out.member("label", job.label);
  out.member("kind", enum_text(job.kind));
  out.member("status", enum_text(job.status));
  out.member("engineLocation", enum_text(job.engine_location));
  out.key("completedUnits").value_i64(job.completed_units);
  out.key("totalUnits").value_i64(job.total_units);
  out.member("errorCode", job.error_code);
  out.member("retryable", job.retryable);
  out.key("retryCount").value_i64(job.retry_count);
  out.key("queuePosition").value_i64(job.queue_position);
  out.key("updatedAt").value_i64(job.updated_at);
  out.end_object();
}

void serialize_job_list(json::Writer& out, std::span<const database::JobSummary> jobs) {
  out.begin_array();
  // No commas are added here because the writer separates the elements itself. An empty span
  // leaves just "[]".
  for (const database::JobSummary& job : jobs) serialize_job_summary(out, job);
  out.end_array();
}

void serialize_history_field(json::Writer& out, std::string_view name,
                             std::span<const database::HistoryEvent> events) {
  out.key(name);
  out.begin_array();
  for (const database::HistoryEvent& event : events) {
    out.begin_object();
    out.member("id", event.id);
    out.member("eventType", event.event_type);
    out.member("entityId", event.entity_id);
    // A key must be followed by exactly one value, here the nested object. An event without
    // metadata therefore gives {} and not null.
    out.key("safeMetadata");
    out.begin_object();
    // std::map keeps its keys in ascending byte order.
    for (const auto& [key, value] : event.safe_metadata) out.member(key, value);
    out.end_object();
    out.key("createdAt").value_i64(event.created_at);
    out.end_object();
  }
  out.end_array();
}

void serialize_pronunciation(json::Writer& out, const database::PronunciationEntry& entry) {
  out.begin_object();
  out.member("id", entry.id);
  out.member("source", entry.source);
  out.member("replacement", entry.replacement);
  out.member("scope", entry.scope);
  out.member("projectId", entry.project_id);
  out.member("locale", entry.locale);
  out.member("engineId", entry.engine_id);
  out.member("caseSensitive", entry.case_sensitive);
  out.end_object();
}

void serialize_pronunciations_field(json::Writer& out,
                                    std::span<const database::PronunciationEntry> entries) {
  out.key("pronunciations");
  out.begin_array();
  for (const database::PronunciationEntry& entry : entries) serialize_pronunciation(out, entry);
  out.end_array();
}

void serialize_engine_profile(json::Writer& out, const database::EngineProfile& profile) {
  out.begin_object();
  out.member("id", profile.id);
  out.member("provider", profile.engine_id);
  out.member("label", profile.label);
  out.member("region", profile.region);
  out.member("connected", profile.enabled);
  // The key is already out before the branch, so both paths have to write one value. Dropping the
  // null would leave a key without a value.
  out.key("lastTestedAt");
  if (profile.last_tested_at) {
    out.value_i64(*profile.last_tested_at);
  } else {
    out.null();
  }
  // Whatever the record holds, only the fixed mask may reach the front end.
  out.key("credentialHint");
  // Only the presence of the hint is tested and its text is never read. A record holding
  // "would-be-secret" yields the same output as one holding the mask.
  if (profile.credential_hint) {
    out.value(database::kCredentialHint);
  } else {
    out.null();
  }
  out.member("endpoint", profile.endpoint);
  out.member("routingProject", profile.routing_project);
  out.member("routingOrganization", profile.routing_organization);
  out.member("acknowledged", profile.acknowledged);
  out.end_object();
}

void serialize_channels_field(json::Writer& out, std::uint16_t channels) {
  out.key("channels").value_u64(channels);
}

void serialize_pretty_bool_field(PrettyObject& object, std::string_view key, bool value) {
  // The separator goes in front of the member, so no trailing comma has to be removed after the
  // last one.
  object.out += object.has_members ? ",\n" : "\n";
  // Level 1 gives two blanks and level 3 gives six. The level must not be negative, since the cast
  // would turn it into a huge count.
  object.out.append(static_cast<std::size_t>(object.level) * 2, ' ');
  object.out += json::quote(key);
  object.out += ": ";
  object.out += value ? "true" : "false";
  // Set after the first member so that the next call on the same object starts with a comma.
  object.has_members = true;
}

}  // namespace quorlen::ipc

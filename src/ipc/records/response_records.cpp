#include "ipc/records/response_records.h"

namespace quorlen::ipc {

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
  out.key("lastTestedAt");
  if (profile.last_tested_at) {
    out.value_i64(*profile.last_tested_at);
  } else {
    out.null();
  }
  // Whatever the record holds, only the fixed mask may reach the front end.
  out.key("credentialHint");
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
  object.out += object.has_members ? ",\n" : "\n";
  object.out.append(static_cast<std::size_t>(object.level) * 2, ' ');
  object.out += json::quote(key);
  object.out += ": ";
  object.out += value ? "true" : "false";
  object.has_members = true;
}

}  // namespace quorlen::ipc

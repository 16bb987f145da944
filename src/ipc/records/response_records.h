#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "common/records/voice_summary.h"
#include "infrastructure/database/engine_profile.h"
#include "infrastructure/database/history.h"
#include "infrastructure/database/jobs.h"
#include "infrastructure/database/projects.h"
#include "infrastructure/database/pronunciation_entry.h"

// JSON forms of the records that commands answer with. The writers append
// compact JSON (but for the indented boolean member) in a fixed member order,
// write absent values as null and cannot fail.
namespace quorlen::ipc {

void serialize_project_summary(json::Writer& out, const database::ProjectSummary& project);

void serialize_job_summary(json::Writer& out, const database::JobSummary& job);
void serialize_job_list(json::Writer& out, std::span<const database::JobSummary> jobs);

// The member `name` ("recentHistory", "items") of the object being written: an
// array of events, each with its metadata as an object sorted by key.
void serialize_history_field(json::Writer& out, std::string_view name,
                             std::span<const database::HistoryEvent> events);

void serialize_pronunciation(json::Writer& out, const database::PronunciationEntry& entry);
// The member "pronunciations" of the object being written: an array of entries.
void serialize_pronunciations_field(json::Writer& out,
                                    std::span<const database::PronunciationEntry> entries);

// The profile as the front end sees it: `engine_id` as "provider", `enabled`
// as "connected"; the credential hint is the mask text or null.
void serialize_engine_profile(json::Writer& out, const database::EngineProfile& profile);

// The member "channels" of a media description.
void serialize_channels_field(json::Writer& out, std::uint16_t channels);

// An object of a document indented with two blanks per level, written by hand.
struct PrettyObject {
  std::string& out;
  int level;  // nesting level of the object's members: 1 for the top-level object
  bool has_members = false;
};

// One boolean member of a PrettyObject on its own line: "\n" or ",\n", the
// indentation, the key, ": ", true or false. The caller writes the closing
// brace on a line of its own once the object has members.
void serialize_pretty_bool_field(PrettyObject& object, std::string_view key, bool value);

}  // namespace quorlen::ipc

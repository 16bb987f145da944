#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/records/store_enums.h"
#include "common/records/tts_project_settings.h"
#include "infrastructure/database/database.h"

namespace quorlen::database {

struct ProjectSummary {
  std::string id;
  std::string title;
  ProjectType project_type = ProjectType::kTtsDocument;
  ProjectStatus status = ProjectStatus::kActive;
  std::string locale;
  std::int64_t updated_at = 0;

  bool operator==(const ProjectSummary&) const = default;
};

struct ProjectDocument {
  std::string original_text;    // as first saved
  std::string normalized_text;  // as last saved
  std::int64_t revision = 1;
  std::int64_t updated_at = 0;

  bool operator==(const ProjectDocument&) const = default;
};

struct ProjectRecord {
  std::string id;
  std::string title;
  ProjectType project_type = ProjectType::kTtsDocument;
  ProjectStatus status = ProjectStatus::kActive;
  std::string locale;
  std::int64_t updated_at = 0;
  std::optional<ProjectDocument> document;
  std::optional<TtsProjectSettings> tts_settings;  // the speech block at position 0
};

// Exact stored texts; anything else is "database_enum_invalid".
Result<ProjectType> parse_project_type(std::string_view text);
Result<ProjectStatus> parse_project_status(std::string_view text);

// The 500 most recently updated projects of every status.
Result<std::vector<ProjectSummary>> list_projects(Database& database);

// One project with its document and speech settings. Missing: field
// "project"; stored settings that do not read: "tts_settings_invalid".
Result<ProjectRecord> load_project_record(Database& database, std::string_view project_id);

// Copies a project that is not trashed as a new active project `new_id`: its
// row, its document (at revision 1) and its speech block as stored, with the
// "project_duplicated" event. Reads under one hold of the lock and writes in a
// transaction under a second.
Result<ProjectSummary> duplicate_project_record(Database& database, std::string_view source_id,
                                                std::string_view new_id);

// Stores the title exactly as given (checked with validate_title first).
Result<void> rename_project_record(Database& database, std::string_view project_id,
                                   std::string_view title);

// Deletes a trashed project with everything that cascades from it; the
// project's folder is the caller's.
Result<void> delete_trashed_project(Database& database, std::string_view project_id);

// Creates or replaces the speech block of an active tts_document project
// (else field "project", nothing changed). No history event.
Result<void> save_tts_settings_block(Database& database, std::string_view project_id,
                                     std::string_view text, const TtsProjectSettings& settings);

// Missing: field "project".
Result<std::string> get_project_title(Database& database, std::string_view project_id);

// The stored status text, uninterpreted; none for a missing project.
Result<std::optional<std::string>> get_project_status(Database& database,
                                                      std::string_view project_id);
// As above, on the connection of a caller that holds the lock.
Result<std::optional<std::string>> get_project_status(Connection& connection,
                                                      std::string_view project_id);

}  // namespace quorlen::database

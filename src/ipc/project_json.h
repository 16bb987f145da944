#pragma once

#include <string>

#include "common/json_writer.h"
#include "infrastructure/database/projects.h"

namespace quorlen::ipc {

// {id, title, projectType, status, locale, updatedAt}
void serialize_project_summary(json::Writer& out, const database::ProjectSummary& summary);
std::string serialize_project_summary(const database::ProjectSummary& summary);

// {project, document: null | {originalText, normalizedText, revision, updatedAt},
//  ttsSettings: null | the project's speech settings}
std::string serialize_load_project_response(const database::ProjectRecord& record);

}  // namespace quorlen::ipc

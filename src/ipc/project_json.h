#pragma once

#include <string>

#include "infrastructure/database/projects.h"

namespace quorlen::ipc {

// The summary as one JSON text.
std::string serialize_project_summary(const database::ProjectSummary& summary);

// {project, document: null | {originalText, normalizedText, revision, updatedAt},
//  ttsSettings: null | the project's speech settings}
std::string serialize_load_project_response(const database::ProjectRecord& record);

}  // namespace quorlen::ipc

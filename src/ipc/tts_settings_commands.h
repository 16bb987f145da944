#pragma once

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"

namespace quorlen::ipc {

// Checks the settings on their own (field "tts_settings"), then as the synthesis
// request they would make (field "synthesis" or "tts_text_effect"), and stores
// them with the text as the project's speech block. No engine is consulted.
Result<void> save_tts_project_settings(application::AppState& state,
                                       const SaveTtsProjectSettingsRequest& request);

}  // namespace quorlen::ipc

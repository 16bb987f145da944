#pragma once

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/app_settings.h"

namespace quorlen::ipc {

// Checks every field (any failure: field "settings") and stores the whole
// record as the settings row "main".
Result<void> save_settings(application::AppState& state, const AppSettings& settings);

}  // namespace quorlen::ipc

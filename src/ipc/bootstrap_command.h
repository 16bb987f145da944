#pragma once

#include <string>
#include <vector>

#include "application/app_state.h"
#include "common/app_error.h"
#include "infrastructure/database/engine_profile.h"

namespace quorlen::ipc {

// The five cloud profiles, each connected one checked again against the
// keychain: one whose credential cannot be loaded shows as not connected and
// without a hint. Nothing stored is changed.
Result<std::vector<database::EngineProfile>> verify_provider_connections(
    application::AppState& state);

// The answer of bootstrap_app: everything the window needs to draw itself.
Result<std::string> bootstrap_app(application::AppState& state);

}  // namespace quorlen::ipc

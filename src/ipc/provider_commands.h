#pragma once

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/engine_profile.h"

namespace quorlen::ipc {

// Checks what the user typed, proves it with one request to the service,
// keeps the credential in the keychain and records the connected profile
// (dropping the provider's cached voices and any earlier credential item).
// Nothing is stored when a check or the probe fails. Waits for the network.
Result<database::EngineProfile> connect_provider(application::AppState& state,
                                                 const ProviderCredentialRequest& request);

// Proves a connected provider's stored credential again and stamps its test
// time. Waits for the network.
Result<database::EngineProfile> test_provider(application::AppState& state,
                                              const ProviderRequest& request);

// Deletes the credential item, then marks the profile disconnected and drops
// its cached voices. An unknown or never connected provider succeeds.
Result<void> disconnect_provider(application::AppState& state, const ProviderRequest& request);

}  // namespace quorlen::ipc

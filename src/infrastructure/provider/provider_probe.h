#pragma once

#include "common/app_error.h"
#include "infrastructure/database/engine_profile.h"
#include "infrastructure/provider/provider_http.h"
#include "infrastructure/provider/secret_material.h"

namespace quorlen::provider {

// Proves a connection with one GET of the service's connection-test URL
// (OpenAI's model list, every other service's voice list): success for a
// 2xx answer whose body reads as that list (at most the catalogue's body
// limit), provider_response_invalid for any other body, else the mapped
// status or the transport's error. transport: null in the program.
Result<void> probe_provider(const database::EngineProfile& profile, const SecretMaterial& material,
                            const ProviderTransport* transport);

}  // namespace quorlen::provider

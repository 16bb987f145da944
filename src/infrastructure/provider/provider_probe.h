#pragma once

#include "common/app_error.h"
#include "infrastructure/database/engine_profile.h"
#include "infrastructure/provider/provider_http.h"
#include "infrastructure/provider/secret_material.h"

namespace quorlen::provider {

// Proves a connection with one GET of the service's connection-test URL
// (OpenAI's model list, every other service's voice list): success for a
// 2xx answer, else the mapped status or the transport's error. The body is
// never read. transport: null in the program.
Result<void> probe_provider(const database::EngineProfile& profile, const SecretMaterial& material,
                            const ProviderTransport* transport);

}  // namespace quorlen::provider

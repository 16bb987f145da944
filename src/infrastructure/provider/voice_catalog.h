#pragma once

#include <cstddef>
#include <vector>

#include "common/app_error.h"
#include "common/records/voice_summary.h"
#include "infrastructure/database/engine_profile.h"
#include "infrastructure/provider/provider_http.h"
#include "infrastructure/provider/secret_material.h"

namespace quorlen::provider {

// Limits of one catalogue fetch.
inline constexpr std::uint64_t kMaxCatalogBodyBytes = 2'000'000;  // per answer
inline constexpr size_t kMaxCatalogRecords = 2000;
inline constexpr int kMaxPollyPages = 10;
inline constexpr size_t kMaxPollyVoicesPerPage = 500;
inline constexpr size_t kMaxNextTokenBytes = 4096;

// The voices a connected service offers, in the service's order (Polly page
// by page). OpenAI answers its built-in list without a request. Nothing
// partial is answered: a failure on any page discards the earlier ones.
// transport: null in the program.
Result<std::vector<VoiceSummary>> fetch_provider_voices(const database::EngineProfile& profile,
                                                        const SecretMaterial& material,
                                                        const ProviderTransport* transport);

}  // namespace quorlen::provider

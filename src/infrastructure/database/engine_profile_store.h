#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/records/voice_summary.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/engine_profile.h"

namespace quorlen::database {

// Longest voice list the cache keeps, in bytes of its JSON text.
inline constexpr std::size_t kMaxVoiceCacheBytes = 2'000'000;

// What a connection stores beside the provider id; absent values clear the
// stored ones.
struct ProviderConnection {
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> routing_project;
  std::optional<std::string> routing_organization;
  std::string credential_reference;  // the keychain item's name, never the secret
};

// Connects a service: creates or updates its row (enabled, tested and
// acknowledged now) and drops its cached voices, in one transaction. An
// unknown provider id fails with field "provider" before the store is touched.
Result<EngineProfile> upsert_engine_profile(Database& database, std::string_view provider_id,
                                            const ProviderConnection& connection);

// One profile per known service, stored or default, in the order azure,
// amazon, google, ibm, openai.
Result<std::vector<EngineProfile>> list_engine_profiles(Database& database);

// The service's profile (its default when never connected); field "provider"
// for an unknown id.
Result<EngineProfile> get_engine_profile(Database& database, std::string_view provider_id);

// The stored credential reference of an enabled profile, else none.
Result<std::optional<std::string>> get_credential_reference(Database& database,
                                                            std::string_view provider_id);

// Clears every connection and the whole voice cache in one transaction; the
// keychain is not touched.
Result<void> disconnect_all_providers(Database& database);

// Stores the provider's voice list with the caller's expiry. Fails with
// "voice_catalog_too_large" past kMaxVoiceCacheBytes; the provider needs a
// profile row.
Result<void> store_voice_cache(Database& database, std::string_view provider_id,
                               std::span<const VoiceSummary> voices, std::int64_t expires_at);

// The cached list when its expiry lies after now and it names a voice, else
// none; an entry that expires exactly at now is expired. A text that does not
// read as a voice list fails with "voice_cache_invalid".
Result<std::optional<std::vector<VoiceSummary>>> load_cached_voices(Database& database,
                                                                    std::string_view provider_id,
                                                                    std::int64_t now);

// Reads a cached voice list's JSON text; used by load_cached_voices.
Result<std::vector<VoiceSummary>> read_voice_cache_text(std::string_view text);

}  // namespace quorlen::database

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/records/synthesis_request.h"
#include "infrastructure/database/engine_profile.h"

namespace quorlen::provider {

// The three URLs the program calls for one provider.
struct ProviderEndpoints {
  std::string synthesis_url;
  std::string connection_test_url;
  std::optional<std::string> voice_list_url;  // absent for openai

  bool operator==(const ProviderEndpoints&) const = default;
};

// The endpoints of a provider's stored connection: its region and custom endpoint.
Result<ProviderEndpoints> provider_endpoints(std::string_view provider,
                                             const std::optional<std::string>& region,
                                             const std::optional<std::string>& endpoint);

Result<ProviderEndpoints> provider_endpoints(const database::EngineProfile& profile);

// Base with path "/" and no query or fragment, then relative resolved against it.
Result<std::string> join_endpoint_path(std::string_view base, std::string_view relative);

// Characters one synthesis request may carry; field "provider" for other ids.
Result<std::uint64_t> provider_text_limit(std::string_view provider);

// Cuts text into chunks of at most max(limit, 64) characters, preferring sentence
// ends; a single word longer than that is a chunk of its own. Never fails.
std::vector<std::string> split_text_chunks(std::string_view text, std::uint64_t limit);

// Number of chunks of text under the limit of engine_id.
Result<std::uint64_t> chunk_count_for_provider(std::string_view engine_id, std::string_view text);
// The same for a request's text under the limit of its engine.
Result<std::uint64_t> chunk_text_for_provider(const SynthesisRequest& request);

}  // namespace quorlen::provider

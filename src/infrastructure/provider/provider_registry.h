#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/app_error.h"
#include "infrastructure/database/engine_profile.h"
#include "infrastructure/provider/secret_material.h"
#include "infrastructure/provider/url.h"

namespace quorlen::provider {

using database::EngineProfile;
using database::kProviders;
using database::provider_label;

// 1 to max_bytes bytes and no control character (U+0000..U+001F, U+007F..U+009F).
bool is_plain_text(std::string_view text, size_t max_bytes);

Result<void> validate_provider_id(std::string_view text);
// Fails with field when the text is blank after trimming white space, longer than
// 16384 bytes, or holds a control character. The text itself is kept untrimmed.
Result<void> validate_secret_field(std::string_view text, const std::string& field);
Result<std::string> validate_region(const std::optional<std::string>& text);
// An endpoint is an https address of the service's domains without user,
// password, port, query or fragment, read alike by our parser and libcurl's
// (read_request_url: no "\" or bare "@" in its authority, a host in ASCII);
// its path becomes "/". Field "endpoint" otherwise; one whose host is typed
// outside ASCII and would be taken in its ASCII form also says
// {"reason":"host_not_ascii","asciiHost":that form}.
Result<Url> validate_azure_endpoint(std::string_view text);
Result<Url> validate_ibm_endpoint(std::string_view text);
Result<void> validate_routing_id(const std::optional<std::string>& text, const std::string& field);
Result<void> validate_provider_secret(std::string_view provider, const SecretMaterial& material);
Result<void> validate_provider_voice_id(std::string_view provider, std::string_view voice_id);
// Checks a stored profile before any request is built from it: a known provider,
// connected (else "provider_not_connected"), and its region, endpoint and routing ids.
Result<void> resolve_provider_settings(const EngineProfile& profile);
// (engine, Polly voice id) of "amazon:{engine}:{id}".
Result<std::pair<std::string, std::string>> parse_amazon_voice_id(std::string_view voice_id);
// (model, voice) of "openai:{model}:{voice}".
Result<std::pair<std::string, std::string>> parse_openai_voice_id(std::string_view voice_id);

// The service domains the endpoint checks accept (leading dot included).
inline constexpr std::string_view kAzureSpeechDomain = ".speech.microsoft.com";
inline constexpr std::string_view kAzureCognitiveDomain = ".cognitiveservices.azure.com";
inline constexpr std::string_view kIbmWatsonDomain = ".text-to-speech.watson.cloud.ibm.com";
inline constexpr std::string_view kIbmDomain = ".text-to-speech.cloud.ibm.com";

}  // namespace quorlen::provider

#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/app_error.h"
#include "infrastructure/provider/secret_material.h"
#include "infrastructure/provider/url.h"

namespace quorlen::provider {

struct ProviderInfo {
  std::string_view id;
  std::string_view label;
};

// The five cloud speech services, always in this order.
inline constexpr std::array<ProviderInfo, 5> kProviders{{
    {"azure", "Azure AI Speech"},
    {"amazon", "Amazon Polly"},
    {"openai", "OpenAI Text to Speech"},
    {"google", "Google Cloud Text-to-Speech"},
    {"ibm", "IBM Watson Text to Speech"},
}};

// The label of a provider id, nullopt for any other text (compared byte for byte).
std::optional<std::string_view> provider_label(std::string_view id);

// 1 to max_bytes bytes and no control character (U+0000..U+001F, U+007F..U+009F).
bool is_plain_text(std::string_view text, size_t max_bytes);

Result<void> validate_provider_id(std::string_view text);
// Fails with field when the text is blank after trimming white space, longer than
// 16384 bytes, or holds a control character. The text itself is kept untrimmed.
Result<void> validate_secret_field(std::string_view text, const std::string& field);
Result<std::string> validate_region(const std::optional<std::string>& text);
Result<Url> validate_azure_endpoint(std::string_view text);
Result<Url> validate_ibm_endpoint(std::string_view text);
Result<void> validate_routing_id(const std::optional<std::string>& text, const std::string& field);
Result<void> validate_provider_secret(std::string_view provider, const SecretMaterial& material);
Result<void> validate_provider_voice_id(std::string_view provider, std::string_view voice_id);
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

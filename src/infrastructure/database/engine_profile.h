#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::database {

// One cloud service's connection profile as the rest of the program sees it.
// The credential reference itself never enters this record.
struct EngineProfile {
  std::string id;         // the provider id
  std::string engine_id;  // the provider id
  std::string label;
  std::optional<std::string> region;
  bool enabled = false;  // connected
  std::optional<std::int64_t> last_tested_at;
  std::optional<std::string> credential_hint;  // kCredentialHint when a reference is stored
  std::optional<std::string> endpoint;
  std::optional<std::string> routing_project;
  std::optional<std::string> routing_organization;
  bool acknowledged = false;

  bool operator==(const EngineProfile&) const = default;
};

// Four U+2022 BULLET characters: tells that a credential is on file, nothing more.
inline constexpr std::string_view kCredentialHint = "\u2022\u2022\u2022\u2022";

struct ProviderInfo {
  std::string_view id;
  std::string_view label;
};

// The five cloud services the store knows, in their connection order.
inline constexpr std::array<ProviderInfo, 5> kProviders = {{
    {"azure", "Azure AI Speech"},
    {"amazon", "Amazon Polly"},
    {"openai", "OpenAI Text to Speech"},
    {"google", "Google Cloud Text-to-Speech"},
    {"ibm", "IBM Watson Text to Speech"},
}};

// The label of a known provider id, or none.
std::optional<std::string_view> provider_label(std::string_view provider_id);

}  // namespace quorlen::database

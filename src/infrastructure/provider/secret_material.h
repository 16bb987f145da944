#pragma once

#include <optional>
#include <string>

namespace quorlen::provider {

// The credential record of one provider connection. Never logged or shown.
struct SecretMaterial {
  std::string credential;
  std::optional<std::string> secret;
  std::optional<std::string> session_token;
};

}  // namespace quorlen::provider

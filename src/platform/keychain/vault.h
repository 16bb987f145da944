#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::platform {

// What one call on a keychain item ended with.
enum class VaultStatus { kOk, kAbsent, kFailed };

struct VaultRead {
  VaultStatus status = VaultStatus::kFailed;
  std::string password;  // set when status is kOk
};

// A handle on one generic-password item, addressed by service and account.
class VaultItem {
 public:
  virtual ~VaultItem() = default;
  // Adds the item or replaces its password.
  virtual VaultStatus set_password(std::string_view password) = 0;
  // Never prompts: a locked item is a failure.
  virtual VaultRead get_password() = 0;
  virtual VaultStatus delete_item() = 0;
};

// The system keychain. open_item fails (nullptr) when no handle can be made,
// for example when no keychain service is reachable.
class Vault {
 public:
  virtual ~Vault() = default;
  virtual std::unique_ptr<VaultItem> open_item(std::string_view service,
                                               std::string_view account) = 0;
};

// The Secret Service over D-Bus (libsecret). There is no clear-text fallback.
std::unique_ptr<Vault> make_secret_service_vault();

}  // namespace quorlen::platform

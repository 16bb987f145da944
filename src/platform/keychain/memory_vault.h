#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/keychain/vault.h"

namespace quorlen::platform {

// An in-memory keychain for tests, with switches that make calls fail.
class MemoryVault : public Vault {
 public:
  struct Faults {
    bool open = false;    // open_item answers nullptr
    bool set = false;     // set_password fails
    bool get = false;     // get_password fails
    bool remove = false;  // delete_item fails
  };

  std::unique_ptr<VaultItem> open_item(std::string_view service, std::string_view account) override;

  Faults& faults() { return faults_; }
  // The stored password of (service, account), if any.
  std::optional<std::string> peek(const std::string& service, const std::string& account);
  void put(const std::string& service, const std::string& account, std::string password);
  void erase(const std::string& service, const std::string& account);
  size_t size();

 private:
  friend class MemoryVaultItem;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  Faults faults_;
};

}  // namespace quorlen::platform

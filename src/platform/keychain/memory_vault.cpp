/*
 * Keeps passwords in one map keyed by service and account, which the vault and the items it opens
 * share under the vault's mutex. An item holds no password of its own, so two items opened for the
 * same pair see each other's changes. The fault switches are read on each item call and can be
 * turned on after opening; peek, put, erase and size ignore them.
 */
#include "platform/keychain/memory_vault.h"

namespace quorlen::platform {

// Refers to the vault and locks its mutex on each call, so an item must not outlive the vault that
// opened it.
class MemoryVaultItem : public VaultItem {
 public:
  MemoryVaultItem(MemoryVault& vault, std::string service, std::string account)
      : vault_(vault), key_(std::move(service), std::move(account)) {}

  VaultStatus set_password(std::string_view password) override {
    std::lock_guard lock(vault_.mutex_);
    if (vault_.faults_.set) return VaultStatus::kFailed;
    vault_.items_[key_] = std::string(password);
    return VaultStatus::kOk;
  }

  VaultRead get_password() override {
    std::lock_guard lock(vault_.mutex_);
    if (vault_.faults_.get) return {VaultStatus::kFailed, {}};
    auto it = vault_.items_.find(key_);
    if (it == vault_.items_.end()) return {VaultStatus::kAbsent, {}};
    return {VaultStatus::kOk, it->second};
  }

  VaultStatus delete_item() override {
    std::lock_guard lock(vault_.mutex_);
    if (vault_.faults_.remove) return VaultStatus::kFailed;
    return vault_.items_.erase(key_) > 0 ? VaultStatus::kOk : VaultStatus::kAbsent;
  }

 private:
  MemoryVault& vault_;
  std::pair<std::string, std::string> key_;
};

// Opening adds nothing to the map: an item for an unknown pair is still returned, and reads as
// kAbsent until a password is set.
std::unique_ptr<VaultItem> MemoryVault::open_item(std::string_view service,
                                                  std::string_view account) {
  {
    std::lock_guard lock(mutex_);
    if (faults_.open) return nullptr;
  }
  return std::make_unique<MemoryVaultItem>(*this, std::string(service), std::string(account));
}

std::optional<std::string> MemoryVault::peek(const std::string& service,
                                             const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryVault::put(const std::string& service, const std::string& account,
                      std::string password) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = std::move(password);
}

void MemoryVault::erase(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  items_.erase({service, account});
}

size_t MemoryVault::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace quorlen::platform

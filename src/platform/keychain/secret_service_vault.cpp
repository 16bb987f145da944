#include <libsecret/secret.h>

#include <cstring>

#include "platform/keychain/vault.h"

namespace quorlen::platform {
namespace {

// Items are found by their two attributes alone, whatever schema wrote them.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.halvicor.quorlen.Credential",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

class SecretServiceItem : public VaultItem {
 public:
  SecretServiceItem(SecretService* service, std::string service_name, std::string account)
      : service_(service), service_name_(std::move(service_name)), account_(std::move(account)) {}
  ~SecretServiceItem() override { g_object_unref(service_); }

  VaultStatus set_password(std::string_view password) override {
    std::string text(password);
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    std::string label = "Quorlen credential " + account_;
    GError* raw = nullptr;
    gboolean ok =
        secret_service_store_sync(service_, schema(), attributes().get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &raw);
    secret_value_unref(value);
    ErrorPtr error(raw);
    // The secret's copy in our memory is wiped before it goes.
    std::memset(text.data(), 0, text.size());
    return ok ? VaultStatus::kOk : VaultStatus::kFailed;
  }

  VaultRead get_password() override {
    GError* raw = nullptr;
    // No unlock flag: a locked item is reported, never prompted for.
    GList* found = secret_service_search_sync(
        service_, schema(), attributes().get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw);
    ErrorPtr error(raw);
    std::unique_ptr<GList, ListFree> items(found);
    if (error) return {VaultStatus::kFailed, {}};
    if (found == nullptr) return {VaultStatus::kAbsent, {}};
    auto* item = static_cast<SecretItem*>(found->data);
    if (secret_item_get_locked(item)) return {VaultStatus::kFailed, {}};
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return {VaultStatus::kFailed, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    VaultRead read{VaultStatus::kOk, std::string(bytes, length)};
    secret_value_unref(value);
    return read;
  }

  VaultStatus delete_item() override {
    GError* raw = nullptr;
    gboolean removed =
        secret_service_clear_sync(service_, schema(), attributes().get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return VaultStatus::kFailed;
    return removed ? VaultStatus::kOk : VaultStatus::kAbsent;
  }

 private:
  Attributes attributes() const {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"),
                        const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return Attributes(table);
  }

  SecretService* service_;
  std::string service_name_;
  std::string account_;
};

class SecretServiceVault : public Vault {
 public:
  std::unique_ptr<VaultItem> open_item(std::string_view service,
                                       std::string_view account) override {
    GError* raw = nullptr;
    SecretService* secret_service =
        secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                SECRET_SERVICE_LOAD_COLLECTIONS),
                                nullptr, &raw);
    ErrorPtr error(raw);
    if (secret_service == nullptr) return nullptr;
    return std::make_unique<SecretServiceItem>(secret_service, std::string(service),
                                               std::string(account));
  }
};

}  // namespace

std::unique_ptr<Vault> make_secret_service_vault() {
  return std::make_unique<SecretServiceVault>();
}

}  // namespace quorlen::platform

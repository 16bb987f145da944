/*
 * Stores passwords in the desktop's Secret Service through libsecret, whose functions are looked
 * up at run time and called through a table of pointers. open_item loads that table, connects to
 * the service and hands its reference to a new item, which finds its entry by service and account
 * on each call. The calls block until the service answers. GLib errors are freed and reduced to a
 * VaultStatus, so their text does not reach the caller.
 */
#include <libsecret/secret.h>

#include <cstring>
#include <optional>

#include "common/shared_library.h"
#include "platform/keychain/vault.h"

namespace quorlen::platform {
namespace {

// The secret service library (and GLib through it), loaded when the first item is opened
// rather than with the program.
#define QUORLEN_SECRET_FUNCTIONS(X)                                                        \
  X(g_error_free) X(g_hash_table_new) X(g_hash_table_insert) X(g_hash_table_unref)         \
  X(g_list_free_full) X(g_object_unref) X(g_str_hash) X(g_str_equal)                       \
  X(secret_service_get_sync) X(secret_service_store_sync) X(secret_service_search_sync)    \
  X(secret_service_clear_sync) X(secret_item_get_locked) X(secret_item_get_secret)         \
  X(secret_value_new) X(secret_value_get) X(secret_value_unref)

// The function list is expanded here into fields and again in secret_api into lookups, so a new
// function only has to be added to the list. decltype takes each pointer's type from the library's
// header.
struct SecretApi {
#define QUORLEN_SECRET_FIELD(name) decltype(&::name) name = nullptr;
  QUORLEN_SECRET_FUNCTIONS(QUORLEN_SECRET_FIELD)
#undef QUORLEN_SECRET_FIELD
};

// None when the library or one of its functions is missing.
const SecretApi* secret_api() {
  // Runs once, and its outcome is kept for the life of the process, failure included: a library
  // installed later is not noticed until a restart.
  static const std::optional<SecretApi> api = []() -> std::optional<SecretApi> {
    auto library = SharedLibrary::open("libsecret-1.so.0");
    if (!library) return std::nullopt;
    SecretApi loaded;
    bool complete = true;
#define QUORLEN_SECRET_LOAD(name)                                  \
  if (auto fn = library->function<decltype(::name)>(#name)) {      \
    loaded.name = *fn;                                             \
  } else {                                                         \
    complete = false;                                              \
  }
    // One missing function discards the whole table, so callers never have to check single
    // pointers for null.
    QUORLEN_SECRET_FUNCTIONS(QUORLEN_SECRET_LOAD)
#undef QUORLEN_SECRET_LOAD
    return complete ? std::optional(loaded) : std::nullopt;
  }();
  return api ? &*api : nullptr;
}

// Only reached through an item, which exists only once the library is loaded.
const SecretApi& api() { return *secret_api(); }

// Items are found by their two attributes alone, whatever schema wrote them.
const SecretSchema* schema() {
  // The entry with a null name ends the attribute list, and the values after it fill libsecret's
  // reserved fields. Stored items are found by these attribute names, so renaming one would leave
  // existing items out of reach.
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

// unique_ptr skips its deleter for null, so wrapping the error of a call that succeeded is
// harmless.
struct GErrorFree {
  void operator()(GError* e) const { api().g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { api().g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ListFree {
  // Frees the list nodes and drops the reference held on each item in them.
  void operator()(GList* l) const { api().g_list_free_full(l, api().g_object_unref); }
};

// Owns the service reference it is constructed with and gives it back in the destructor.
class SecretServiceItem : public VaultItem {
 public:
  SecretServiceItem(SecretService* service, std::string service_name, std::string account)
      : service_(service), service_name_(std::move(service_name)), account_(std::move(account)) {}
  ~SecretServiceItem() override { api().g_object_unref(service_); }

  VaultStatus set_password(std::string_view password) override {
    std::string text(password);
    // The length is passed explicitly, so a password containing null bytes is stored whole.
    SecretValue* value =
        api().secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    std::string label = "Quorlen credential " + account_;
    GError* raw = nullptr;
    // An item with the same attributes is replaced, not doubled. The temporary attribute table
    // lives until the end of this statement, which is long enough because the call is synchronous.
    gboolean ok =
        api().secret_service_store_sync(service_, schema(), attributes().get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &raw);
    api().secret_value_unref(value);
    ErrorPtr error(raw);
    // The secret's copy in our memory is wiped before it goes.
    std::memset(text.data(), 0, text.size());
    return ok ? VaultStatus::kOk : VaultStatus::kFailed;
  }

  VaultRead get_password() override {
    GError* raw = nullptr;
    // No unlock flag: a locked item is reported, never prompted for.
    GList* found = api().secret_service_search_sync(
        service_, schema(), attributes().get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw);
    ErrorPtr error(raw);
    std::unique_ptr<GList, ListFree> items(found);
    // Has to come before the check for an empty list: a failed search returns null too and would
    // otherwise be reported as kAbsent.
    if (error) return {VaultStatus::kFailed, {}};
    if (found == nullptr) return {VaultStatus::kAbsent, {}};
    // Borrowed from the list, so it is valid only while items is alive.
    auto* item = static_cast<SecretItem*>(found->data);
    if (api().secret_item_get_locked(item)) return {VaultStatus::kFailed, {}};
    SecretValue* value = api().secret_item_get_secret(item);
    if (value == nullptr) return {VaultStatus::kFailed, {}};
    gsize length = 0;
    const gchar* bytes = api().secret_value_get(value, &length);
    // The bytes belong to value, so they are copied out before its reference is dropped.
    VaultRead read{VaultStatus::kOk, std::string(bytes, length)};
    api().secret_value_unref(value);
    return read;
  }

  VaultStatus delete_item() override {
    GError* raw = nullptr;
    gboolean removed =
        api().secret_service_clear_sync(service_, schema(), attributes().get(), nullptr, &raw);
    ErrorPtr error(raw);
    // The call returns false both on failure and when nothing matched; only the error tells
    // kFailed from kAbsent.
    if (error) return VaultStatus::kFailed;
    return removed ? VaultStatus::kOk : VaultStatus::kAbsent;
  }

 private:
  // The table stores bare pointers and neither copies nor frees the strings. It must not outlive
  // this item, whose members it points into.
  Attributes attributes() const {
    GHashTable* table = api().g_hash_table_new(api().g_str_hash, api().g_str_equal);
    api().g_hash_table_insert(table, const_cast<char*>("service"),
                        const_cast<char*>(service_name_.c_str()));
    api().g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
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
    // Must come first: api() dereferences the table without a check, and this is what guarantees
    // every item a loaded one.
    if (!secret_api()) return nullptr;
    GError* raw = nullptr;
    // libsecret may hand the same service object to several callers, each with its own reference,
    // so every item can release its own. Opening the session here lets an unreachable service show
    // up as a null item.
    SecretService* secret_service =
        api().secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                SECRET_SERVICE_LOAD_COLLECTIONS),
                                nullptr, &raw);
    ErrorPtr error(raw);
    if (secret_service == nullptr) return nullptr;
    return std::make_unique<SecretServiceItem>(secret_service, std::string(service),
                                               std::string(account));
  }
};

}  // namespace

// Neither loads the library nor contacts the service; both wait for open_item.
std::unique_ptr<Vault> make_secret_service_vault() {
  return std::make_unique<SecretServiceVault>();
}

}  // namespace quorlen::platform

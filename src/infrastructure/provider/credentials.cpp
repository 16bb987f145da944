/*
 * Keeps provider secrets in the platform vault as JSON text and ties them to the engine-profile
 * database through a reference string. Storing validates the provider and writes the material
 * under a fresh reference, which the caller must record in the database itself. Loading runs the
 * other way, from profile and reference in the database to the vault item and then the decoder.
 * Loading and deleting both check the reference against the provider before opening the vault, so
 * one provider's reference is refused for another.
 */
#include "infrastructure/provider/credentials.h"

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/provider/provider_registry.h"

namespace quorlen::json {

template <>
struct Decoder<provider::SecretMaterial> {
  static ReadResult<provider::SecretMaterial> read(const Value& v, const ReadContext& c) {
    // These keys must match the ones write_secret_material emits. Renaming "credential" on one
    // side makes stored items undecodable, while a renamed optional key is silently lost, because
    // unknown keys are ignored.
    static constexpr std::array kFields{
        field<&provider::SecretMaterial::credential>("credential", Need::kRequired),
        field<&provider::SecretMaterial::secret>("secret", Need::kDefault),
        field<&provider::SecretMaterial::session_token>("sessionToken", Need::kDefault)};
    // Object-only form refuses a positional array such as ["k",null,null].
    return read_record<provider::SecretMaterial>(v, c, "SecretMaterial", kFields,
                                                 Forms::kObjectOnly);
  }
};

}  // namespace quorlen::json

namespace quorlen::provider {
namespace {

// Vault failures share one message key, so callers tell them apart by code and by the retryable
// flag.
AppError vault_error(const char* code, bool retryable) {
  return make_error(code, "error.credentialVault", retryable);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hyphens at 8, 13, 18 and 23 give groups of 8-4-4-4-12 digits. Version and variant digits are not
// examined.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Hyphenated, simple (32 digits), braced or URN form; either case.
bool is_uuid_text(std::string_view s) {
  // Length selects the form: 32 is bare digits, 38 is 36 plus two braces, 45 is the 9-character
  // URN prefix plus 36. Other input falls to the last return, which accepts 36 characters only.
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    return is_hyphenated_uuid(s.substr(1, 36));
  }
  if (s.size() == 45 && s.starts_with("urn:uuid:")) return is_hyphenated_uuid(s.substr(9));
  return is_hyphenated_uuid(s);
}

}  // namespace

std::string write_secret_material(const SecretMaterial& material) {
  json::Writer w;
  w.begin_object()
      .member("credential", material.credential)
      .member("secret", material.secret)
      .member("sessionToken", material.session_token)
      .end_object();
  return w.take();
}

std::optional<SecretMaterial> read_secret_material(std::string_view text) {
  auto read = json::read_text<SecretMaterial>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<void> credential_provider_check(std::string_view provider) {
  return validate_provider_id(provider);
}

Result<void> check_credential_reference(std::string_view provider, std::string_view reference) {
  if (auto r = credential_provider_check(provider); !r) return r;
  // The closing colon keeps an id from matching a longer one that merely begins with it.
  const std::string prefix = "provider:" + std::string(provider) + ":";
  // The prefix test runs first, so substr cannot start past the end. A reference that stops at the
  // prefix leaves empty text, which fails as a UUID.
  if (!reference.starts_with(prefix) || !is_uuid_text(reference.substr(prefix.size()))) {
    return fail(validation_error("credential_reference"));
  }
  return {};
}

Result<std::string> store_provider_credential(platform::Vault& vault, std::string_view provider,
                                              const SecretMaterial& material) {
  if (auto r = credential_provider_check(provider); !r) return fail(r.error());
  std::string text = write_secret_material(material);
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(uuid.error());
  // A new UUID for each call means an earlier item is not overwritten; it stays in the vault until
  // deleted by its own reference.
  std::string reference = "provider:" + std::string(provider) + ":" + *uuid;
  auto item = vault.open_item(kKeychainService, reference);
  if (!item) return fail(vault_error("credential_vault_unavailable", true));
  if (item->set_password(text) != platform::VaultStatus::kOk) {
    return fail(vault_error("credential_store_failed", true));
  }
  return reference;
}

Result<ProviderConnection> load_provider_credentials(database::Database& database,
                                                     platform::Vault& vault,
                                                     std::string_view provider) {
  auto profile = database::get_engine_profile(database, provider);
  if (!profile) return fail(profile.error());
  auto reference = database::get_credential_reference(database, provider);
  if (!reference) return fail(reference.error());
  // The outer result reports a database error, while an empty optional inside it means no
  // credential is recorded for this provider.
  if (!*reference) {
    return fail(make_error("provider_not_connected", "error.providerNotConnected", false));
  }
  if (auto r = check_credential_reference(provider, **reference); !r) return fail(r.error());
  auto item = vault.open_item(kKeychainService, **reference);
  if (!item) return fail(vault_error("credential_vault_unavailable", true));
  platform::VaultRead read = item->get_password();
  if (read.status != platform::VaultStatus::kOk) {
    return fail(vault_error("credential_unavailable", true));
  }
  auto material = read_secret_material(read.password);
  // Not retryable, since reading the same stored text again would fail the same way.
  if (!material) return fail(vault_error("credential_decode_failed", false));
  ProviderConnection connection{std::move(*profile), std::move(*material)};
  // Set on the returned copy only, once the credential has been read and decoded; nothing is
  // written back to the database.
  connection.profile.enabled = true;
  return connection;
}

Result<void> delete_provider_credential(platform::Vault& vault, std::string_view provider,
                                        std::string_view reference) {
  if (auto r = check_credential_reference(provider, reference); !r) return r;
  auto item = vault.open_item(kKeychainService, reference);
  if (!item) return fail(vault_error("credential_vault_unavailable", true));
  // Compares with kFailed rather than kOk, so the status for a missing item passes as success and
  // deletion can be repeated.
  if (item->delete_item() == platform::VaultStatus::kFailed) {
    return fail(vault_error("credential_delete_failed", true));
  }
  return {};
}

}  // namespace quorlen::provider

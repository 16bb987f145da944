#pragma once

#include <string>
#include <string_view>

#include "common/app_error.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/engine_profile.h"
#include "infrastructure/provider/secret_material.h"
#include "platform/keychain/vault.h"

namespace quorlen::provider {

// The service attribute of every credential item.
inline constexpr std::string_view kKeychainService = "com.halvicor.quorlen";

// A connected provider's profile with its credential.
struct ProviderConnection {
  database::EngineProfile profile;
  SecretMaterial material;
};

// Compact JSON {"credential":…,"secret":…,"sessionToken":…}, absent values null.
std::string write_secret_material(const SecretMaterial& material);
// An object with a text "credential"; "secret" and "sessionToken" absent, null or
// text; unknown keys ignored; a repeated key or trailing text refused.
std::optional<SecretMaterial> read_secret_material(std::string_view text);

Result<void> credential_provider_check(std::string_view provider);
// "provider:{provider}:{uuid}", the UUID in any standard text form.
Result<void> check_credential_reference(std::string_view provider, std::string_view reference);

// Stores the material under a new reference and answers it.
Result<std::string> store_provider_credential(platform::Vault& vault, std::string_view provider,
                                              const SecretMaterial& material);
// The provider's profile (marked connected) and its credential. The store's lock is
// taken for each query only, never across a keychain call.
Result<ProviderConnection> load_provider_credentials(database::Database& database,
                                                     platform::Vault& vault,
                                                     std::string_view provider);
// An item that is already gone counts as deleted.
Result<void> delete_provider_credential(platform::Vault& vault, std::string_view provider,
                                        std::string_view reference);

}  // namespace quorlen::provider

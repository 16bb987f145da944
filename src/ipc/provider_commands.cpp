/*
 * Connects, tests and disconnects speech providers, keeping three places in step: the service
 * itself, the credential vault and the engine_profiles table. A connection is checked, probed,
 * stored in the vault and only then recorded, and the row holds just a reference to the vault
 * item. Testing loads that item and probes again, while disconnecting removes the item before it
 * clears the reference. Each step that fails ends the command with its error, except the clean-up
 * of items that are no longer wanted.
 */
#include "ipc/provider_commands.h"

#include <cstdio>

#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/provider/credentials.h"
#include "infrastructure/provider/provider_http.h"
#include "infrastructure/provider/provider_probe.h"
#include "infrastructure/provider/provider_registry.h"
#include "infrastructure/provider/unicode_text.h"

namespace quorlen::ipc {
namespace {

// The enabled = 1 condition makes the row count tell whether the provider is still connected.
constexpr std::string_view kMarkTestedSql =
    "UPDATE engine_profiles SET last_tested_at = ?1, updated_at = ?1 WHERE id = ?2 AND enabled = 1";
// The row stays, and so do its region, endpoint and routing; only what makes it a live connection
// is cleared.
constexpr std::string_view kDisconnectSql =
    "UPDATE engine_profiles SET enabled = 0, credential_reference = NULL, acknowledged_at = NULL, "
    "updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kDeleteVoiceCacheSql =
    "DELETE FROM provider_voice_cache WHERE provider_id = ?1";

AppError vault_unavailable() {
  return make_error("credential_vault_unavailable", "error.credentialVault", true);
}

// A missing text and one of only white space count the same, so "   " is blank.
bool blank(const std::optional<std::string>& text) {
  return !text || provider::trim_white_space(*text).empty();
}

// The field checks of a connection, in their fixed order.
Result<void> check_connection_fields(const ProviderCredentialRequest& r) {
  // The order decides which field is reported when several are wrong: an amazon request with no
  // secret and a bad region answers "secret".
  if (auto id = provider::validate_provider_id(r.provider); !id) return id;
  if (!r.acknowledged) return fail(validation_error("acknowledged"));
  if (auto c = provider::validate_secret_field(r.credential, "credential"); !c) return c;
  const bool amazon = r.provider == "amazon";
  const bool azure = r.provider == "azure";
  if (amazon) {
    if (!r.secret) return fail(validation_error("secret"));
    if (auto s = provider::validate_secret_field(*r.secret, "secret"); !s) return s;
  }
  // A session token is optional for each provider, but one that is given must be well formed.
  if (r.session_token) {
    if (auto t = provider::validate_secret_field(*r.session_token, "session_token"); !t) return t;
  }
  if (azure || amazon) {
    if (auto region = provider::validate_region(r.region); !region) return fail(region.error());
  }
  // For azure a blank endpoint passes as none given, since the region is required anyway; ibm
  // below must have one.
  if (azure && !blank(r.endpoint)) {
    if (auto e = provider::validate_azure_endpoint(*r.endpoint); !e) return fail(e.error());
  }
  if (r.provider == "ibm") {
    if (!r.endpoint) return fail(validation_error("endpoint"));
    if (auto e = provider::validate_ibm_endpoint(*r.endpoint); !e) return fail(e.error());
  }
  if (auto p = provider::validate_routing_id(r.routing_project, "routing_project"); !p) return p;
  if (auto o = provider::validate_routing_id(r.routing_organization, "routing_organization"); !o) {
    return o;
  }
  // Runs after the format checks, so for azure the organization "a/b" reports
  // "routing_organization", while a well formed project reports "provider_routing".
  if (r.provider != "openai" && (r.routing_project || r.routing_organization)) {
    return fail(validation_error("provider_routing"));
  }
  return {};
}

// Turns an empty text into no value, so it is recorded as absent. Unlike blank, it does not trim.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<database::EngineProfile> connect_provider(application::AppState& state,
                                                 const ProviderCredentialRequest& request) {
  if (auto checked = check_connection_fields(request); !checked) return fail(checked.error());

  // This profile exists only in memory, so the probe can use the typed settings before anything is
  // recorded.
  database::EngineProfile trial;
  trial.id = request.provider;
  trial.engine_id = request.provider;
  // The dereference relies on the provider id having passed the check above.
  trial.label = std::string(*database::provider_label(request.provider));
  trial.region = request.region;
  trial.endpoint = request.endpoint;
  trial.routing_project = request.routing_project;
  trial.routing_organization = request.routing_organization;
  trial.enabled = true;
  trial.acknowledged = true;
  // One object serves both the probe and the vault, so what is stored is exactly what was proved.
  const provider::SecretMaterial material{request.credential, request.secret,
                                          request.session_token};
  if (auto probed = provider::probe_provider(trial, material, state.provider_transport.get());
      !probed) {
    return fail(probed.error());
  }

  // Read before the upsert puts the new reference in its place; afterwards the old item could no
  // longer be found.
  auto old_reference = database::get_credential_reference(state.database_handle, request.provider);
  if (!old_reference) return fail(old_reference.error());
  if (!state.vault) return fail(vault_unavailable());
  // The new item is stored beside the old one, so a failure from here on leaves the earlier
  // connection usable.
  auto reference = provider::store_provider_credential(*state.vault, request.provider, material);
  if (!reference) return fail(reference.error());

  database::ProviderConnection connection{non_empty(request.region), non_empty(request.endpoint),
                                          non_empty(request.routing_project),
                                          non_empty(request.routing_organization), *reference};
  auto profile =
      database::upsert_engine_profile(state.database_handle, request.provider, connection);
  // No row names the new item, so it is taken out again. The result of that is ignored, because
  // the caller needs the database error.
  if (!profile) {
    (void)provider::delete_provider_credential(*state.vault, request.provider, *reference);
    return fail(profile.error());
  }
  // The new connection stands either way. An old item that stays in the
  // keychain, named by nothing, goes to the log; the answer is the success.
  if (*old_reference) {
    auto removed =
        provider::delete_provider_credential(*state.vault, request.provider, **old_reference);
    if (!removed) {
      std::fprintf(stderr,
                   "Quorlen: connected %s, but its earlier keychain item could not be "
                   "removed (%s)\n",
                   request.provider.c_str(), removed.error().code.c_str());
      std::fflush(stderr);
    }
  }
  return profile;
}

Result<database::EngineProfile> test_provider(application::AppState& state,
                                              const ProviderRequest& request) {
  if (!state.vault) return fail(vault_unavailable());
  auto connection =
      provider::load_provider_credentials(state.database_handle, *state.vault, request.provider);
  if (!connection) return fail(connection.error());
  // Settings that cannot be resolved end the test before a request is sent.
  if (auto settled = provider::resolve_provider_settings(connection->profile); !settled) {
    return fail(settled.error());
  }
  if (auto probed = provider::probe_provider(connection->profile, connection->material,
                                             state.provider_transport.get());
      !probed) {
    return fail(probed.error());
  }
  {
    // The lock is taken only after the probe, so this function does not hold it while waiting for
    // the network.
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    auto changed = (*guard)->execute(kMarkTestedSql, state.clock(), request.provider);
    if (!changed) return fail(changed.error());
    // The provider was disconnected while the probe ran.
    if (*changed != 1) return fail(validation_error("provider"));
  }
  return database::get_engine_profile(state.database_handle, request.provider);
}

Result<void> disconnect_provider(application::AppState& state, const ProviderRequest& request) {
  auto reference = database::get_credential_reference(state.database_handle, request.provider);
  if (!reference) return fail(reference.error());
  // With no reference there is no item to delete, and the vault is not needed at all.
  if (*reference) {
    if (!state.vault) return fail(vault_unavailable());
    // The item goes first: if the vault refuses, the row still names it and the command can be
    // repeated.
    if (auto deleted =
            provider::delete_provider_credential(*state.vault, request.provider, **reference);
        !deleted) {
      return deleted;
    }
  }
  {
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    // The number of changed rows is not checked, which is why an unknown provider succeeds.
    if (auto updated = (*guard)->execute(kDisconnectSql, state.clock(), request.provider);
        !updated) {
      return fail(updated.error());
    }
  }
  // The profile is already disconnected here. If this step fails, a repeated call finds no
  // reference, skips the vault and tries the cache again.
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  if (auto cleared = (*guard)->execute(kDeleteVoiceCacheSql, request.provider); !cleared) {
    return fail(cleared.error());
  }
  return {};
}

}  // namespace quorlen::ipc

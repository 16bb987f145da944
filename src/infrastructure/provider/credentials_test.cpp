/*
 * Exercises reference checking, the JSON form of the secrets, and the store, load and delete
 * cycle. The first two tests are pure text checks; the rest share a fixture that pairs a real
 * database file in a temporary directory with an in-memory vault. That vault lets a test remove or
 * replace items behind the code's back and switch on failures for open, set and remove, so the
 * error codes can be reached one by one.
 */
#include "infrastructure/provider/credentials.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "infrastructure/database/engine_profile_store.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::provider {
namespace {

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Names the input that was refused, which separates a bad provider from a bad reference.
std::string field_of(const AppError& e) { return e.safe_details->at("field"); }

TEST(Credentials, ReferenceForms) {
  struct Case {
    std::string provider, reference;
    bool ok;
  };
  std::string upper = kUuid;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last three rows are near misses. Cutting to 35 characters leaves a length no form has,
  // appending ":x" gives 38, the braced length but without braces, and "Azure" fails because the
  // prefix comparison is case-sensitive.
  const Case cases[] = {
      {"azure", "provider:azure:" + kUuid, true},
      {"amazon", "provider:azure:" + kUuid, false},
      {"azure", "provider:azure:" + upper, true},
      {"azure", "provider:azure:0f8fad5bd9cb469fa16570867728950e", true},
      {"azure", "provider:azure:{" + kUuid + "}", true},
      {"azure", "provider:azure:urn:uuid:" + kUuid, true},
      {"azure", "provider:azure:" + kUuid.substr(0, 35), false},
      {"azure", "provider:azure:" + kUuid + ":x", false},
      {"azure", "provider:Azure:" + kUuid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto r = check_credential_reference(c.provider, c.reference);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(field_of(r.error()), "credential_reference");
    }
  }
  // The reference is well formed for this provider, so the error must come from the provider
  // check, which runs first.
  auto bad_provider = check_credential_reference("polly", "provider:polly:" + kUuid);
  ASSERT_FALSE(bad_provider);
  EXPECT_EQ(field_of(bad_provider.error()), "provider");
}

TEST(Credentials, SecretMaterialText) {
  EXPECT_EQ(write_secret_material({"k", std::nullopt, std::string("t")}),
            R"({"credential":"k","secret":null,"sessionToken":"t"})");
  // Surrounding spaces, reordered keys, an unknown key and explicit nulls are all accepted.
  auto read =
      read_secret_material(R"( {"sessionToken":null,"x":1,"credential":"k","secret":null} )");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->credential, "k");
  EXPECT_FALSE(read->secret || read->session_token);
  // In order: missing credential, wrong type, trailing text, repeated key, and an array in place
  // of an object.
  for (const char* bad : {R"({"secret":"s"})", R"({"credential":5})", R"({"credential":"k"} x)",
                          R"({"credential":"k","credential":"j"})", R"(["k",null,null])"}) {
    EXPECT_FALSE(read_secret_material(bad)) << bad;
  }
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::open_database(dir_ / "quorlen.sqlite3");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may dereference
    // database_ unchecked.
    ASSERT_TRUE(db);
    database_.emplace(std::move(*db));
  }

  // Stores a credential and records it as the provider's connection.
  std::string connect(const std::string& provider, const SecretMaterial& material) {
    auto reference = store_provider_credential(vault_, provider, material);
    // EXPECT rather than ASSERT, because the ASSERT macros return void and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(reference);
    // The database namespace must be spelled out, as the unqualified name would find this
    // namespace's own ProviderConnection.
    database::ProviderConnection connection;
    connection.region = "westus";
    connection.credential_reference = *reference;
    EXPECT_TRUE(database::upsert_engine_profile(*database_, provider, connection));
    return *reference;
  }

  // Members are destroyed in reverse order, so the database goes before the directory holding its
  // file.
  testing::TempDir dir_;
  std::optional<database::Database> database_;
  platform::MemoryVault vault_;
};

TEST_F(CredentialStoreTest, StoresAndLoadsEveryProvider) {
  for (const auto& p : database::kProviders) {
    SCOPED_TRACE(p.id);
    std::string provider(p.id);
    std::string reference = connect(provider, {"key-" + provider, std::string("s"), std::nullopt});
    EXPECT_TRUE(reference.starts_with("provider:" + provider + ":"));
    auto loaded = load_provider_credentials(*database_, vault_, provider);
    ASSERT_TRUE(loaded) << loaded.error().code;
    EXPECT_EQ(loaded->material.credential, "key-" + provider);
    EXPECT_EQ(loaded->material.secret, "s");
    EXPECT_TRUE(loaded->profile.enabled);
  }
  // Storing identical material twice must give two references, and the first item must survive the
  // second store.
  auto a = store_provider_credential(vault_, "google", {"k", std::nullopt, std::nullopt});
  auto b = store_provider_credential(vault_, "google", {"k", std::nullopt, std::nullopt});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(vault_.peek(std::string(kKeychainService), *a));
}

// Walks through the load steps by changing only the vault after connecting; the database row for
// "azure" stays the same throughout.
TEST_F(CredentialStoreTest, LoadFailures) {
  auto never = load_provider_credentials(*database_, vault_, "openai");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, "provider_not_connected");

  std::string reference = connect("azure", {"k", std::nullopt, std::nullopt});
  // The database still holds the reference, so the load gets as far as reading the password and
  // fails there.
  vault_.erase(std::string(kKeychainService), reference);
  auto gone = load_provider_credentials(*database_, vault_, "azure");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "credential_unavailable");
  EXPECT_TRUE(gone.error().retryable);

  // Valid JSON with a number where text is required, so the read succeeds and the decoder refuses
  // it.
  vault_.put(std::string(kKeychainService), reference, "{\"credential\":7}");
  auto damaged = load_provider_credentials(*database_, vault_, "azure");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, "credential_decode_failed");
  EXPECT_FALSE(damaged.error().retryable);
  EXPECT_EQ(damaged.error().message_key, "error.credentialVault");

  // Opening comes before reading, so the damaged item is no longer what decides the error.
  vault_.faults().open = true;
  auto closed = load_provider_credentials(*database_, vault_, "azure");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "credential_vault_unavailable");
  auto store = store_provider_credential(vault_, "azure", {"k", std::nullopt, std::nullopt});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, "credential_vault_unavailable");
  // The open fault has to be cleared first, or the store would stop there and not reach the set
  // fault.
  vault_.faults() = {};
  vault_.faults().set = true;
  store = store_provider_credential(vault_, "azure", {"k", std::nullopt, std::nullopt});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, "credential_store_failed");
}

TEST_F(CredentialStoreTest, Delete) {
  std::string reference = connect("ibm", {"k", std::nullopt, std::nullopt});
  EXPECT_TRUE(delete_provider_credential(vault_, "ibm", reference));
  EXPECT_FALSE(vault_.peek(std::string(kKeychainService), reference));
  EXPECT_TRUE(delete_provider_credential(vault_, "ibm", reference));  // already gone
  vault_.faults().remove = true;
  // With the remove fault on, a malformed reference still yields the validation error, which shows
  // that the check precedes the vault call.
  auto bad = delete_provider_credential(vault_, "ibm", "provider:ibm:nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(field_of(bad.error()), "credential_reference");
  // The item is already gone, yet the failure is reported: a missing item is forgiven, a failed
  // removal is not.
  auto failed = delete_provider_credential(vault_, "ibm", reference);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "credential_delete_failed");
}

}  // namespace
}  // namespace quorlen::provider

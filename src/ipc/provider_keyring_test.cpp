// Runs under scripts/with-test-keyring: the provider commands against a real
// Secret Service, counted from outside with secret-tool.
#include <gtest/gtest.h>

#include <sstream>

#include "infrastructure/provider/credentials.h"
#include "infrastructure/provider/testing/fake_provider.h"
#include "ipc/provider_commands.h"
#include "ipc/testing/state_fixture.h"
#include "platform/keychain/vault.h"
#include "platform/process.h"

namespace quorlen::ipc {
namespace {

using provider::testing::FakeAnswer;
using provider::testing::FakeProvider;

// The accounts of every item the keyring holds for the program.
std::vector<std::string> keyring_accounts() {
  // secret-tool prints the attributes on standard error.
  auto run = platform::run_process(
      {"/bin/sh", "-c", "secret-tool search --all service com.halvicor.quorlen 2>&1"});
  std::vector<std::string> accounts;
  std::istringstream lines(run.standard_output);
  const std::string prefix = "attribute.account = ";
  for (std::string line; std::getline(lines, line);) {
    // A line "attribute.account = provider:google:x" yields "provider:google:x". Lines without the
    // prefix are skipped, so output that names no account gives an empty list.
    if (line.starts_with(prefix)) accounts.push_back(line.substr(prefix.size()));
  }
  return accounts;
}

// Pairs a real Secret Service vault with a scripted provider transport: the answers to the
// commands are chosen by the test, while the stored items are real.
class ProviderKeyringTest : public testing::StateTest {
 protected:
  ProviderKeyringTest() {
    state().vault = platform::make_secret_service_vault();
    state().provider_transport = fake_.shared_transport();
  }
  FakeProvider fake_;
};

TEST_F(ProviderKeyringTest, ConnectionsKeepOneItemInTheSecretService) {
  ProviderCredentialRequest request;
  request.provider = "google";
  request.credential = "key-1";
  request.acknowledged = true;
  fake_.push(FakeAnswer::json("{}"));
  ASSERT_TRUE(connect_provider(state(), request).has_value());
  auto accounts = keyring_accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_TRUE(accounts[0].starts_with("provider:google:"));
  // A cached voice list planted as a witness: the refused reconnection below must leave this row
  // in place.
  exec(
      "INSERT INTO provider_voice_cache(provider_id, voices_json, expires_at, updated_at) "
      "VALUES ('google', '[]', 9000000000000, 1)");

  // A refused reconnection changes nothing.
  fake_.push(FakeAnswer::status_only(401));
  request.credential = "key-2";
  auto denied = connect_provider(state(), request);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, "provider_authentication_failed");
  // An equal list shows that "key-2" neither added a second item nor replaced the first.
  EXPECT_EQ(keyring_accounts(), accounts);
  EXPECT_EQ(text("SELECT credential_reference FROM engine_profiles WHERE id = 'google'"),
            accounts[0]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_voice_cache WHERE provider_id = 'google'"), 1);

  // A reconnection replaces the item; the stored key is the new one.
  fake_.push(FakeAnswer::json("{}"));
  ASSERT_TRUE(connect_provider(state(), request).has_value());
  auto replaced = keyring_accounts();
  ASSERT_EQ(replaced.size(), 1u);
  // The new item has its own account name. Together with the size of 1, this shows that the old
  // item was removed and not overwritten.
  EXPECT_NE(replaced[0], accounts[0]);
  // Loading through the database and the vault together shows that the stored reference leads to
  // the new item.
  auto loaded =
      provider::load_provider_credentials(state().database_handle, *state().vault, "google");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->material.credential, "key-2");

  ASSERT_TRUE(disconnect_provider(state(), ProviderRequest{"google"}).has_value());
  // Disconnecting must also empty the keyring itself, which is why it is counted from outside
  // again.
  EXPECT_TRUE(keyring_accounts().empty());
}

}  // namespace
}  // namespace quorlen::ipc

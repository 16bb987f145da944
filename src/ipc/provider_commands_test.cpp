/*
 * Drives the provider commands with a scripted service, an in-memory vault and a fixed clock, then
 * compares the answer with what is left in each. Answers are queued on the fake before the command
 * that uses them, and the requests it saw are read afterwards. Most tests ask the same question
 * from different sides: after a failure at a given step, do the profile row, the vault item and
 * the voice cache still agree with each other?
 */
#include "ipc/provider_commands.h"

#include <gtest/gtest.h>

#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/provider/credentials.h"
#include "infrastructure/provider/testing/fake_provider.h"
#include "ipc/testing/state_fixture.h"
#include "platform/keychain/memory_vault.h"
#include "platform/net/testing/fake_proxy.h"

namespace quorlen::ipc {
namespace {

using provider::testing::FakeAnswer;
using provider::testing::FakeProvider;

// The smallest azure request that passes the field checks. Tests pass another key to tell a second
// connection from the first.
ProviderCredentialRequest azure_request(std::string key = "key-1") {
  ProviderCredentialRequest r;
  r.provider = "azure";
  r.credential = std::move(key);
  r.region = "eastus";
  r.acknowledged = true;
  return r;
}

class ProviderCommandsTest : public testing::StateTest {
 protected:
  // The command under test and the test share the same vault and fake, so faults set here take
  // effect there and stored items can be looked at.
  ProviderCommandsTest() {
    state().vault = vault_;
    state().provider_transport = fake_.shared_transport();
    // A fixed time, found again in the expected last_tested_at and updated_at values.
    state().clock = [] { return std::int64_t{1'700'000'000'000}; };
  }

  // Reads the column with plain SQL, so the test sees what is stored and not what a command
  // answered.
  std::optional<std::string> reference(const std::string& provider) {
    return text("SELECT credential_reference FROM engine_profiles WHERE id = '" + provider + "'");
  }
  // The expiry of 9000000000000 lies well after the fixed clock's 1700000000000, so the row is not
  // stale by that clock and its absence means that a command deleted it.
  void cache_voices(const std::string& provider) {
    exec(
        "INSERT INTO provider_voice_cache(provider_id, voices_json, expires_at, updated_at) "
        "VALUES ('" +
        provider + "', '[]', 9000000000000, 1)");
  }
  std::int64_t cached(const std::string& provider) {
    return count("SELECT COUNT(*) FROM provider_voice_cache WHERE provider_id = '" + provider +
                 "'");
  }

  // A connection of provider with what it needs besides its key.
  static ProviderCredentialRequest request_for(std::string_view provider) {
    // Starts from the azure request and adapts it: amazon gets its own region and a secret, the
    // others lose the region, and ibm also gets an endpoint. Each result passes the field checks,
    // so tests using it reach the network step.
    ProviderCredentialRequest request = azure_request();
    request.provider = std::string(provider);
    if (provider == "amazon") {
      request.region = "us-east-1";
      request.secret = "secret-1";
    } else if (provider != "azure") {
      request.region.reset();
    }
    if (provider == "ibm") {
      request.endpoint = "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc";
    }
    return request;
  }

  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  FakeProvider fake_;
};

// Each case makes one change set to a valid azure request and expects the exact error for one
// field.
TEST_F(ProviderCommandsTest, FieldChecksComeFirstAndSendNothing) {
  struct Case {
    std::string name;
    std::function<void(ProviderCredentialRequest&)> change;
    std::string field;
  };
  const Case cases[] = {
      {"capital provider", [](auto& r) { r.provider = "Azure"; }, "provider"},
      {"not acknowledged", [](auto& r) { r.acknowledged = false; }, "acknowledged"},
      {"blank credential", [](auto& r) { r.credential = "   "; }, "credential"},
      {"amazon without secret",
       [](auto& r) {
         // The region is bad as well, so the answer "secret" shows that the secret is checked
         // first.
         r.provider = "amazon";
         r.region = "Bad";
       },
       "secret"},
      {"amazon bad region",
       [](auto& r) {
         // With a secret present the check goes on to the region, which is refused for its
         // capitals.
         r.provider = "amazon";
         r.secret = "s";
         r.region = "US-EAST-1";
       },
       "region"},
      {"control in token", [](auto& r) { r.session_token = "a\nb"; }, "session_token"},
      {"azure without region", [](auto& r) { r.region.reset(); }, "region"},
      {"azure http endpoint",
       [](auto& r) { r.endpoint = "http://res.cognitiveservices.azure.com/"; }, "endpoint"},
      {"ibm without endpoint",
       [](auto& r) {
         // The region is removed too, which shows that ibm is not asked for one.
         r.provider = "ibm";
         r.region.reset();
       },
       "endpoint"},
      {"bad routing id", [](auto& r) { r.routing_organization = "a/b"; }, "routing_organization"},
      {"routing for azure", [](auto& r) { r.routing_project = "proj_1"; }, "provider_routing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderCredentialRequest request = azure_request();
    c.change(request);
    auto connected = connect_provider(state(), request);
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), validation_error(c.field));
  }
  // Checked once after all cases: a single request, vault item or row from any of them would show
  // here.
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(vault_->size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles"), 0);
}

TEST_F(ProviderCommandsTest, ConnectStoresWhatWasTypedAfterTheProbe) {
  // An empty array is a valid voice list for azure, so this answer lets the connection succeed.
  fake_.push(FakeAnswer::json("[]"));
  ProviderCredentialRequest request = azure_request();
  // The probe below goes to this host with its own path, not "/some/path", while the row and the
  // answer keep the endpoint as typed.
  request.endpoint = "https://res.cognitiveservices.azure.com/some/path";
  // Azure does not need a secret, but one that is given is still stored with the credential.
  request.secret = "kept as given";
  auto profile = connect_provider(state(), request);
  ASSERT_TRUE(profile.has_value()) << profile.error().code;
  EXPECT_TRUE(profile->enabled);
  EXPECT_TRUE(profile->acknowledged);
  EXPECT_EQ(profile->endpoint, request.endpoint);
  EXPECT_EQ(text("SELECT endpoint FROM engine_profiles WHERE id = 'azure'"), request.endpoint);

  auto probe = fake_.requests();
  // One connection costs one request.
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].method, "GET");
  EXPECT_EQ(probe[0].header("Host"), "res.cognitiveservices.azure.com");
  EXPECT_EQ(probe[0].target, "/tts/cognitiveservices/voices/list");
  EXPECT_EQ(probe[0].header("Ocp-Apim-Subscription-Key"), "key-1");

  auto ref = reference("azure");
  ASSERT_TRUE(ref.has_value());
  // The item holds all three credential parts as JSON, and the session token that was not given is
  // written as null.
  EXPECT_EQ(vault_->peek(std::string(provider::kKeychainService), *ref),
            R"({"credential":"key-1","secret":"kept as given","sessionToken":null})");
}

TEST_F(ProviderCommandsTest, OpenAiRoutingAndEmptyOptionalTexts) {
  fake_.push(FakeAnswer::json(R"({"object":"list","data":[{"id":"gpt-4o-mini-tts"}]})"));
  ProviderCredentialRequest request;
  request.provider = "openai";
  request.credential = "sk-1";
  request.routing_project = "proj_1";
  // An empty region is accepted for openai and must end up as NULL in the row, not as an empty
  // text.
  request.region = "";
  request.acknowledged = true;
  auto profile = connect_provider(state(), request);
  ASSERT_TRUE(profile.has_value()) << profile.error().code;
  auto probe = fake_.requests();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].target, "/v1/models");
  EXPECT_EQ(probe[0].header("Authorization"), "Bearer sk-1");
  // The routing project is sent as a header in the probe, so it is proved together with the key.
  EXPECT_EQ(probe[0].header("OpenAI-Project"), "proj_1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles WHERE id = 'openai' AND region IS NULL "
                  "AND routing_project = 'proj_1'"),
            1);
}

TEST_F(ProviderCommandsTest, FailedProbeKeepsProfileItemAndCache) {
  // A first good connection gives the failed one something to damage.
  fake_.push(FakeAnswer::json("[]"));
  ASSERT_TRUE(connect_provider(state(), azure_request()).has_value());
  const auto before = reference("azure");
  cache_voices("azure");

  // The service refuses the second key.
  fake_.push(FakeAnswer::status_only(401));
  auto denied = connect_provider(state(), azure_request("key-2"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(),
            make_error("provider_authentication_failed", "error.providerAuthentication", false));
  // The old reference, the single vault item and the cached voices are all still there, because
  // the command returns at the probe, before it touches any of them.
  EXPECT_EQ(reference("azure"), before);
  EXPECT_EQ(vault_->size(), 1u);
  EXPECT_EQ(cached("azure"), 1);
}

TEST_F(ProviderCommandsTest, AProbeAnsweredWithSomethingElseThanItsListStoresNothing) {
  // A sign-in page of the kind a network may send in place of the service's answer.
  const std::string portal = "<html><body>Sign in to the network</body></html>";
  struct Case {
    const char* provider;
    FakeAnswer answer;
  };
  // Azure's list is a bare array, so an error object is refused for it, while "[]" connects it in
  // other tests. For google and ibm it is the other way round: their list is an object, so an
  // array is refused.
  const Case cases[] = {
      {"azure", FakeAnswer::audio(portal, "text/html")},
      {"azure", FakeAnswer::json(R"({"error":{"code":"401","message":"Access denied"}})")},
      {"google", FakeAnswer::json(R"({"error":{"code":403,"message":"API key not valid"}})")},
      {"ibm", FakeAnswer::json(R"({"code":401,"error":"Unauthorized"})")},
      {"amazon", FakeAnswer::json(R"({"__type":"com.amazon.coral#UnrecognizedClientException"})")},
      {"openai", FakeAnswer::json(R"({"error":{"message":"Incorrect API key"}})")},
      {"openai", FakeAnswer::audio(portal, "text/html")},
      // A list answer is an object, never an empty array.
      {"google", FakeAnswer::json("[]")},
      {"ibm", FakeAnswer::json("[[]]")},
  };
  for (const Case& c : cases) {
    // Providers repeat in the table, so the body is added to tell their cases apart.
    SCOPED_TRACE(std::string(c.provider) + " " + c.answer.body);
    fake_.push(c.answer);
    auto connected = connect_provider(state(), request_for(c.provider));
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(),
              make_error("provider_response_invalid", "error.providerResponseInvalid", true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1"), 0);
    EXPECT_EQ(vault_->size(), 0u);
  }
  // Each case was probed exactly once, so no invalid answer led to a second try.
  EXPECT_EQ(fake_.request_count(), std::size(cases));
}

TEST_F(ProviderCommandsTest, ACaptivePortalsRedirectIsSaidAsTheNetworkAnswering) {
  // The same redirect is tried on each provider, since each has its own probe but the error must
  // be the same.
  for (const char* provider : {"azure", "amazon", "openai", "google", "ibm"}) {
    SCOPED_TRACE(provider);
    // The error expected below differs from the one for an invalid answer, so the user can be told
    // that the network replied and not the service.
    fake_.push(FakeAnswer::captive_portal());
    auto connected = connect_provider(state(), request_for(provider));
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), make_error("network_redirected", "error.networkRedirected", true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1"), 0);
    EXPECT_EQ(vault_->size(), 0u);
  }
  // Never followed: one request a service.
  EXPECT_EQ(fake_.request_count(), 5u);
}

TEST_F(ProviderCommandsTest, AProxysSignInToTheTunnelIsSaidAsSuch) {
  platform::testing::FakeSignInProxy proxy;
  // The fake's transport is copied and only the proxy is set, then the copy replaces the one in
  // the state. The fake itself is unchanged and can still count requests.
  provider::ProviderTransport transport = fake_.transport();
  transport.seam.proxy = proxy.address();
  state().provider_transport = std::make_shared<const provider::ProviderTransport>(transport);
  for (const char* provider : {"azure", "amazon", "openai", "google", "ibm"}) {
    SCOPED_TRACE(provider);
    // No answer is queued, because the proxy must stop the request before the fake sees it.
    auto connected = connect_provider(state(), request_for(provider));
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(),
              make_error("network_sign_in_required", "error.networkSignIn", true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1"), 0);
    EXPECT_EQ(vault_->size(), 0u);
  }
  // Each asked the proxy for a tunnel, and none reached the service.
  const std::vector<std::string> lines = proxy.request_lines();
  // One line for each of the five providers, so a refused tunnel is not asked for again.
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("CONNECT ")) << line;
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ProviderCommandsTest, ReconnectReplacesTheItemAndEmptiesTheCache) {
  // Two answers, one for the probe of each connection.
  fake_.push(FakeAnswer::json("[]"));
  fake_.push(FakeAnswer::json("[]"));
  ASSERT_TRUE(connect_provider(state(), azure_request()).has_value());
  const auto first = reference("azure");
  // The voices are cached between the two connections, so the reconnect is what has to remove
  // them.
  cache_voices("azure");
  ASSERT_TRUE(connect_provider(state(), azure_request("key-2")).has_value());
  const auto second = reference("azure");
  ASSERT_TRUE(first && second);
  // Each connection gets a reference of its own, which lets the new item exist beside the old one
  // until the row has changed.
  EXPECT_NE(*first, *second);
  // One item in the vault, and not the first one, means that the old item was removed and the new
  // one kept.
  EXPECT_EQ(vault_->size(), 1u);
  EXPECT_FALSE(vault_->peek(std::string(provider::kKeychainService), *first).has_value());
  // The reconnect changed the existing row and did not add another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles WHERE id = 'azure'"), 1);
  EXPECT_EQ(cached("azure"), 0);
}

TEST_F(ProviderCommandsTest, AnOldItemThatCannotBeRemovedIsLoggedNotAFailure) {
  // A responder answers each request the same way, so nothing has to be queued for the two
  // connections.
  fake_.set_responder([](const auto&) { return FakeAnswer::json("[]"); });
  ASSERT_TRUE(connect_provider(state(), azure_request()).has_value());
  const auto first = reference("azure");
  ASSERT_TRUE(first.has_value());
  // Set only after the first connection, so that storing works and just the removal of the old
  // item fails.
  vault_->faults().remove = true;
  ::testing::internal::CaptureStderr();
  auto reconnected = connect_provider(state(), azure_request("key-2"));
  // The captured text must be fetched before the assertions, as one that fails leaves the test at
  // once.
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The new connection is stored, so the answer is the success with its profile.
  ASSERT_TRUE(reconnected.has_value()) << reconnected.error().code;
  EXPECT_EQ(reconnected->id, "azure");
  EXPECT_TRUE(reconnected->enabled);
  const auto second = reference("azure");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  // Both items are in the vault now, but the row names only the second.
  EXPECT_TRUE(vault_->peek(std::string(provider::kKeychainService), *second).has_value());
  // The old item stays, and the log says so without naming any secret.
  EXPECT_TRUE(vault_->peek(std::string(provider::kKeychainService), *first).has_value());
  // The log must name the provider and the error code, and must hold neither the new key nor the
  // old reference.
  EXPECT_NE(log.find("azure"), std::string::npos) << log;
  EXPECT_NE(log.find("credential_delete_failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("key-2"), std::string::npos) << log;
  EXPECT_EQ(log.find(*first), std::string::npos) << log;
}

TEST_F(ProviderCommandsTest, KeychainAndStoreFaultsLeaveNoStrayState) {
  fake_.set_responder([](const auto&) { return FakeAnswer::json("[]"); });
  // The probe succeeds and the vault then refuses to store, so the command ends before it reaches
  // the database.
  vault_->faults().set = true;
  auto refused = connect_provider(state(), azure_request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), make_error("credential_store_failed", "error.credentialVault", true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles"), 0);
  // Cleared so that the next connection gets past the vault and fails at the table.
  vault_->faults().set = false;

  // The profile update fails after the item was stored: the item goes again.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON engine_profiles "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger aborts the insert of the profile row after the vault has taken the item.
  auto failed = connect_provider(state(), azure_request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "database_operation_failed");
  // Zero items shows that the command deleted the one it had just stored, as no row would ever
  // name it.
  EXPECT_EQ(vault_->size(), 0u);
}

TEST_F(ProviderCommandsTest, TestProviderStampsTheTestTime) {
  ProviderRequest azure{"azure"};
  // A provider that was never connected is refused before any request is sent.
  auto never = test_provider(state(), azure);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().code, "provider_not_connected");
  EXPECT_EQ(fake_.request_count(), 0u);

  fake_.push(FakeAnswer::json("[]"));
  ASSERT_TRUE(connect_provider(state(), azure_request()).has_value());
  // The value 5 is easy to recognise and cannot come from the fixed clock, so it shows whether a
  // test wrote the column.
  exec("UPDATE engine_profiles SET last_tested_at = 5 WHERE id = 'azure'");
  fake_.push(FakeAnswer::status_only(503));
  auto down = test_provider(state(), azure);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code, "provider_service_unavailable");
  // A failed probe leaves the time of the last good test in place.
  EXPECT_EQ(count("SELECT last_tested_at FROM engine_profiles WHERE id = 'azure'"), 5);

  fake_.push(FakeAnswer::json("[]"));
  auto tested = test_provider(state(), azure);
  ASSERT_TRUE(tested.has_value()) << tested.error().code;
  // The answer is read from the database after the update, so it already carries the new stamp.
  EXPECT_EQ(tested->last_tested_at, 1'700'000'000'000);
  // Three requests: the connection, the failed test and the good one. The first call, made before
  // connecting, sent none.
  EXPECT_EQ(fake_.request_count(), 3u);
}

TEST_F(ProviderCommandsTest, DisconnectForgetsTheConnection) {
  fake_.push(FakeAnswer::json("[]"));
  ASSERT_TRUE(connect_provider(state(), azure_request()).has_value());
  cache_voices("azure");
  ProviderRequest azure{"azure"};

  // The vault refuses to delete the item, which must stop the disconnect before it changes the
  // row.
  vault_->faults().remove = true;
  auto refused = disconnect_provider(state(), azure);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), make_error("credential_delete_failed", "error.credentialVault", true));
  // The row still names the item, so the second attempt below can find and delete it.
  EXPECT_TRUE(reference("azure").has_value());
  vault_->faults().remove = false;

  ASSERT_TRUE(disconnect_provider(state(), azure).has_value());
  EXPECT_EQ(vault_->size(), 0u);
  // The row is kept with its region "eastus", while the enabled flag, the reference and the
  // acknowledgement are cleared and updated_at is the fixed clock's time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles WHERE id = 'azure' AND enabled = 0 AND "
                  "credential_reference IS NULL AND acknowledged_at IS NULL AND region = 'eastus' "
                  "AND updated_at = 1700000000000"),
            1);
  EXPECT_EQ(cached("azure"), 0);
  // The reference is already NULL, so a second disconnect has no item to delete and succeeds.
  EXPECT_TRUE(disconnect_provider(state(), azure).has_value());
  // No row matches this id, and an update of zero rows is no error here.
  EXPECT_TRUE(disconnect_provider(state(), ProviderRequest{"nobody"}).has_value());
  auto after = test_provider(state(), azure);
  ASSERT_FALSE(after.has_value());
  // The kept row does not count as a connection: testing it fails just as it does for a provider
  // that was never connected.
  EXPECT_EQ(after.error().code, "provider_not_connected");
}

}  // namespace
}  // namespace quorlen::ipc

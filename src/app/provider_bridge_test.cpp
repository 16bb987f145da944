// The provider commands through the real command table.
#include <gtest/gtest.h>

#include "app/testing/manual_app_handle.h"
#include "ipc/testing/state_fixture.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::app {
namespace {

using testing::ManualAppHandle;

// Runs provider commands against a vault held in memory and hands back the raw answer, so tests
// can compare exact text, including key order.
class ProviderBridgeTest : public ipc::testing::StateTest {
 protected:
  ProviderBridgeTest() : app_(std::make_shared<ManualAppHandle>(shared_state())) {
    // app_ already shares this state, so commands run later see the replaced vault. It must be in
    // place before the first call.
    state().vault = std::make_shared<platform::MemoryVault>();
  }

  // Dispatches the call, runs what it queued and answers its one answer.
  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    auto invocation = testing::invoke(app_, name, args);
    EXPECT_TRUE(invocation.known);
    app_->run_queued();
    EXPECT_EQ(invocation.log->size(), 1u);
    // The size expectation does not end the function, so this guards the read of answers[0].
    if (invocation.log->size() != 1) return {false, ""};
    return invocation.log->answers[0];
  }

  std::shared_ptr<ManualAppHandle> app_;
};

TEST_F(ProviderBridgeTest, ConnectAnswersTheFieldThatFailed) {
  auto answer = call("connect_provider",
                     R"({"request":{"provider":"azure","credential":"k","region":"eastus",)"
                     R"("acknowledged":false}})");
  EXPECT_FALSE(answer.first);
  EXPECT_EQ(answer.second,
            R"({"code":"validation_failed","messageKey":"error.validation","remediation":null,)"
            R"("retryable":false,"safeDetails":{"field":"acknowledged"}})");
  // Now acknowledged, the same request is refused for its routing project instead, which azure
  // does not take.
  answer = call("connect_provider",
                R"({"request":{"provider":"azure","credential":"k","region":"eastus",)"
                R"("routingProject":"p","acknowledged":true}})");
  EXPECT_NE(answer.second.find(R"("field":"provider_routing")"), std::string::npos)
      << answer.second;
}

TEST_F(ProviderBridgeTest, TestingAProviderThatWasNeverConnected) {
  auto answer = call("test_provider", R"({"request":{"provider":"ibm"}})");
  EXPECT_FALSE(answer.first);
  // Nothing connected ibm in this test, so the answer has its own code and no safeDetails, unlike
  // a validation error that names a field.
  EXPECT_EQ(answer.second,
            R"({"code":"provider_not_connected","messageKey":"error.providerNotConnected",)"
            R"("remediation":null,"retryable":false,"safeDetails":null})");
}

TEST_F(ProviderBridgeTest, DisconnectAnswersNull) {
  // Disconnecting a provider that was never connected still succeeds, so callers need not check
  // first. The second value is the JSON text null, not an empty string.
  EXPECT_EQ(call("disconnect_provider", R"({"request":{"provider":"openai"}})"),
            (std::pair<bool, std::string>{true, "null"}));
  // A request without its provider fails while the arguments are read. The command itself is still
  // known, as call() expects, and the message names both the argument and the command.
  auto unreadable = call("disconnect_provider", R"({"request":{}})");
  EXPECT_FALSE(unreadable.first);
  EXPECT_NE(unreadable.second.find("invalid args `request` for command `disconnect_provider`"),
            std::string::npos)
      << unreadable.second;
}

}  // namespace
}  // namespace quorlen::app

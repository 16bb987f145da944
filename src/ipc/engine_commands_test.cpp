#include "ipc/engine_commands.h"

#include <gtest/gtest.h>

#include "infrastructure/provider/credentials.h"
#include "ipc/testing/state_fixture.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::ipc {
namespace {

using testing::field_of;

class EngineCommandsTest : public testing::StateTest {
 protected:
  EngineCommandsTest() { state().vault = vault_; }

  std::string connect(const std::string& provider, bool acknowledged) {
    auto reference =
        provider::store_provider_credential(*vault_, provider, {"key-" + provider, {}, {}});
    EXPECT_TRUE(reference.has_value());
    exec(
        "INSERT INTO engine_profiles(id, engine_id, label, credential_reference, enabled, "
        "acknowledged_at, created_at, updated_at) VALUES ('" +
        provider + "', '" + provider + "', 'Mine', '" + *reference + "', 1, " +
        (acknowledged ? "1" : "NULL") + ", 1, 1)");
    return *reference;
  }
  std::string engines() {
    auto listed = list_tts_engines(state());
    EXPECT_TRUE(listed.has_value());
    return listed ? serialize_tts_engine_list(*listed) : "";
  }

  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
};

TEST_F(EngineCommandsTest, FreshStoreListsSixEnginesNoneConnectedButTheSystemVoice) {
  EXPECT_EQ(
      engines(),
      R"([{"id":"macos-native-tts","label":"macos-native-tts","location":"local","connected":true,"provider":null,"acknowledged":true},)"
      R"({"id":"azure","label":"Azure AI Speech","location":"cloud","connected":false,"provider":"azure","acknowledged":false},)"
      R"({"id":"amazon","label":"Amazon Polly","location":"cloud","connected":false,"provider":"amazon","acknowledged":false},)"
      R"({"id":"google","label":"Google Cloud Text-to-Speech","location":"cloud","connected":false,"provider":"google","acknowledged":false},)"
      R"({"id":"ibm","label":"IBM Watson Text to Speech","location":"cloud","connected":false,"provider":"ibm","acknowledged":false},)"
      R"({"id":"openai","label":"OpenAI Text to Speech","location":"cloud","connected":false,"provider":"openai","acknowledged":false}])");
}

TEST_F(EngineCommandsTest, CredentialGoneOutsideTheProgramShowsDisconnectedStoreUnchanged) {
  const std::string gone = connect("google", true);
  connect("ibm", false);
  vault_->erase(std::string(provider::kKeychainService), gone);
  const std::string listed = engines();
  EXPECT_NE(
      listed.find(
          R"({"id":"google","label":"Mine","location":"cloud","connected":false,"provider":"google","acknowledged":true})"),
      std::string::npos)
      << listed;
  EXPECT_NE(
      listed.find(
          R"({"id":"ibm","label":"Mine","location":"cloud","connected":true,"provider":"ibm","acknowledged":false})"),
      std::string::npos)
      << listed;
  EXPECT_EQ(count("SELECT enabled FROM engine_profiles WHERE id = 'google'"), 1);
}

TEST(EngineCapabilitiesTest, RoutesByExactEngineId) {
  struct Case {
    const char* engine_id;
    const char* answered;  // engineId of the answer; empty: field "engine"
  };
  const Case cases[] = {
      {"", "macos-native-tts"},
      {"macos-native-tts", "macos-native-tts"},
      {"google", "google"},
      {"ibm", "ibm"},
      {"Azure", ""},
      {"MACOS-NATIVE-TTS", ""},
      {"macos-native-tts ", ""},
      {"windows-native-tts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine_id);
    auto capabilities = get_tts_capabilities({c.engine_id});
    if (c.answered[0] == '\0') {
      ASSERT_FALSE(capabilities.has_value());
      EXPECT_EQ(field_of(capabilities.error()), "engine");
    } else {
      ASSERT_TRUE(capabilities.has_value());
      EXPECT_EQ(capabilities->engine_id, c.answered);
    }
  }
  auto native = get_tts_capabilities({""});
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ(provider::serialize_tts_capabilities(*native),
            R"({"engineId":"macos-native-tts","location":"local","supportsRate":true,)"
            R"("supportsPitch":false,"supportsVolume":false,"supportsSsml":false,)"
            R"("supportsTiming":false,"supportsStyles":false,"supportsEmphasis":false,)"
            R"("supportsSayAs":false,"supportsTextEffects":false,"supportsVoiceEffects":false,)"
            R"("outputFormats":["wav"],"maxInputChars":1000000})");
}

}  // namespace
}  // namespace quorlen::ipc

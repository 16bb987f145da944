/*
 * Checks the bootstrap answer against a real test store, a recovery folder on disk and an
 * in-memory vault. Connections are set up in two places, a secret in the vault and a row that
 * refers to it, and tests then break one side to see how the answer changes. Since bootstrapping
 * should only read, several tests also check that the stored rows and the vault stay as they were.
 */
#include "ipc/bootstrap_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/records/app_settings.h"
#include "infrastructure/provider/credentials.h"
#include "ipc/testing/state_fixture.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a store with an empty recovery folder and an empty vault.
class BootstrapTest : public testing::StateTest {
 protected:
  BootstrapTest() {
    // Needed for any success, because bootstrap_app fails when this folder cannot be read.
    fs::create_directories(data_root() / "recovery");
    state().vault = vault_;
  }

  json bootstrap() {
    auto answer = bootstrap_app(state());
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().code);
    // A failure is recorded above and gives a null value, so the calling test goes on to its own
    // checks.
    return answer ? json::parse(*answer) : json();
  }

  // A connected profile whose credential sits in the vault; answers its reference.
  std::string connect(const std::string& provider) {
    // The secret is stored first because the row below needs the reference that this returns. The
    // provider name serves as both the id and the engine_id of the row.
    auto reference =
        provider::store_provider_credential(*vault_, provider, {"key-" + provider, {}, {}});
    EXPECT_TRUE(reference.has_value());
    exec(
        "INSERT INTO engine_profiles(id, engine_id, label, credential_reference, enabled, "
        "created_at, updated_at) VALUES ('" +
        provider + "', '" + provider + "', 'L', '" + *reference + "', 1, 1, 1)");
    return *reference;
  }

  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
};

TEST_F(BootstrapTest, FreshStoreAnswersDefaults) {
  auto answer = bootstrap_app(state());
  ASSERT_TRUE(answer.has_value());
  json record = json::parse(*answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // nlohmann sorts keys; the text keeps the written order.
  std::size_t at = 0;
  for (const char* key : {"dataRoot", "settings", "projects", "jobs", "providers", "pronunciations",
                          "recoveryCount", "recentHistory"}) {
    // Each search starts where the previous key was found, so a key written too early is not found
    // and the test fails. The quotes and colon keep a plain value from matching.
    std::size_t found = answer->find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // Together with the loop above, a count of eight means that there are no further keys.
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(record["dataRoot"], data_root().string());
  EXPECT_EQ(record["settings"], json::parse(write_app_settings(default_app_settings())));
  EXPECT_EQ(record["projects"], json::array());
  EXPECT_EQ(record["jobs"], json::array());
  EXPECT_EQ(record["pronunciations"], json::array());
  EXPECT_EQ(record["recentHistory"], json::array());
  EXPECT_EQ(record["recoveryCount"], 0);
  // All five profiles are listed although this test has stored no connection.
  ASSERT_EQ(record["providers"].size(), 5u);
  for (const json& provider : record["providers"]) {
    EXPECT_EQ(provider["connected"], false);
    EXPECT_TRUE(provider["credentialHint"].is_null());
  }
  EXPECT_EQ(vault_->size(), 0u);
}

TEST_F(BootstrapTest, RecoveryCountAddsFoldersAndRecoverableSessions) {
  fs::create_directories(data_root() / "recovery/a");
  fs::create_directories(data_root() / "recovery/b");
  // Neither this file nor the link below may count. The expected 3 is folders a and b plus session
  // s1; s2 is completed and so not recoverable.
  quorlen::testing::write_text(data_root() / "recovery/file.bin", "x");
  fs::create_directory_symlink(data_root() / "recovery/a", data_root() / "recovery/link");
  add_project("p1", "active", "stt_live");
  exec(
      "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
      "raw_recording_enabled, created_at, updated_at) VALUES "
      "('s1', 'p1', 'live', 'en', 'recoverable', 0, 1, 1), "
      "('s2', 'p1', 'live', 'en', 'completed', 0, 1, 1)");
  EXPECT_EQ(bootstrap()["recoveryCount"], 3);
}

TEST_F(BootstrapTest, CredentialDeletedOutsideShowsDisconnected) {
  const std::string gone = connect("azure");
  connect("openai");
  // Removes only the secret; the row still says enabled and still holds the reference.
  vault_->erase(std::string(provider::kKeychainService), gone);
  // The second round would differ if the first had written its finding back to the store.
  for (int round = 0; round < 2; ++round) {
    json providers = bootstrap()["providers"];
    ASSERT_EQ(providers.size(), 5u);
    for (const json& p : providers) {
      const bool expect_connected = p["id"] == "openai";
      EXPECT_EQ(p["connected"], expect_connected) << p;
      if (expect_connected) {
        // Four bullet characters: the hint shows nothing of the key itself.
        EXPECT_EQ(p["credentialHint"], "\u2022\u2022\u2022\u2022");
      } else {
        EXPECT_TRUE(p["credentialHint"].is_null()) << p;
      }
    }
  }
  // Nothing stored changed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1 AND "
                  "credential_reference IS NOT NULL"),
            2);
  // Only the secret for openai is left, as the one for azure was erased above.
  EXPECT_EQ(vault_->size(), 1u);
}

TEST_F(BootstrapTest, KeychainFailuresOnlyClearTheConnection) {
  connect("ibm");
  // Reading an entry fails here, and opening the vault fails further down. Both must show the
  // profile as disconnected while the bootstrap itself still succeeds.
  vault_->faults().get = true;
  // In the store's provider order: azure, amazon, google, ibm, openai.
  json ibm = bootstrap()["providers"][3];
  EXPECT_EQ(ibm["id"], "ibm");
  EXPECT_EQ(ibm["connected"], false);
  vault_->faults().get = false;
  vault_->faults().open = true;
  EXPECT_EQ(bootstrap()["providers"][3]["connected"], false);
  vault_->faults().open = false;
  // With the faults gone the same row counts as connected again, without being stored anew.
  EXPECT_EQ(bootstrap()["providers"][3]["connected"], true);
}

TEST_F(BootstrapTest, MissingRecoveryFolderFails) {
  fs::remove_all(data_root() / "recovery");
  auto answer = bootstrap_app(state());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "filesystem_operation_failed");
  EXPECT_EQ(answer.error().message_key, "error.generic");
  // Marked as retryable, unlike a refusal such as a changed document.
  EXPECT_TRUE(answer.error().retryable);
}

TEST_F(BootstrapTest, ListsAreBounded) {
  std::string values;
  for (int i = 0; i < 501; ++i) {
    if (i > 0) values += ",";
    // The last column is updated_at, running from 1000 for p0 to 1500 for p500, so p0 is the
    // oldest of the 501.
    values += "('p" + std::to_string(i) + "', 'tts_document', 'T', 'active', 'en', 1, " +
              std::to_string(1000 + i) + ")";
  }
  exec(
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "VALUES " +
      values);
  json projects = bootstrap()["projects"];
  ASSERT_EQ(projects.size(), 500u);
  // The most recently updated project comes first, and the limit of 500 drops the oldest one, p0.
  EXPECT_EQ(projects[0]["id"], "p500");
  for (const json& p : projects) EXPECT_NE(p["id"], "p0");
}

}  // namespace
}  // namespace quorlen::ipc

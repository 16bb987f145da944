#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "infrastructure/provider/credentials.h"
#include "infrastructure/provider/testing/fake_provider.h"
#include "infrastructure/provider/testing/fake_say.h"
#include "ipc/testing/state_fixture.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::ipc::testing {

// A state whose speech tool is a fake with two voices, whose cloud requests go
// to a loopback fake, whose keychain lives in memory and whose clock the test
// sets.
class SpeechTest : public StateTest {
 protected:
  SpeechTest() {
    state().vault = vault_;
    state().provider_transport = fake_.shared_transport();
    state().say_tool = say_.tool();
    state().clock = [this] { return now_.load(); };
    say_.set_listing("Alex en_US # Hello, my name is Alex.\nAnna de_DE # Hallo.\n");
  }

  // Stores an enabled profile with a keychain credential; answers the item's
  // reference.
  std::string connect(const std::string& provider, bool acknowledged = true) {
    auto reference =
        provider::store_provider_credential(*vault_, provider, {"key-" + provider, {}, {}});
    EXPECT_TRUE(reference.has_value());
    exec(
        "INSERT INTO engine_profiles(id, engine_id, label, region, credential_reference, enabled, "
        "acknowledged_at, created_at, updated_at) VALUES ('" +
        provider + "', '" + provider + "', 'Mine', 'eastus', '" + reference.value_or("") +
        "', 1, " + (acknowledged ? "1" : "NULL") + ", 1, 1)");
    return reference.value_or("");
  }
  void forget_credential(const std::string& reference) {
    vault_->erase(std::string(provider::kKeychainService), reference);
  }

  // An Azure voice list answer; styles long style names per voice.
  static std::string azure_answer(const std::vector<std::string>& short_names,
                                  const std::vector<std::string>& styles = {}) {
    json::Writer w;
    w.begin_array();
    for (const std::string& name : short_names) {
      w.begin_object()
          .member("ShortName", name)
          .member("DisplayName", name)
          .member("Locale", "en-US")
          .key("StyleList")
          .begin_array();
      for (const std::string& style : styles) w.value(style);
      w.end_array().end_object();
    }
    w.end_array();
    return w.take();
  }

  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  provider::testing::FakeProvider fake_;
  provider::testing::FakeSay say_;
  std::atomic<std::int64_t> now_{1'700'000'000'000};
};

}  // namespace quorlen::ipc::testing

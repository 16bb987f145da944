/*
 * Saves settings through the real function and reads the row back with SQL, so both the returned
 * result and the stored text are checked. One test pins the JSON layout and the single-row rule,
 * the other runs a table of changes that are each applied to otherwise default settings.
 */
#include "ipc/settings_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

using testing::field_of;

class SaveSettingsTest : public testing::StateTest {
 protected:
  // Empty when there is no such row, which lets a test tell a refused save from a stored one.
  std::optional<std::string> stored() {
    return text("SELECT value_json FROM app_settings WHERE key = 'main'");
  }
};

TEST_F(SaveSettingsTest, StoresWholeRecordInFieldOrder) {
  AppSettings settings;
  settings.theme = "dark";
  ASSERT_TRUE(save_settings(state(), settings).has_value());
  EXPECT_EQ(stored(),
            "{\"locale\":\"en\",\"theme\":\"dark\",\"rawRecordingEnabled\":false,"
            "\"historyRetentionDays\":90,\"logsRetentionDays\":30,"
            "\"rawRecordingsRetentionDays\":90,\"recoveryRetentionDays\":14,"
            "\"generatedAudioRetentionDays\":90,\"cacheRetentionDays\":30}");
  // The second save must update the existing row, hence a count of 1 along with the new locale.
  settings.locale = "ms-MY";
  ASSERT_TRUE(save_settings(state(), settings).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 1);
  EXPECT_NE(stored()->find("\"ms-MY\""), std::string::npos);
}

TEST_F(SaveSettingsTest, RangesAndVocabularies) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    bool accepted;
  };
  // Limits are tried on both sides: 365 is accepted for recovery and 366 is not, while history
  // accepts 3650 and cache refuses 3651.
  const Case cases[] = {
      {"locale en-US", [](AppSettings& s) { s.locale = "en-US"; }, false},
      {"locale zh-CN", [](AppSettings& s) { s.locale = "zh-CN"; }, true},
      {"theme Dark", [](AppSettings& s) { s.theme = "Dark"; }, false},
      {"theme light", [](AppSettings& s) { s.theme = "light"; }, true},
      {"recovery 366", [](AppSettings& s) { s.recovery_retention_days = 366; }, false},
      {"recovery 0", [](AppSettings& s) { s.recovery_retention_days = 0; }, false},
      {"recovery 365", [](AppSettings& s) { s.recovery_retention_days = 365; }, true},
      {"cache 3651", [](AppSettings& s) { s.cache_retention_days = 3651; }, false},
      {"history 3650", [](AppSettings& s) { s.history_retention_days = 3650; }, true},
      {"logs -1", [](AppSettings& s) { s.logs_retention_days = -1; }, false},
      {"raw 3651", [](AppSettings& s) { s.raw_recordings_retention_days = 3651; }, false},
      {"generated 0", [](AppSettings& s) { s.generated_audio_retention_days = 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a row from an earlier accepted case would hide a failed write or make a
    // refused save look stored.
    exec("DELETE FROM app_settings");
    AppSettings settings;
    c.change(settings);
    auto saved = save_settings(state(), settings);
    if (c.accepted) {
      EXPECT_TRUE(saved.has_value());
      EXPECT_TRUE(stored().has_value());
    } else {
      ASSERT_FALSE(saved.has_value());
      // The error is the same whichever field was wrong.
      EXPECT_EQ(saved.error(), validation_error("settings"));
      EXPECT_FALSE(stored().has_value());
    }
  }
}

}  // namespace
}  // namespace quorlen::ipc

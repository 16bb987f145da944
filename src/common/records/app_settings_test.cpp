/*
 * Fixes the stored text of the settings and checks that reading tolerates both absent and unknown
 * keys.
 */
#include "common/records/app_settings.h"

#include <gtest/gtest.h>

namespace quorlen {
namespace {

TEST(AppSettings, DefaultRecordText) {
  std::string text = write_app_settings(default_app_settings());
  EXPECT_EQ(
      text,
      R"({"locale":"en","theme":"system","rawRecordingEnabled":false,)"
      R"("historyRetentionDays":90,"logsRetentionDays":30,"rawRecordingsRetentionDays":90,)"
      R"("recoveryRetentionDays":14,"generatedAudioRetentionDays":90,"cacheRetentionDays":30})");
  EXPECT_EQ(text.size(), 225u);
}

// Periods pass through unchecked: -5 and 0 survive the round trip as they are, and neither is
// clamped or replaced by a default.
TEST(AppSettings, WritesNegativePeriodsAndReadsThemBack) {
  AppSettings s;
  s.locale = "zh-CN";
  s.theme = "dark";
  s.raw_recording_enabled = true;
  s.history_retention_days = -5;
  s.cache_retention_days = 0;
  std::string text = write_app_settings(s);
  EXPECT_NE(text.find(R"("historyRetentionDays":-5,)"), std::string::npos) << text;
  auto back = json::read_text<AppSettings>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// Only theme is given, so the other eight fields fall back one by one, and the unknown key future
// is skipped along with its array value.
TEST(AppSettings, MissingKeysTakeTheirDefaultsEachOnItsOwn) {
  auto read = json::read_text<AppSettings>(R"({"theme":"light","future":[1,2]})");
  ASSERT_TRUE(read.has_value()) << read.error();
  AppSettings expected;
  expected.theme = "light";
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(json::read_text<AppSettings>("{}").value(), default_app_settings());
}

}  // namespace
}  // namespace quorlen

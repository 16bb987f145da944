/*
 * Checks how stored settings text is read or refused, which job and session states count as active
 * work, and what the retention functions count, delete and expire. The tests place rows directly
 * through SQL, call the store, and then query the tables for what is left. Boundary rows sit just
 * below, on and above the cutoffs, and rows that must survive stand beside those that must go.
 */
#include "infrastructure/database/settings_store.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class SettingsStoreTest : public testing::StoreTest {
 protected:
  // Inserts the 'main' row or replaces its text, so a loop can call it again and again. The text
  // is bound, not pasted, so quotes in it need no care. A failed ASSERT leaves only this helper,
  // not the calling test.
  void store_settings(const std::string& json) {
    auto guard = lock_database(db());
    ASSERT_TRUE(guard.has_value());
    auto done = (*guard)->execute(
        "INSERT INTO app_settings(key, value_json, updated_at) VALUES ('main', ?1, 1) ON "
        "CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
        json);
    ASSERT_TRUE(done.has_value());
  }
};

TEST_F(SettingsStoreTest, DefaultsWithoutARow) {
  auto settings = load_app_settings(db());
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(*settings, default_app_settings());
}

TEST_F(SettingsStoreTest, StoredTexts) {
  // Starts from the default values, so comparing whole records also checks that keys absent from
  // the text kept their defaults.
  AppSettings zero_and_negative;
  zero_and_negative.history_retention_days = 0;
  zero_and_negative.cache_retention_days = -5;
  AppSettings light;
  light.theme = "light";
  struct Case {
    std::string json;
    std::optional<AppSettings> loads;  // none: settings_invalid
  };
  // The loading cases cover blanks around the object, an unknown key, and values of 0 and -5 that
  // are kept as they are. The refused ones include a fraction for whole days, a number for a flag,
  // a repeated key, trailing text and 9223372036854775808, one more than a signed 64-bit integer
  // holds.
  const Case cases[] = {
      {"{}", default_app_settings()},
      {" {} \n", default_app_settings()},
      {R"({"theme":"light","fromLaterBuild":{"x":[1]}})", light},
      {R"({"historyRetentionDays":0,"cacheRetentionDays":-5})", zero_and_negative},
      {write_app_settings(zero_and_negative), zero_and_negative},
      {R"({"historyRetentionDays":90.5})", std::nullopt},
      {R"({"locale":null})", std::nullopt},
      {R"({"theme":"light","theme":"dark"})", std::nullopt},
      {R"({"rawRecordingEnabled":1})", std::nullopt},
      {R"({"historyRetentionDays":9223372036854775808})", std::nullopt},
      {R"({} x)", std::nullopt},
      {R"("settings")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    store_settings(c.json);
    auto settings = load_app_settings(db());
    if (c.loads) {
      ASSERT_TRUE(settings.has_value()) << settings.error().code;
      EXPECT_EQ(*settings, *c.loads);
    } else {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error(), make_error("settings_invalid", "error.generic", false));
      // The refused text must still be in the row, unchanged: a failed load neither repairs nor
      // replaces it.
      EXPECT_EQ(text("SELECT value_json FROM app_settings WHERE key = 'main'"), c.json);
    }
  }
}

TEST_F(SettingsStoreTest, ActiveWork) {
  insert_project("p1");
  struct Case {
    const char* job_status;     // null: no job
    const char* session_state;  // null: no session
    bool active;
  };
  // Each active state appears without a row in the other table, so a true answer can come only
  // from the table under test. The last five cases hold only states that must not count.
  const Case cases[] = {
      {nullptr, nullptr, false},        {"queued", nullptr, true},
      {"running", nullptr, true},       {nullptr, "paused", true},
      {nullptr, "recording", true},     {"completed", "ready", false},
      {"failed", "recoverable", false}, {"cancelled", "completed", false},
      {nullptr, "failed", false},       {nullptr, "cancelled", false},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be turned into a std::string, so a dash stands for the absent row in
    // the trace.
    SCOPED_TRACE(std::string(c.job_status ? c.job_status : "-") + " " +
                 (c.session_state ? c.session_state : "-"));
    // Each pass reuses the ids 'j' and 's', and a row left from an earlier pass could also keep
    // the answer true. The project stays, since the sessions name it.
    exec("DELETE FROM jobs; DELETE FROM stt_sessions;");
    if (c.job_status) {
      exec(std::string("INSERT INTO jobs(id, label, kind, status, engine_location, "
                       "effective_settings_json, created_at, updated_at) VALUES ('j', 'l', "
                       "'tts_synthesis', '") +
           c.job_status + "', 'local', '{}', 1, 1)");
    }
    if (c.session_state) {
      exec(std::string("INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
                       "raw_recording_enabled, created_at, updated_at) VALUES ('s', 'p1', "
                       "'live', 'en', '") +
           c.session_state + "', 0, 1, 1)");
    }
    auto active = has_active_work(db());
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(*active, c.active);
  }
}

TEST_F(SettingsStoreTest, RetentionCountsAndDeletesStrictlyOlderRows) {
  // Created at 99, 100 and 101 against a cutoff of 100: only h1 is strictly older, so two rows
  // remain.
  exec(
      "INSERT INTO history_events VALUES ('h1','t',NULL,'{}',99),('h2','t',NULL,'{}',100),"
      "('h3','t',NULL,'{}',101)");
  exec(
      "INSERT INTO engine_profiles(id, engine_id, label, created_at, updated_at) VALUES "
      "('azure','azure','Azure',1,1),('ibm','ibm','IBM',1,1)");
  // The last values, 49 and 50, are what the cutoff of 50 is compared with, so only the first row
  // goes. The third values run the other way, and a comparison on them would remove the wrong row.
  exec("INSERT INTO provider_voice_cache VALUES ('azure','[]',9999,49),('ibm','[]',1,50)");
  auto counts = count_retention_candidates(db(), 100, 50);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (RetentionCounts{1, 1}));

  ASSERT_TRUE(apply_retention_deletes(db(), 100, 50, {}, {}, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 2);
  EXPECT_EQ(text("SELECT group_concat(provider_id) FROM provider_voice_cache"), "ibm");
}

TEST_F(SettingsStoreTest, RetentionDeletesFileRowsAndExpiresRecoveryManifests) {
  insert_project("p1");
  exec(
      "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, "
      "created_at, updated_at) VALUES ('j', 'l', 'tts_synthesis', 'completed', 'local', '{}', "
      "1, 1)");
  exec(
      "INSERT INTO job_artifacts VALUES ('a1','j','audio','projects/p1/generated/j.wav',1,NULL,"
      "1),('a2','j','audio','keep.wav',1,NULL,1)");
  exec(
      "INSERT INTO media_assets VALUES ('m1','p1','projects/p1/media/x.wav','audio',1,'h','{}',"
      "1)");
  // s1 and s2 share a manifest path, so one given path must reach both, though only s1 is
  // recoverable. s3 is recoverable too, but its path is not given and it must stay as it is.
  exec(
      "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
      "recovery_manifest_path, raw_recording_enabled, created_at, updated_at, media_asset_id, "
      "last_error_code) VALUES "
      "('s1','p1','live','en','recoverable','recovery/r.json',0,1,1,'m1',NULL),"
      "('s2','p1','live','en','completed','recovery/r.json',0,1,1,NULL,'earlier'),"
      "('s3','p1','live','en','recoverable','recovery/other.json',0,1,1,NULL,NULL)");
  // The second artifact path matches no row and must not make the call fail.
  const std::vector<std::string> artifacts{"projects/p1/generated/j.wav", "no/such.wav"};
  const std::vector<std::string> media{"projects/p1/media/x.wav"};
  const std::vector<std::string> manifests{"recovery/r.json"};
  // Cutoffs of 0 keep age out of this test, so only the given paths decide what changes.
  ASSERT_TRUE(apply_retention_deletes(db(), 0, 0, artifacts, media, manifests));
  EXPECT_EQ(text("SELECT group_concat(id) FROM job_artifacts"), "a2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
  // s1 pointed at the deleted media row; the delete must succeed all the same and leave the
  // session without that reference, not remove the session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE media_asset_id IS NOT NULL"), 0);
  EXPECT_EQ(text("SELECT state || '/' || last_error_code FROM stt_sessions WHERE id = 's1'"),
            "failed/recovery_expired");
  // s2 had already completed, so it loses its manifest path but keeps both its state and its
  // earlier error code.
  EXPECT_EQ(text("SELECT state || '/' || last_error_code FROM stt_sessions WHERE id = 's2'"),
            "completed/earlier");
  // Counts s1 and s2: both lost the path, and both moved on from the update time of 1 they were
  // inserted with.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE recovery_manifest_path IS NULL AND "
                  "updated_at > 1"),
            2);
  EXPECT_EQ(text("SELECT state FROM stt_sessions WHERE id = 's3'"), "recoverable");
}

}  // namespace
}  // namespace quorlen::database

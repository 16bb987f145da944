/*
 * Runs the session store functions against the database of the shared store fixture and checks
 * both their answers and the rows they leave behind. Tests create sessions mostly through the
 * store's own call, then use raw SQL to force the states and timestamps a case needs, and read the
 * outcome back through the store or through counting queries. Project p1 is inserted before each
 * test, because creation is refused for a project that does not exist. Listing works on an already
 * locked database while the other store calls take the plain handle, so a test locks only after
 * its rows are in place.
 */
#include "infrastructure/database/stt_session_store.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class SttSessionStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override { insert_project("p1"); }

  // Fills in everything but speaker count and source kind with fixed values. A failed creation is
  // recorded without ending the test, which then goes on with a default-built session.
  SttSession create(std::uint8_t speakers = 1, std::string_view kind = "live") {
    auto session = create_stt_session(db(), "p1", kind, "en-US", "whisper.cpp:base",
                                      std::string("system-default"), true, speakers);
    EXPECT_TRUE(session.has_value()) << session.error().code;
    return session.value_or(SttSession{});
  }
  // Writes the state column directly, so a test can reach states without the calls that normally
  // lead there and without touching updated_at. Both texts are pasted into the SQL and must not
  // contain a single quote.
  void set_state(const std::string& id, const std::string& state) {
    exec("UPDATE stt_sessions SET state = '" + state + "' WHERE id = '" + id + "'");
  }
};

TEST_F(SttSessionStoreTest, CreatesReadySessionWithDiarizationByCount) {
  // Lower bound for created_at, taken before the session is made.
  const std::int64_t before = now_millis();
  SttSession one = create(1);
  EXPECT_EQ(one.state, "ready");
  EXPECT_EQ(one.source_kind, "live");
  EXPECT_EQ(one.diarization_state, "disabled");
  EXPECT_EQ(one.engine_id, std::optional<std::string>("whisper.cpp:base"));
  EXPECT_EQ(one.input_device_id, std::optional<std::string>("system-default"));
  EXPECT_TRUE(one.raw_recording_enabled);
  EXPECT_EQ(one.elapsed_ms, 0);
  EXPECT_EQ(one.detected_speaker_count, 0);
  EXPECT_EQ(one.requested_speaker_count, 1);
  EXPECT_GE(one.created_at, before);
  EXPECT_EQ(one.created_at, one.updated_at);
  // A new session counts as started at its creation time, and the columns for recovery, end, error
  // and media stay NULL. This count must come before the further sessions below, since it expects
  // exactly one match in the whole table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE started_at = created_at AND "
                  "recovery_manifest_path IS NULL AND ended_at IS NULL AND "
                  "last_error_code IS NULL AND media_asset_id IS NULL"),
            1);
  // Diarization depends on the requested count alone: 1 speaker gives "disabled", 2 and 10 give
  // "pending". Ten is the highest count accepted; eleven is refused in the next test.
  EXPECT_EQ(create(2).diarization_state, "pending");
  EXPECT_EQ(create(10).diarization_state, "pending");
  // Reading the row back must give a value equal in whole to the one creation returned.
  EXPECT_EQ(get_stt_session(db(), one.id).value(), one);
}

TEST_F(SttSessionStoreTest, RefusesBadCreations) {
  insert_project("archived", "tts_document", "archived");
  struct Case {
    const char* name;
    std::string project, kind, locale;
    std::uint8_t speakers;
    const char* field;
  };
  // Each row is wrong in one respect only. A missing or archived project is reported under
  // "stt_session" just like a bad kind or count; only the locale has a field of its own. The kind
  // is case-sensitive, so "Live" fails.
  const Case cases[] = {
      {"capital kind", "p1", "Live", "en", 1, "stt_session"},
      {"archived project", "archived", "live", "en", 1, "stt_session"},
      {"missing project", "nope", "import", "en", 1, "stt_session"},
      {"no speakers", "p1", "import", "en", 0, "stt_session"},
      {"eleven speakers", "p1", "import", "en", 11, "stt_session"},
      {"bad locale", "p1", "import", "en US", 1, "locale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created =
        create_stt_session(db(), c.project, c.kind, c.locale, "e", std::nullopt, false, c.speakers);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), validation_error(c.field));
  }
  // A refused creation must leave no row behind, not even a partial one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions"), 0);
  EXPECT_EQ(get_stt_session(db(), "nope").error(), validation_error("stt_session"));
}

TEST_F(SttSessionStoreTest, SwitchesInputOfLiveSessionsInTheirStates) {
  SttSession live = create();
  SttSession imported = create(1, "import");
  set_state(live.id, "paused");
  // Moves updated_at far into the past, so that the switch is seen to renew it even when
  // everything happens within one millisecond.
  exec("UPDATE stt_sessions SET updated_at = 1");
  auto switched = switch_session_input_device(db(), live.id, "desktop-default");
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->input_device_id, std::optional<std::string>("desktop-default"));
  EXPECT_GT(switched->updated_at, 1);

  // The session is still paused and live, as in the switch that just worked, so the unknown device
  // is the only reason left for the refusal.
  EXPECT_EQ(switch_session_input_device(db(), live.id, "usb-mic").error(),
            validation_error("input_device"));
  set_state(imported.id, "recording");
  EXPECT_EQ(switch_session_input_device(db(), imported.id, "system-default").error(),
            validation_error("stt_session"));
  // The same session and an accepted device, but now completed: the state alone causes this
  // refusal.
  set_state(live.id, "completed");
  EXPECT_EQ(switch_session_input_device(db(), live.id, "system-default").error(),
            validation_error("stt_session"));
}

TEST_F(SttSessionStoreTest, InterruptedRecordingsBecomeRecoverable) {
  SttSession a = create(), b = create(), c = create();
  set_state(a.id, "recording");
  set_state(b.id, "recording");
  set_state(c.id, "paused");
  // The answer is the number of sessions changed: the two in "recording". The paused one keeps its
  // state and is not counted as recoverable either.
  EXPECT_EQ(mark_interrupted_recordings(db()).value(), 2);
  EXPECT_EQ(get_stt_session(db(), a.id)->state, "recoverable");
  EXPECT_EQ(get_stt_session(db(), b.id)->last_error_code,
            std::optional<std::string>("recording_interrupted"));
  EXPECT_EQ(get_stt_session(db(), c.id)->state, "paused");
  EXPECT_EQ(count_recoverable_sessions(db()).value(), 2u);
}

TEST_F(SttSessionStoreTest, ListsRecoverableSessionsWithSegmentCounts) {
  SttSession with_segments = create();
  SttSession without = create();
  // Stays in "ready", so it must not show up in the list.
  SttSession other_state = create();
  exec("UPDATE stt_sessions SET state = 'recoverable', updated_at = 5 WHERE id = '" +
       with_segments.id + "'");
  exec("UPDATE stt_sessions SET state = 'recoverable', updated_at = 9 WHERE id = '" + without.id +
       "'");
  // Three segments at positions 0, 1 and 2, the first of them marked as deleted. The list below
  // still expects a count of 3, so deleted segments are counted too.
  for (int p = 0; p < 3; ++p) {
    exec(
        "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
        "original_text, edited_text, deleted_at) VALUES ('g" +
        std::to_string(p) + "', '" + with_segments.id + "', " + std::to_string(p) +
        ", 0, 0, 'o', 'e', " + (p == 0 ? "7" : "NULL") + ")");
  }
  auto guard = lock_database(db());
  ASSERT_TRUE(guard.has_value());
  auto listed = list_recoverable_sessions(**guard, "p1");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // Sorted by updated_at, newest first: 9 comes before 5. A session without segments is listed
  // with a count of 0 rather than dropped.
  EXPECT_EQ((*listed)[0], (RecoverableSession{without.id, "p1", "en-US", 0, 9}));
  EXPECT_EQ((*listed)[1], (RecoverableSession{with_segments.id, "p1", "en-US", 3, 5}));
  (void)other_state;
}

TEST_F(SttSessionStoreTest, RecoverableListStopsAtOneHundred) {
  // The recursion yields 0 to 100, hence 101 rows, with updated_at equal to the number in the id.
  // With a limit of 100, newest first, the list starts at s100 and leaves out s0.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
      "raw_recording_enabled, created_at, updated_at) "
      "SELECT 's' || i, 'p1', 'live', 'en', 'recoverable', 0, 1, i FROM n");
  auto guard = lock_database(db());
  ASSERT_TRUE(guard.has_value());
  auto listed = list_recoverable_sessions(**guard, "p1");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 100u);
  EXPECT_EQ(listed->front().id, "s100");
}

TEST_F(SttSessionStoreTest, DeletesOnceWithEverythingHangingOff) {
  SttSession session = create();
  exec(
      "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
      "original_text, edited_text) VALUES ('g', '" +
      session.id + "', 0, 0, 0, 'o', 'e')");
  ASSERT_TRUE(delete_stt_session(db(), session.id).has_value());
  // Deleting the session takes its segments with it. The second deletion finds no session and is
  // refused instead of passing silently.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), 0);
  EXPECT_EQ(delete_stt_session(db(), session.id).error(), validation_error("stt_session"));
}

TEST_F(SttSessionStoreTest, MediaAssetIsLinkedToItsSession) {
  SttSession session = create(1, "import");
  auto asset = insert_media_asset(db(), session.id, "p1", "projects/p1/media/a.wav", 1234, "abcd",
                                  R"({"channels":1})");
  ASSERT_TRUE(asset.has_value());
  // The insert answers the id of the new asset, and the same call has written that id into the
  // session's row.
  EXPECT_EQ(text("SELECT media_asset_id FROM stt_sessions WHERE id = '" + session.id + "'"),
            *asset);
  EXPECT_EQ(text("SELECT media_kind || ' ' || byte_size || ' ' || sha256 || ' ' || "
                 "metadata_json FROM media_assets"),
            R"(audio 1234 abcd {"channels":1})");

  // A session that does not exist: the asset is still stored, no session changes.
  auto orphan = insert_media_asset(db(), "nope", "p1", "b.wav", 1, "ef", "{}");
  ASSERT_TRUE(orphan.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE media_asset_id IS NOT NULL"), 1);

  // A failing insert (unknown project) leaves the session unlinked.
  SttSession fresh = create(1, "import");
  EXPECT_EQ(insert_media_asset(db(), fresh.id, "no-project", "c.wav", 1, "ef", "{}").error().code,
            "database_operation_failed");
  // The session row exists, so nullopt here stands for a NULL column: no link was written for an
  // asset that could not be stored.
  EXPECT_EQ(text("SELECT media_asset_id FROM stt_sessions WHERE id = '" + fresh.id + "'"),
            std::nullopt);
}

}  // namespace
}  // namespace quorlen::database

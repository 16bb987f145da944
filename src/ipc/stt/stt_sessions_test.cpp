/*
 * Checks session records against a real database and data folder: their JSON, state changes,
 * recovery manifest, audio folder and event. Tests seed rows through the fixture's raw SQL, call
 * the function, then compare its answer with the row, the file or the event it left. Several pass
 * in a record that was altered or has outlived its row, which shows whether a function works from
 * the record or from the database.
 */
#include "ipc/stt/stt_sessions.h"

#include <gtest/gtest.h>

#include "app/testing/manual_app_handle.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/database/stt_session_store.h"
#include "ipc/stt/testing/transcript_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;

// Adds two ways to look at a stored session: as the record the program reads, and as one raw
// column for values the record is not asked for here, such as ended_at.
class SttSessionsTest : public testing::TranscriptTest {
 protected:
  // EXPECT is used because ASSERT cannot return from a function with a value; a failed read is
  // reported and the test goes on with an empty record.
  database::SttSession session(const std::string& id) {
    auto read = database::get_stt_session(state().database_handle, id);
    EXPECT_TRUE(read.has_value());
    return read.value_or(database::SttSession{});
  }
  // The cast lets integer columns such as updated_at be compared as text, and a NULL comes back as
  // no value.
  std::optional<std::string> column(const std::string& id, const std::string& name) {
    return text("SELECT CAST(" + name + " AS TEXT) FROM stt_sessions WHERE id = '" + id + "'");
  }
};

// Pins names, order and types of the members. engine_id and last_error_code are left unset to show
// the nulls.
TEST_F(SttSessionsTest, SerializesSixteenMembersWithNulls) {
  database::SttSession s;
  s.id = "s1";
  s.project_id = "p1";
  s.source_kind = "live";
  s.locale = "en-US";
  s.state = "paused";
  s.input_device_id = "system-default";
  s.elapsed_ms = 1500;
  s.raw_recording_enabled = true;
  s.requested_speaker_count = 2;
  s.detected_speaker_count = 0;
  s.diarization_state = "pending";
  s.diarization_error_code = "diarization_no_speech";
  s.created_at = 10;
  s.updated_at = 20;
  EXPECT_EQ(serialize_stt_session(s),
            "{\"id\":\"s1\",\"projectId\":\"p1\",\"sourceKind\":\"live\",\"locale\":\"en-US\","
            "\"state\":\"paused\",\"engineId\":null,\"inputDeviceId\":\"system-default\","
            "\"elapsedMs\":1500,\"rawRecordingEnabled\":true,\"lastErrorCode\":null,"
            "\"requestedSpeakerCount\":2,\"detectedSpeakerCount\":0,"
            "\"diarizationState\":\"pending\",\"diarizationErrorCode\":\"diarization_no_speech\","
            "\"createdAt\":10,\"updatedAt\":20}");
}

// Runs each change on a session of its own, s0 to s5, so no case sees what another one stored.
TEST_F(SttSessionsTest, StateChanges) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string> code;
    bool ended;  // ended_at is set afterwards
  };
  const Case cases[] = {
      {"paused", "paused", std::nullopt, false},
      {"recoverable", "paused", std::nullopt, false},
      {"recording", "failed", "live_recognition_adapter_not_available", true},
      {"recording", "completed", std::nullopt, true},
      {"paused", "cancelled", std::nullopt, true},
      {"ready", "recording", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const std::string id = "s" + std::to_string(n++);
    add_session(id, c.from, 5);
    // An error code is planted first, so the cases without a code prove that the old one is
    // cleared and not merely absent.
    exec("UPDATE stt_sessions SET last_error_code = 'recording_interrupted' WHERE id = '" + id +
         "'");
    auto changed = set_stt_session_state(state().database_handle, id, c.to, c.code);
    ASSERT_TRUE(changed.has_value()) << changed.error().code;
    EXPECT_EQ(changed->state, c.to);
    EXPECT_EQ(changed->last_error_code, c.code);
    // The row was seeded with updated_at 5, far below any current clock reading in milliseconds.
    EXPECT_GT(changed->updated_at, 5);
    EXPECT_EQ(*changed, session(id));
    EXPECT_EQ(column(id, "ended_at").has_value(), c.ended);
    if (c.ended) {
      EXPECT_EQ(column(id, "ended_at"), std::to_string(changed->updated_at));
    }
  }
}

TEST_F(SttSessionsTest, StateChangeRefusals) {
  add_session("s1", "paused", 5);
  // The capital letter alone makes this state unknown.
  auto unknown_state = set_stt_session_state(state().database_handle, "s1", "Paused", std::nullopt);
  ASSERT_FALSE(unknown_state.has_value());
  EXPECT_EQ(unknown_state.error(), validation_error("stt_state"));
  // The seeded 5 is still there, so the refused state did not reach the row.
  EXPECT_EQ(session("s1").updated_at, 5);
  auto unknown_id = set_stt_session_state(state().database_handle, "nope", "paused", std::nullopt);
  ASSERT_FALSE(unknown_id.has_value());
  EXPECT_EQ(unknown_id.error(), validation_error("stt_session"));
}

TEST_F(SttSessionsTest, ManifestBytesAreExactAndStable) {
  add_session("s1", "completed", 1234);
  add_segment("s1", {.id = "g0", .position = 0, .start_ms = 0, .end_ms = 10, .text = "a"});
  // The deleted segment counts as well, which is why the manifest below says 2.
  add_segment(
      "s1",
      {.id = "g1", .position = 1, .start_ms = 10, .end_ms = 20, .text = "b", .deleted = true});
  database::SttSession s = session("s1");
  s.updated_at = 99;  // the record passed in, not a fresh read
  s.state = "paused";
  // The row still holds completed and 1234; the manifest must show paused and 99 from the altered
  // record.
  const fs::path manifest = data_root() / "projects/p1/recovery/s1/manifest.json";
  ASSERT_TRUE(write_recovery_manifest(state(), s).has_value());
  const std::string first = read_text(manifest);
  EXPECT_EQ(first,
            "{\n  \"version\": 1,\n  \"sessionId\": \"s1\",\n  \"projectId\": \"p1\",\n"
            "  \"locale\": \"en-US\",\n  \"state\": \"paused\",\n  \"committedSegments\": 2,\n"
            "  \"updatedAt\": 99\n}");
  // Writing over an existing manifest must succeed and give the same bytes, since nothing in them
  // depends on the time of writing.
  ASSERT_TRUE(write_recovery_manifest(state(), s).has_value());
  EXPECT_EQ(read_text(manifest), first);
  EXPECT_EQ(column("s1", "recovery_manifest_path"), "projects/p1/recovery/s1/manifest.json");
  EXPECT_EQ(column("s1", "updated_at"), "1234");
  // The folder listing would reveal a temporary file left beside the manifest by either write.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(manifest.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"manifest.json"});
}

// The record is read before its row is deleted, so the file is written first and the update that
// records its path then finds no row.
TEST_F(SttSessionsTest, ManifestForADeletedRowStaysOnDisk) {
  add_session("s1", "completed", 1234);
  database::SttSession s = session("s1");
  exec("DELETE FROM stt_sessions WHERE id = 's1'");
  auto written = write_recovery_manifest(state(), s);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), validation_error("stt_session"));
  EXPECT_NE(read_text(data_root() / "projects/p1/recovery/s1/manifest.json")
                .find("\"committedSegments\": 0"),
            std::string::npos);
}

TEST_F(SttSessionsTest, RecordingFolderByRawRecordingFlag) {
  add_session("s1");
  database::SttSession s = session("s1");
  auto cached = recording_dir(state(), s);
  ASSERT_TRUE(cached.has_value());
  // The resolved path starts at the canonical data folder; without canonical the comparison would
  // fail where the temporary folder is reached through a symbolic link.
  EXPECT_EQ(*cached, fs::canonical(data_root()) / "cache/stt-live/s1");
  // The parent has been created, while the session's own folder is left for whoever records into
  // it.
  EXPECT_TRUE(fs::is_directory(data_root() / "cache/stt-live"));
  EXPECT_FALSE(fs::exists(*cached));
  s.raw_recording_enabled = true;
  auto kept = recording_dir(state(), s);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, fs::canonical(data_root()) / "projects/p1/recordings/s1");
  EXPECT_FALSE(fs::exists(*kept));
}

// The payload must be the very text the serializer gives, so event and command answers cannot
// drift apart.
TEST_F(SttSessionsTest, EmitsTheSessionEvent) {
  add_session("s1");
  auto app = std::make_shared<app::testing::ManualAppHandle>(shared_state());
  const database::SttSession s = session("s1");
  emit_stt_session(*app, s);
  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "stt-session");
  EXPECT_EQ(events[0].second, serialize_stt_session(s));
}

}  // namespace
}  // namespace quorlen::ipc

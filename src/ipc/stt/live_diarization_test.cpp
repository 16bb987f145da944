/*
 * Runs the diarization of stopped live sessions against a database and recording folders, with the
 * turns scripted instead of computed by a model. Most tests add a session with segments and
 * chunks, set what the scripted run answers, diarize, and then compare the stored row, the segment
 * labels, the files left and the events sent. The last test comes in through stop_live_stt instead
 * and lets the queued job do the work. The folder member must be set before chunks are written or
 * listed.
 */
#include "ipc/stt/live_diarization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/testing/manual_app_handle.h"
#include "infrastructure/database/stt_session_store.h"
#include "infrastructure/diarization/diarization_wav.h"
#include "ipc/stt/live_sessions.h"
#include "ipc/stt/stt_sessions.h"
#include "ipc/stt/testing/scripted_diarization.h"
#include "ipc/stt/testing/transcript_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using application::DiarizationTurn;
using testing::ScriptedDiarization;

class LiveDiarizationTest : public testing::TranscriptTest {
 protected:
  LiveDiarizationTest() : app_(shared_state()) {}

  // A stopped live session asking for two speakers, with three segments and
  // its recording folder holding two overlapping 2 s chunks.
  database::SttSession add_stopped_session(bool raw_recording) {
    // The row looks as a stop with two speakers leaves it, completed with its diarization running,
    // so the tests can call the diarization directly.
    exec(
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
        "raw_recording_enabled, created_at, updated_at, started_at, requested_speaker_count, "
        "diarization_state) VALUES ('s1', 'p1', 'live', 'en-US', 'completed', " +
        std::string(raw_recording ? "1" : "0") + ", 50, 50, 50, 2, 'running')");
    add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1000, .text = "one"});
    // The three segments differ in the label they start with. The successful run replaces none on
    // a and "Speaker 7" on b, while "Interviewer" on c must survive.
    add_segment("s1", {.id = "b",
                       .position = 1,
                       .start_ms = 1000,
                       .end_ms = 2000,
                       .text = "two",
                       .label = "Speaker 7"});
    add_segment("s1", {.id = "c",
                       .position = 2,
                       .start_ms = 2000,
                       .end_ms = 3000,
                       .text = "three",
                       .label = "Interviewer"});
    auto session = database::get_stt_session(state().database_handle, "s1");
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that answers one.
    EXPECT_TRUE(session);
    auto folder = recording_dir(state(), *session);
    EXPECT_TRUE(folder);
    folder_ = *folder;
    fs::create_directories(folder_);
    // The number in the name places the chunk: chunk-0 covers 0 to 2000 ms and desktop-1000 covers
    // 1000 to 3000 ms, so they overlap for the middle second of three.
    write_chunk("chunk-0.wav", 0.25f);
    write_chunk("desktop-1000.wav", 0.5f);
    return *session;
  }

  void write_chunk(const std::string& name, float value) {
    // 32000 samples at 16000 per second are the 2 s of a chunk.
    const std::vector<float> samples(32000, value);
    ASSERT_TRUE(diarization::write_diarization_wav(folder_ / name, samples));
  }

  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  database::SttSession stored() {
    auto session = database::get_stt_session(state().database_handle, "s1");
    EXPECT_TRUE(session);
    // A missing row becomes a default session, so the comparisons that follow fail instead of
    // reading an empty result.
    return session.value_or(database::SttSession{});
  }

  // The one event the run sent: "stt-session" with the stored session.
  void expect_one_session_event() {
    const auto events = app_.events();
    // ASSERT, because the lines below read the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "stt-session");
    // The whole payload is compared with the row as it is now, so an event carrying the session
    // from before the update would fail.
    EXPECT_EQ(events[0].second, serialize_stt_session(stored()));
  }

  app::testing::ManualAppHandle app_;
  ScriptedDiarization diarization_;

 public:
  // Public because the arrange functions of the failure cases reach these through a
  // LiveDiarizationTest reference, which protected access from a test's derived class does not
  // allow.
  void exec_sql(const std::string& sql) { exec(sql); }
  fs::path folder_;
};

TEST_F(LiveDiarizationTest, LabelsTheSegmentsFromTheMixOfTheChunks) {
  const auto session = add_stopped_session(false);
  // The run's speaker numbers are renumbered by first appearance, not by size: 4 speaks first and
  // becomes "Speaker 1", 1 comes next and becomes "Speaker 2".
  diarization_.run_result =
      std::vector<DiarizationTurn>{{0, 1000, 4}, {1000, 2000, 1}, {2000, 3000, 4}};
  diarization_.diarize_live_session(app_, session);

  // The mix is deleted once the run returns, so its bytes are read from what the scripted run
  // kept.
  const auto calls = diarization_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].audio.parent_path(), folder_);
  // The name must hold a random UUID: the 4 marks version 4 and the [89ab] its variant.
  EXPECT_TRUE(std::regex_match(
      calls[0].audio.filename().string(),
      std::regex(
          "diarization-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav")))
      << calls[0].audio;
  EXPECT_EQ(calls[0].models_dir, "/models");
  EXPECT_EQ(calls[0].speaker_count, 2);
  // Three seconds of 16-bit samples; the middle second is the mean 0.375.
  const std::string& mix = calls[0].audio_bytes;
  // A 44-byte header, then 3 s of 16000 samples with 2 bytes each.
  ASSERT_EQ(mix.size(), 44u + 2 * 48000);
  // Sample 24000 lies at 1.5 s, inside the overlap. The mean of 0.25 and 0.5 is 0.375, and 0.375 *
  // 32768 = 12288 = 0x3000, stored low byte first. The length 2 is given because the first byte is
  // zero and would otherwise end the string.
  EXPECT_EQ(mix.substr(44 + 2 * 24000, 2), std::string("\x00\x30", 2));

  const auto after = stored();
  EXPECT_EQ(after.diarization_state, "completed");
  EXPECT_EQ(after.detected_speaker_count, 2);
  EXPECT_EQ(after.diarization_error_code, std::nullopt);
  EXPECT_EQ(text("SELECT speaker_label FROM transcript_segments WHERE id = 'a'"), "Speaker 1");
  EXPECT_EQ(text("SELECT speaker_label FROM transcript_segments WHERE id = 'b'"), "Speaker 2");
  EXPECT_EQ(text("SELECT speaker_label FROM transcript_segments WHERE id = 'c'"), "Interviewer");
  // Both speakers are stored even though c, which falls into a turn of the first one, keeps its
  // own label.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_speakers WHERE session_id = 's1'"), 2);
  expect_one_session_event();
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(LiveDiarizationTest, RawRecordingKeepsTheFolderWithoutTheMix) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    // Both rounds add a session with the id s1, so the row of the first has to go.
    exec("DELETE FROM stt_sessions");
    // The folder is not known until the first round has added its session. The second round clears
    // it, so that leftovers of the first cannot be taken for its own files.
    if (!folder_.empty()) fs::remove_all(folder_);
    const auto session = add_stopped_session(true);
    if (succeeds) {
      diarization_.run_result = std::vector<DiarizationTurn>{{0, 3000, 0}};
    } else {
      diarization_.run_result =
          fail(make_error("diarization_failed", "stt.diarizationFailed", true));
    }
    diarization_.diarize_live_session(app_, session);
    EXPECT_EQ(stored().diarization_state, succeeds ? "completed" : "failed");
    // The exact list shows that the mix is gone after a failed run as well as after a good one.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"chunk-0.wav", "desktop-1000.wav"}));
  }
}

TEST_F(LiveDiarizationTest, FailuresAreStoredAndTheFolderStillGoes) {
  struct Case {
    const char* name;
    // Called after the session and its chunks exist, so a case can change rows and files as well
    // as the scripted answers.
    void (*arrange)(LiveDiarizationTest&, ScriptedDiarization&);
    const char* code;
  };
  const Case cases[] = {
      {"run fails",
       [](LiveDiarizationTest&, ScriptedDiarization& d) {
         d.run_result = fail(make_error("diarization_failed", "stt.diarizationFailed", true));
       },
       "diarization_failed"},
      {"no model folder",
       [](LiveDiarizationTest&, ScriptedDiarization& d) {
         d.models_result =
             fail(make_error("diarization_model_missing", "stt.diarizationModelMissing", false));
       },
       "diarization_model_missing"},
      {"no turn overlaps a segment",
       [](LiveDiarizationTest&, ScriptedDiarization& d) {
         // The last segment ends at 3000 ms, so a turn from 5000 ms overlaps none.
         d.run_result = std::vector<DiarizationTurn>{{5000, 6000, 0}};
       },
       "diarization_no_speech"},
      {"every segment deleted",
       [](LiveDiarizationTest& t, ScriptedDiarization& d) {
         // The turn covers the whole recording, but deleted segments are not labelled, so there is
         // nothing to assign a speaker to.
         t.exec_sql("UPDATE transcript_segments SET deleted_at = 9");
         d.run_result = std::vector<DiarizationTurn>{{0, 3000, 0}};
       },
       "diarization_no_speech"},
      {"no usable chunk",
       [](LiveDiarizationTest& t, ScriptedDiarization&) {
         fs::remove(t.folder_ / "chunk-0.wav");
         fs::remove(t.folder_ / "desktop-1000.wav");
         // Neither name has the form of a chunk. Reading the "x" as audio would give
         // "diarization_audio_invalid", so the code for empty audio shows that both were passed
         // over.
         quorlen::testing::write_text(t.folder_ / "chunk-a.wav", "x");
         quorlen::testing::write_text(t.folder_ / "notes.txt", "x");
       },
       "diarization_audio_empty"},
      {"undecodable chunk",
       [](LiveDiarizationTest& t, ScriptedDiarization&) {
         // This name does have the form of a chunk, so the file is decoded. One bad chunk fails
         // the run although the two good ones are still there.
         quorlen::testing::write_text(t.folder_ / "chunk-9.wav", "x");
       },
       "diarization_audio_invalid"},
      {"no recording folder",
       [](LiveDiarizationTest& t, ScriptedDiarization&) { fs::remove_all(t.folder_); },
       "filesystem_operation_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM stt_sessions");
    // A new double and a new handle for each case, so that no scripted answer or event carries
    // over and exactly one event can be expected.
    ScriptedDiarization diarization;
    app::testing::ManualAppHandle app(shared_state());
    const auto session = add_stopped_session(false);
    c.arrange(*this, diarization);
    diarization.diarize_live_session(app, session);

    const auto after = stored();
    EXPECT_EQ(after.diarization_state, "failed");
    EXPECT_EQ(after.diarization_error_code, c.code);
    // Segment a starts without a label and must still have none, since a failure stores no labels.
    EXPECT_EQ(text("SELECT speaker_label FROM transcript_segments WHERE id = 'a'"), std::nullopt);
    const auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              (std::pair<std::string, std::string>("stt-session", serialize_stt_session(after))));
    EXPECT_FALSE(fs::exists(folder_));
  }
}

TEST_F(LiveDiarizationTest, AFailedStoreWriteLeavesEverythingAndSendsNothing) {
  const auto session = add_stopped_session(false);
  // The run itself succeeds, but storing the labels fails, and so does storing that failure. The
  // ending then stops before it removes the folder or sends the event.
  exec("DELETE FROM stt_sessions");
  diarization_.run_result = std::vector<DiarizationTurn>{{0, 3000, 0}};
  diarization_.diarize_live_session(app_, session);
  EXPECT_TRUE(app_.events().empty());
  // The mix is missing from the list because it is removed before the labels are stored.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"chunk-0.wav", "desktop-1000.wav"}));
}

TEST_F(LiveDiarizationTest, ALinkInPlaceOfTheFolderIsRemovedNotFollowed) {
  const auto session = add_stopped_session(false);
  const fs::path elsewhere = data_root() / "elsewhere";
  // The chunks are still found through the link, so the run completes and its ending meets a link
  // where the folder was.
  fs::rename(folder_, elsewhere);
  fs::create_directory_symlink(elsewhere, folder_);
  diarization_.run_result = std::vector<DiarizationTurn>{{0, 3000, 0}};
  diarization_.diarize_live_session(app_, session);
  EXPECT_EQ(stored().diarization_state, "completed");
  // symlink_status looks at the link itself. Following it would answer for the target, which is
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_)));
  EXPECT_TRUE(fs::exists(elsewhere / "chunk-0.wav"));
}

// Without model files beside the program, a live stop ends in the missing-model
// failure.
TEST_F(LiveDiarizationTest, TheProgramsDiarizationWithoutModelsFails) {
  const auto session = add_stopped_session(false);
  // Uses the built-in sizes and digests, and needs a test program that has no model files in its
  // resource folder.
  const LibraryDiarization library;
  library.diarize_live_session(app_, session);
  EXPECT_EQ(stored().diarization_state, "failed");
  EXPECT_EQ(stored().diarization_error_code, "diarization_model_missing");
  expect_one_session_event();
  EXPECT_FALSE(fs::exists(folder_));
}

}  // namespace
}  // namespace quorlen::ipc

namespace quorlen::ipc {
namespace {

// A stop with two speakers hands the session to the state's diarization on the
// blocking pool; its run's turns become the session's labels and speakers.
TEST_F(LiveDiarizationTest, AStoppedSessionIsLabelledThroughTheStatesDiarization) {
  // The test keeps its own pointer to the double, so it can read the calls after the state has
  // been given it.
  auto scripted = std::make_shared<ScriptedDiarization>();
  scripted->run_result = std::vector<DiarizationTurn>{{0, 1500, 3}, {1500, 3000, 8}};
  state().diarization = scripted;
  add_live_session("s2", {.state = "recording", .speakers = 2});
  add_segment("s2", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1000, .text = "one"});
  add_segment("s2", {.id = "b", .position = 1, .start_ms = 1000, .end_ms = 2000, .text = "two"});
  add_segment("s2", {.id = "c", .position = 2, .start_ms = 2000, .end_ms = 3000, .text = "three"});
  auto session = database::get_stt_session(state().database_handle, "s2");
  ASSERT_TRUE(session);
  auto folder = recording_dir(state(), *session);
  ASSERT_TRUE(folder);
  // Set by hand, because add_stopped_session is not used here and write_chunk writes into this
  // folder.
  folder_ = *folder;
  fs::create_directories(folder_);
  write_chunk("chunk-0.wav", 0.25f);
  write_chunk("desktop-1000.wav", 0.5f);

  // Shared, because the queued job holds the handle until it has run.
  auto app = std::make_shared<app::testing::ManualAppHandle>(shared_state());
  auto stopped = stop_live_stt(app, state(), {"s2"});
  ASSERT_TRUE(stopped) << stopped.error().code;
  // The stop answers before any diarization has happened: the job waits in the handle until
  // run_queued, so the double has seen no call yet.
  EXPECT_EQ(stopped->diarization_state, "running");
  EXPECT_TRUE(scripted->calls().empty());
  app->run_queued();

  ASSERT_EQ(scripted->calls().size(), 1u);
  EXPECT_EQ(scripted->calls()[0].audio_bytes.size(), 44u + 2 * 48000);
  auto after = database::get_stt_session(state().database_handle, "s2");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "completed");
  EXPECT_EQ(after->diarization_state, "completed");
  EXPECT_EQ(after->detected_speaker_count, 2);
  // b overlaps both turns by 500 ms: the later one wins.
  EXPECT_EQ(text("SELECT speaker_label FROM transcript_segments WHERE id = 'a'"), "Speaker 1");
  EXPECT_EQ(text("SELECT speaker_label FROM transcript_segments WHERE id = 'b'"), "Speaker 2");
  EXPECT_EQ(text("SELECT speaker_label FROM transcript_segments WHERE id = 'c'"), "Speaker 2");
  // The inner query sorts the rows, so the names are joined in the order of the speaker index.
  EXPECT_EQ(text("SELECT group_concat(display_name, ',') FROM (SELECT display_name FROM "
                 "stt_speakers WHERE session_id = 's2' ORDER BY speaker_index)"),
            "Speaker 1,Speaker 2");
  const auto events = app->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            (std::pair<std::string, std::string>("stt-session", serialize_stt_session(*after))));
  EXPECT_FALSE(fs::exists(folder_));
}

}  // namespace
}  // namespace quorlen::ipc

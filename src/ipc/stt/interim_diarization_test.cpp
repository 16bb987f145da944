/*
 * Checks how speaker labelling ends when no model files can be used: the error answered, the
 * diarization state stored, whether the recording folder stays and what is announced. The tests
 * put sessions into the fixture's database and audio under its data root, run the interim
 * labelling or its failure ending, then read the row, the folder and the sent events back. A
 * session is read from the store before the run, because the code under test is given the row and
 * not its id.
 */
#include "ipc/stt/interim_diarization.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/testing/manual_app_handle.h"
#include "infrastructure/database/stt_session_store.h"
#include "ipc/stt/testing/transcript_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class InterimDiarizationTest : public testing::TranscriptTest {
 protected:
  InterimDiarizationTest() : app_(std::make_shared<app::testing::ManualAppHandle>(shared_state())) {}

  // Both paths are spelled out here instead of asking recording_dir, so a change of the folder
  // layout makes these tests fail.
  fs::path cache_folder(const std::string& id) const { return data_root() / "cache/stt-live" / id; }
  fs::path kept_folder(const std::string& id) const {
    return data_root() / "projects/p1/recordings" / id;
  }
  static void write_chunk(const fs::path& folder) {
    fs::create_directories(folder);
    // Not a decodable recording: the tests check just whether the file is still there.
    std::ofstream(folder / "chunk-0.wav") << "RIFF";
  }

  std::shared_ptr<app::testing::ManualAppHandle> app_;
};

TEST_F(InterimDiarizationTest, EveryRunAnswersThatTheModelsAreMissing) {
  const AppError missing = make_error("diarization_model_missing", "stt.diarizationFailed", true);
  const InterimDiarization diarization;
  EXPECT_EQ(diarization.models_dir().error(), missing);
  EXPECT_EQ(diarization.run(data_root() / "a.wav", data_root(), 2).error(), missing);
}

TEST_F(InterimDiarizationTest, FailedLiveRunStoresTheCodeRemovesUnkeptAudioAndAnnounces) {
  struct Case {
    const char* name;
    bool raw_recording;
    bool folder_stays;
  };
  const Case cases[] = {{"cached", false, false}, {"kept", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the session id, so both rows fit in one database.
    add_live_session(c.name, {.state = "completed", .raw_recording = c.raw_recording, .speakers = 2});
    const fs::path folder = c.raw_recording ? kept_folder(c.name) : cache_folder(c.name);
    write_chunk(folder);
    auto session = database::get_stt_session(state().database_handle, c.name);
    ASSERT_TRUE(session.has_value());
    // The handle gathers events over both cases, so the second case starts from 1 and not from 0.
    const size_t before = app_->events().size();

    InterimDiarization().diarize_live_session(*app_, *session);

    EXPECT_EQ(fs::exists(folder / "chunk-0.wav"), c.folder_stays);
    EXPECT_EQ(fs::exists(folder), c.folder_stays);
    auto stored = database::get_stt_session(state().database_handle, c.name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->diarization_state, "failed");
    EXPECT_EQ(stored->diarization_error_code, "diarization_model_missing");
    EXPECT_EQ(stored->state, "completed");
    auto events = app_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().first, "stt-session");
    json payload = json::parse(events.back().second);
    EXPECT_EQ(payload["id"], c.name);
    EXPECT_EQ(payload["diarizationState"], "failed");
    EXPECT_EQ(payload["diarizationErrorCode"], "diarization_model_missing");
  }
}

TEST_F(InterimDiarizationTest, FailedStoreWriteLeavesTheAudioAndSendsNothing) {
  add_live_session("gone", {.state = "completed", .speakers = 2});
  auto session = database::get_stt_session(state().database_handle, "gone");
  ASSERT_TRUE(session.has_value());
  // The session read above outlives its row, so the ending has a session to work on but its store
  // write finds none.
  exec("DELETE FROM stt_sessions WHERE id = 'gone'");
  write_chunk(cache_folder("gone"));

  finish_failed_live_diarization(*app_, *session,
                                 make_error("diarization_failed", "stt.diarizationFailed", true));

  EXPECT_TRUE(fs::exists(cache_folder("gone") / "chunk-0.wav"));
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(InterimDiarizationTest, StateWithoutItsOwnUsesTheInterimOne) {
  EXPECT_NE(dynamic_cast<const InterimDiarization*>(&diarization_of(state())), nullptr);
  state().diarization = std::make_shared<InterimDiarization>();
  // The same address shows that the state's own object is handed out, not a copy.
  EXPECT_EQ(&diarization_of(state()), state().diarization.get());
}

}  // namespace
}  // namespace quorlen::ipc

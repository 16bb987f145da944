/*
 * Runs the job worker against the fixture's store with a fake voice, and compares what is left in
 * three places: the job's row, the files in the generated folder and the events sent out. Most
 * tests queue a job, let the manual handle run the worker on the test's own thread, and step in
 * through hooks at an event, at an output step or inside a store statement. Tests that need their
 * own pauses call the worker's body directly and must set job_worker_started first. Real threads
 * appear where stopping, cancelling or competing starts are the subject.
 */
#include "ipc/job_worker.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/testing/manual_app_handle.h"
#include "common/hashing.h"
#include "common/storage_space.h"
#include "common/testing/storage_faults.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/database/job_payload.h"
#include "infrastructure/database/jobs.h"
#include "infrastructure/provider/testing/fake_say.h"
#include "infrastructure/synthesis/segment_planning.h"
#include "ipc/queue_commands.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using Kind = TtsTextEffectKind;

// A manual handle that lets a test act when an event goes out, on the worker's
// own thread, as another command would between two steps of the worker.
class HookedHandle : public app::testing::ManualAppHandle {
 public:
  using ManualAppHandle::ManualAppHandle;
  // The event is recorded before the hook runs, so a hook that cancels the job finds its own
  // trigger already in the list and the cancelled event comes after it. The hook runs inside the
  // worker's call to emit; the worker goes on when it returns.
  void emit(std::string_view event, std::string_view payload) override {
    ManualAppHandle::emit(event, payload);
    if (on_emit) on_emit(nlohmann::json::parse(payload));
  }
  // Throws once from the next state() call when set.
  std::shared_ptr<application::AppState> state() const override {
    // Cleared before the throw, so the next call, such as the one a later worker makes at its
    // start, gets the state again. The flag is mutable because state() is const.
    if (throw_from_state) {
      throw_from_state = false;
      throw std::runtime_error("the state went away");
    }
    return ManualAppHandle::state();
  }
  std::function<void(const nlohmann::json&)> on_emit;
  mutable bool throw_from_state = false;
};

// (status, completedUnits) of every job-progress event of one job.
using Progress = std::vector<std::pair<std::string, int>>;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own voice, handle and project p1. The fake voice is put in place before a
// worker can start, so a job's speech goes to it and its runs can be counted.
class WorkerTest : public testing::StateTest {
 protected:
  WorkerTest() {
    state().say_tool = say.tool();
    add_project("p1");
  }

  // A pause above zero splits the text at its words: "one two three" with 100 gives three
  // segments, while a single word stays one segment.
  static SynthesisRequest request(std::string text, std::uint32_t pause = 0) {
    SynthesisRequest r;
    r.project_id = "p1";
    r.text = std::move(text);
    r.voice_id = "macos-native-tts:Alex";
    r.engine_id = "macos-native-tts";
    r.locale = "en-US";
    r.rate = 1.0f;
    r.pitch = 0.0f;
    r.volume = 1.0f;
    r.word_pause_ms = pause;
    return r;
  }

  // Queues the job as the synthesize command does.
  void enqueue(const std::string& id, const SynthesisRequest& r) {
    database::JobSummary summary;
    summary.id = id;
    // A request with some other project id gets a summary without a project. The worker builds its
    // path from the request, so the odd id still reaches the check under test.
    if (r.project_id == "p1") summary.project_id = "p1";
    summary.label = "Job " + id;
    summary.engine_location = EngineLocation::kLocal;
    auto segments = synthesis::split_synthesis_segments(r);
    // A request that cannot be split still has to be queued so that the worker can fail it; it
    // then counts as one unit.
    summary.total_units = segments ? synthesis::count_job_units(*segments).value_or(0) : 1;
    summary.updated_at = 1;
    ASSERT_TRUE(database::enqueue_synthesis_job(state().database_handle, summary, "{}", r));
  }

  // ensure_job_worker merely hands the worker's body to the handle; run_queued executes it on this
  // thread. When this returns, the worker has left and its results can be read without waiting.
  void run_worker() {
    ensure_job_worker(app);
    app->run_queued();
  }

  database::JobSummary job(const std::string& id) {
    auto summary = database::get_job_summary(state().database_handle, id);
    EXPECT_TRUE(summary.has_value());
    return summary.value_or(database::JobSummary{});
  }

  // Keeps the order of sending and skips other jobs' events, though the event name is checked for
  // those too.
  Progress progress_of(const std::string& id) {
    Progress out;
    for (const auto& [name, payload] : app->events()) {
      EXPECT_EQ(name, "job-progress");
      auto j = nlohmann::json::parse(payload);
      if (j["id"] == id) out.emplace_back(j["status"], j["completedUnits"]);
    }
    return out;
  }

  fs::path generated() const { return data_root() / "projects/p1/generated"; }

  // Names in the generated folder left by the worker or the voice.
  std::vector<std::string> leftovers() {
    // The error code turns a folder that does not exist into an empty list, as for a job refused
    // before it had one.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(generated(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".quorlen-") || name.ends_with(".input.txt")) names.push_back(name);
    }
    return names;
  }

  // What cancel_job leaves: the job cancelled in the store and its flag set.
  void cancel_now(const std::string& id) {
    // The status is written before the flag is set. A worker that sees the flag does not touch the
    // status again and sends the stored summary as its last event; with the flag first, that event
    // could still say running. The flag is registered just while the worker has the job, so
    // calling this earlier or later fails the test.
    const std::string_view from[] = {"queued", "running"};
    ASSERT_TRUE(database::transition_job_status(state().database_handle, id, from,
                                                JobStatus::kCancelled, 0, std::nullopt, false));
    auto flags = state().cancel_flags.lock();
    ASSERT_TRUE(flags.has_value());
    auto it = (*flags)->find(id);
    ASSERT_NE(it, (*flags)->end());
    it->second->cancel();
  }

  provider::testing::FakeSay say;
  std::shared_ptr<HookedHandle> app = std::make_shared<HookedHandle>(shared_state());
};

TEST_F(WorkerTest, AOneSegmentJobBecomesItsArtifact) {
  enqueue("j1", request("Hello there"));
  run_worker();
  auto done = job("j1");
  EXPECT_EQ(done.status, JobStatus::kCompleted);
  EXPECT_EQ(done.completed_units, 1);
  EXPECT_EQ(done.total_units, 1);
  // The first event follows the move to running, the second the voice's one unit, and the last is
  // sent by finish once the artifact row is committed.
  EXPECT_EQ(progress_of("j1"), (Progress{{"running", 0}, {"running", 1}, {"completed", 1}}));

  const fs::path file = generated() / "j1.wav";
  ASSERT_EQ(say.runs().size(), 1u);
  // The voice writes a hidden name in the job's work folder; the whole file
  // then takes the job's name, and the folder goes.
  const fs::path spoken = say.runs()[0][7];
  // Argument 7 of a voice run is the file it was told to write.
  EXPECT_EQ(spoken.parent_path(), generated() / ".quorlen-job-j1");
  EXPECT_FALSE(fs::exists(spoken.parent_path()));
  EXPECT_TRUE(spoken.filename().string().starts_with(".quorlen-output-")) << spoken;
  EXPECT_FALSE(fs::exists(spoken));
  EXPECT_EQ(text("SELECT artifact_kind FROM job_artifacts WHERE job_id = 'j1'"), "audio");
  EXPECT_EQ(text("SELECT relative_path FROM job_artifacts WHERE job_id = 'j1'"),
            "projects/p1/generated/j1.wav");
  EXPECT_EQ(count("SELECT byte_size FROM job_artifacts WHERE job_id = 'j1'"),
            static_cast<std::int64_t>(fs::file_size(file)));
  // Hashed afresh from the file under its final name, while the row holds the digest taken under
  // the hidden name: the rename must not change the content.
  EXPECT_EQ(text("SELECT sha256 FROM job_artifacts WHERE job_id = 'j1'"),
            sha256_hex(file_text(file)));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(state().job_worker_started.load());
  EXPECT_TRUE((*state().cancel_flags.lock())->empty());
}

TEST_F(WorkerTest, WordPausesJoinSegmentPauseSegmentWithFiveEvents) {
  enqueue("j1", request("one two three", 100));
  run_worker();
  EXPECT_EQ(
      progress_of("j1"),
      (Progress{{"running", 0}, {"running", 1}, {"running", 2}, {"running", 3}, {"completed", 3}}));
  ASSERT_EQ(say.runs().size(), 3u);
  // A word pause sends the segments through local processing, so the voice writes an effects
  // source and the segment file is rendered from it.
  for (const auto& run : say.runs()) {
    EXPECT_TRUE(fs::path(run[7]).filename().string().starts_with(".quorlen-effects-source-"));
  }

  // The joined file: speech, 100 ms of silence, speech, the same silence, speech.
  auto audio = audio::read_pcm_wav(generated() / "j1.wav");
  ASSERT_TRUE(audio.has_value());
  std::vector<std::pair<bool, size_t>> runs;  // (silent, frames)
  // Splits the samples into stretches of silence and speech. This depends on the spoken samples
  // not being exactly zero; a single zero would break a stretch in two and change the count of
  // five.
  for (float sample : audio->samples) {
    const bool silent = sample == 0.0f;
    if (runs.empty() || runs.back().first != silent) runs.emplace_back(silent, 0);
    ++runs.back().second;
  }
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_FALSE(runs[0].first);
  // 4,800 frames for 100 ms means 48,000 frames a second in the joined file.
  EXPECT_EQ(runs[1], std::make_pair(true, size_t{4800}));
  EXPECT_FALSE(runs[2].first);
  EXPECT_EQ(runs[3], std::make_pair(true, size_t{4800}));
  EXPECT_FALSE(runs[4].first);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WorkerTest, SegmentsWithoutLocalProcessingAreJoinedAsSpoken) {
  SynthesisRequest r = request("Hello brave world");
  // The effect covers bytes 6 to 11, the word "brave", which splits the text into "Hello ",
  // "brave" and " world". The voice can change its rate itself, so no local processing follows and
  // it writes the segment files directly.
  r.text_effects = {TtsTextEffect{6, 11, Kind::kRate, "1.5", std::nullopt}};
  enqueue("j1", r);
  run_worker();
  EXPECT_EQ(job("j1").status, JobStatus::kCompleted);
  ASSERT_EQ(say.runs().size(), 3u);
  EXPECT_EQ(say.runs()[1][3], "270");
  EXPECT_TRUE(say.runs()[1][7].find(".quorlen-segment-") != std::string::npos);
  auto layout = audio::read_wav_layout(generated() / "j1.wav");
  ASSERT_TRUE(layout.has_value());
  // 100 frames of 2 bytes per byte of "Hello ", "brave", " world" at the voice's rate.
  EXPECT_EQ(layout->data_length, 200u * 17u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WorkerTest, AnUnreadablePayloadFailsItsJobAndTheNextOneRuns) {
  // Position 0 puts the bad job at the head of the queue, and its payload names a kind that does
  // not fit a speech job. It has to leave the queue for the good one to be reached.
  exec(
      "INSERT INTO jobs(id, label, kind, status, engine_location, total_units, "
      "effective_settings_json, created_at, updated_at) VALUES ('bad', 'Bad', 'tts_synthesis', "
      "'queued', 'local', 1, '{}', 1, 1);"
      "INSERT INTO job_inputs(job_id, payload_version, payload_json, created_at) VALUES ('bad', "
      "1, '{\"kind\":\"stt_transcription\",\"request\":{}}', 1);"
      "INSERT INTO job_queue_order(job_id, position, updated_at) VALUES ('bad', 0, 1);");
  enqueue("good", request("Fine"));
  run_worker();
  auto bad = job("bad");
  EXPECT_EQ(bad.status, JobStatus::kFailed);
  EXPECT_EQ(bad.error_code, "job_payload_invalid");
  EXPECT_FALSE(bad.retryable);
  EXPECT_EQ(bad.completed_units, 0);
  // There is no running event: an unreadable payload takes the job from queued straight to failed.
  EXPECT_EQ(progress_of("bad"), (Progress{{"failed", 0}}));
  EXPECT_EQ(job("good").status, JobStatus::kCompleted);
}

TEST_F(WorkerTest, FailuresEndTheJobFailedWithNothingLeft) {
  // The runs column shows how far a case gets: 0 means the job was refused before the voice was
  // used, 1 that the voice ran and the job ended on its result.
  struct Case {
    const char* name;
    SynthesisRequest request;
    const char* conf_key;  // fake behaviour, or nullptr
    std::string code;
    bool retryable;
    size_t runs;  // of the voice
  };
  // Takes the request by value, so a case changes its own copy.
  auto with = [](SynthesisRequest r, auto change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"voice fails", request("Hello"), "exit", "macos_synthesis_failed", false, 1},
      {"project ..", with(request("Hello"), [](auto& r) { r.project_id = ".."; }), nullptr,
       "validation_failed", false, 0},
      {"absolute project", with(request("Hello"), [](auto& r) { r.project_id = "/tmp"; }), nullptr,
       "validation_failed", false, 0},
      {"nested project", with(request("Hello"), [](auto& r) { r.project_id = "p1/generated"; }),
       nullptr, "validation_failed", false, 0},
      {"two segments as mp3",
       with(request("one two", 100), [](auto& r) { r.output_format = AudioFormat::kMp3; }), nullptr,
       "validation_failed", false, 0},
      {"local effect as mp3",
       with(request("Hello", 100),
            [](auto& r) {  // one word: one segment, carrying the effect
              r.output_format = AudioFormat::kMp3;
              r.text_effects = {TtsTextEffect{0, 5, Kind::kSoft, std::nullopt, std::nullopt}};
            }),
       nullptr, "validation_failed", false, 0},
      {"output not a wave file", request("Hello"), "garbage", "audio_invalid", false, 1},
      {"segment not a wave file",
       with(request("Hello brave world"),
            [](auto& r) {
              r.text_effects = {TtsTextEffect{6, 11, Kind::kRate, "1.5", std::nullopt}};
            }),
       "garbage", "audio_invalid", false, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new voice for each case starts with no recorded runs and none of the settings of the case
    // before. The tool in the state is replaced first, because the previous voice is gone by now.
    provider::testing::FakeSay voice;
    state().say_tool = voice.tool();
    if (c.conf_key) voice.set(c.conf_key, "1");
    const std::string id = "f" + std::to_string(n++);
    enqueue(id, c.request);
    run_worker();
    auto failed = job(id);
    EXPECT_EQ(failed.status, JobStatus::kFailed);
    EXPECT_EQ(failed.error_code, c.code);
    EXPECT_EQ(failed.retryable, c.retryable);
    // The move to failed writes 0 units, whatever the job had counted before its file was turned
    // down.
    EXPECT_EQ(failed.completed_units, 0);
    // For three segments the count is still 1: the first file is validated before the second
    // segment is spoken.
    EXPECT_EQ(voice.runs().size(), c.runs);
    EXPECT_EQ(progress_of(id).back(), std::make_pair(std::string("failed"), 0));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(generated() / (id + ".wav")));
    EXPECT_FALSE(fs::exists(generated() / (id + ".mp3")));
  }
  EXPECT_FALSE(fs::exists(data_root() / "projects/generated"));
  // This is where "projects/../generated" would lead if ".." were accepted as a project id.
  EXPECT_FALSE(fs::exists(data_root() / "generated"));
}

// Whatever the job's shape, one that meets a full disk fails storage_full,
// retryable, with nothing left, and a retry once there is room completes it.
TEST_F(WorkerTest, AFullDiskFailsTheJobRetryablyAndARetryCompletesIt) {
  struct Case {
    const char* name;
    SynthesisRequest request;
    bool voice_fails;  // the voice's own write meets the full disk
  };
  const Case cases[] = {
      {"the system voice", request("Hello"), true},
      {"word pauses", request("one two three", 100), false},
      {"a local effect",
       [] {
         SynthesisRequest r = request("Hello");
         r.text_effects = {TtsTextEffect{0, 5, Kind::kSoft, std::nullopt, std::nullopt}};
         return r;
       }(),
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "full" + std::to_string(n++);
    enqueue(id, c.request);
    {
      // The faults are confined to this block, so there is room again by the time of the retry.
      // The voice runs outside the worker's own file writes, so its full disk is imitated by an
      // exit code together with a free space of zero.
      say.set("exit", c.voice_fails ? "1" : "0");
      // The same exit code without this hook gives macos_synthesis_failed, as in the failures
      // test; the missing space is what makes it storage_full and retryable.
      ScopedFreeSpaceHook room([](const fs::path&) { return std::optional<std::uint64_t>(0); });
      std::optional<ScopedStorageFault> full;
      // For the other shapes the voice succeeds, and the worker's own writes below the generated
      // folder meet the fault.
      if (!c.voice_fails) full.emplace(quorlen::testing::full_under(generated()));
      run_worker();
    }
    auto failed = job(id);
    EXPECT_EQ(failed.status, JobStatus::kFailed);
    EXPECT_EQ(failed.error_code, "storage_full");
    EXPECT_TRUE(failed.retryable);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(generated() / (id + ".wav")));

    say.set("exit", "0");
    // Only run_queued follows, so retry_job has to start the worker as well as queue the job.
    auto retried = retry_job(app, state(), IdRequest{id});
    ASSERT_TRUE(retried.has_value()) << retried.error().code;
    app->run_queued();
    EXPECT_EQ(job(id).status, JobStatus::kCompleted);
    EXPECT_TRUE(fs::exists(generated() / (id + ".wav")));
  }
}

TEST_F(WorkerTest, AnOutputLeftByAnEarlierAttemptIsReplaced) {
  fs::create_directories(generated());
  quorlen::testing::write_text(generated() / "j1.wav", "an earlier, broken attempt");
  enqueue("j1", request("Hello"));
  // The earlier attempt's row too.
  exec(
      "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
      "created_at) VALUES ('earlier', 'j1', 'audio', 'projects/p1/generated/j1.wav', 26, 1)");
  run_worker();
  EXPECT_EQ(job("j1").status, JobStatus::kCompleted);
  // A 44-byte header and 200 bytes for each of the five letters of "Hello" make 1,044 bytes,
  // against 26 in the file that stood there before.
  EXPECT_EQ(fs::file_size(generated() / "j1.wav"), 44u + 200u * 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_artifacts WHERE job_id = 'j1'"), 1);
  EXPECT_EQ(count("SELECT byte_size FROM job_artifacts WHERE job_id = 'j1'"), 44 + 200 * 5);
}

TEST_F(WorkerTest, AnEarlierRowThatCannotBeDroppedKeepsItsFile) {
  fs::create_directories(generated());
  quorlen::testing::write_text(generated() / "j1.wav", "an earlier attempt");
  enqueue("j1", request("Hello"));
  // A TEMP trigger belongs to the connection that creates it, so it acts on the worker's delete
  // because both use the store's one connection. ABORT undoes the delete and makes the statement
  // fail.
  exec(
      "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
      "created_at) VALUES ('earlier', 'j1', 'audio', 'projects/p1/generated/j1.wav', 18, 1);"
      "CREATE TEMP TRIGGER keep_rows BEFORE DELETE ON job_artifacts BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  run_worker();
  auto failed = job("j1");
  EXPECT_EQ(failed.status, JobStatus::kFailed);
  EXPECT_EQ(failed.error_code, "database_operation_failed");
  EXPECT_TRUE(failed.retryable);
  // The row is dropped before the old file is removed and before any speech, so a refusal at that
  // point leaves both row and file as they were and costs no voice run.
  EXPECT_TRUE(say.runs().empty());
  EXPECT_EQ(file_text(generated() / "j1.wav"), "an earlier attempt");
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_artifacts WHERE id = 'earlier'"), 1);
}

TEST_F(WorkerTest, ACompletionABusyStoreRefusesFailsTheJobOnceTheStoreAnswers) {
  // Another program's lock is met at once instead of after the store's wait.
  exec("PRAGMA busy_timeout = 0");
  sqlite3* other = nullptr;
  ScopedOutputStepHook hook([&](OutputStep step) -> Result<void> {
    // BEGIN IMMEDIATE takes the write lock but still lets others read, so the job's status can be
    // looked up during the pauses. The pointer stays non-null after the connection is closed,
    // which keeps the second job's check from locking the store again.
    if (step == OutputStep::kChecked && other == nullptr) {
      EXPECT_EQ(sqlite3_open(state().database_path.c_str(), &other), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return {};
  });
  std::vector<long> pauses;
  auto pause = [&](std::chrono::milliseconds wait) {
    pauses.push_back(wait.count());
    // Until the store answers, the job is not left for the next one.
    EXPECT_EQ(job("j1").status, JobStatus::kRunning);
    EXPECT_EQ(job("j2").status, JobStatus::kQueued);
    // The first two attempts to record the failure are refused. The lock is released inside the
    // second pause, so the third attempt succeeds.
    if (pauses.size() == 2) {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    }
  };
  enqueue("j1", request("First"));
  enqueue("j2", request("Second"));
  // Called directly so that the test can supply the pause; the flag is set here because
  // ensure_job_worker, which does it otherwise, is bypassed.
  state().job_worker_started.store(true);
  run_job_worker(app, pause);

  // The wait stays at one second and does not double, unlike the pauses for a start that cannot be
  // recorded.
  EXPECT_EQ(pauses, (std::vector<long>{1000, 1000}));
  auto failed = job("j1");
  EXPECT_EQ(failed.status, JobStatus::kFailed);
  EXPECT_EQ(failed.error_code, "database_busy");
  EXPECT_TRUE(failed.retryable);
  EXPECT_EQ(failed.completed_units, 0);
  EXPECT_EQ(progress_of("j1").back(), std::make_pair(std::string("failed"), 0));
  EXPECT_EQ(job("j2").status, JobStatus::kCompleted);
  EXPECT_FALSE(fs::exists(generated() / "j1.wav"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_artifacts WHERE job_id = 'j1'"), 0);

  // The page can retry it.
  ASSERT_TRUE(retry_job(app, state(), {"j1"}).has_value());
  app->run_queued();
  EXPECT_EQ(job("j1").status, JobStatus::kCompleted);
}

TEST_F(WorkerTest, CancellingStopsBeforeTheNextSegment) {
  app->on_emit = [this](const nlohmann::json& event) {
    // This event is sent from within the first segment's progress report, so the flag is set
    // before that segment's effects are rendered and before the loop comes to the second.
    if (event["completedUnits"] == 1 && event["status"] == "running") cancel_now("j1");
  };
  enqueue("j1", request("one two three", 100));
  run_worker();
  EXPECT_EQ(job("j1").status, JobStatus::kCancelled);
  EXPECT_EQ(say.runs().size(), 1u);
  // The last count is 0 because cancel_now writes 0 units with the status.
  EXPECT_EQ(progress_of("j1"), (Progress{{"running", 0}, {"running", 1}, {"cancelled", 0}}));
  EXPECT_FALSE(fs::exists(generated() / "j1.wav"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WorkerTest, CancellingWhileTheVoiceSpeaksKillsIt) {
  // A minute is far longer than the test should take: it finishes soon only if the cancel ends the
  // voice.
  say.set("delay_ms", "60000");
  std::thread canceller;
  app->on_emit = [&](const nlohmann::json& event) {
    // A joinable thread means the cancel is already under way. Assigning a second thread over it
    // would end the program.
    if (event["status"] != "running" || canceller.joinable()) return;
    // As cancel_job would, from another thread once the voice runs.
    canceller = std::thread([this] {
      // If the voice never starts, the job is cancelled after 20 seconds anyway, so the test fails
      // instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!say.started() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      cancel_now("j1");
    });
  };
  enqueue("j1", request("Hello"));
  run_worker();
  canceller.join();
  EXPECT_EQ(job("j1").status, JobStatus::kCancelled);
  EXPECT_EQ(progress_of("j1"), (Progress{{"running", 0}, {"cancelled", 0}}));
  EXPECT_FALSE(fs::exists(generated() / "j1.wav"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WorkerTest, StoppingEndsTheRunningJobAndTakesNoOther) {
  say.set("delay_ms", "60000");
  std::promise<void> running;
  bool told = false;
  app->on_emit = [&](const nlohmann::json& event) {
    // A promise can be fulfilled once; a second set_value would throw on the worker's thread.
    if (told || event["id"] != "j1" || event["status"] != "running") return;
    told = true;
    running.set_value();
  };
  enqueue("j1", request("Hello"));
  enqueue("j2", request("Second"));
  // Called here and not on the new thread, so the started flag is set for certain before
  // stop_job_worker waits on it.
  ensure_job_worker(app);
  std::thread worker([this] { app->run_queued(); });
  // The cancel flag is registered before the running event goes out, so after this wait the stop
  // finds a flag to set.
  running.get_future().wait();
  stop_job_worker(state());  // returns once the worker has left
  EXPECT_FALSE(state().job_worker_started.load());
  worker.join();

  // The start-up repair takes the running job; the queued one waits for the next start.
  EXPECT_EQ(job("j1").status, JobStatus::kRunning);
  EXPECT_EQ(job("j2").status, JobStatus::kQueued);
  EXPECT_FALSE(fs::exists(generated() / "j1.wav"));
  EXPECT_TRUE(leftovers().empty());
  // The stopping flag stays set for good, so a later start queues nothing even with j2 waiting.
  ensure_job_worker(app);
  EXPECT_EQ(app->run_queued(), 0);
}

TEST_F(WorkerTest, StoppingWithoutAWorkerReturnsAtOnce) {
  // With no worker started the wait has nothing to wait for, yet the stopping flag is set and
  // keeps the next start off.
  stop_job_worker(state());
  enqueue("j1", request("Hello"));
  ensure_job_worker(app);
  EXPECT_EQ(app->run_queued(), 0);
  EXPECT_EQ(job("j1").status, JobStatus::kQueued);
}

TEST_F(WorkerTest, AJobCancelledWhileQueuedIsNeverTaken) {
  enqueue("j1", request("Hello"));
  exec("UPDATE jobs SET status = 'cancelled' WHERE id = 'j1'");
  run_worker();
  EXPECT_TRUE(say.runs().empty());
  // A cancelled job is not listed as queued, so the worker finds an empty queue and leaves without
  // announcing anything.
  EXPECT_TRUE(app->events().empty());
}

TEST_F(WorkerTest, EnsuringTwiceStartsOneWorker) {
  enqueue("j1", request("Hello"));
  ensure_job_worker(app);
  ensure_job_worker(app);
  // The second call finds the started flag already set and hands nothing to the handle.
  EXPECT_EQ(app->run_queued(), 1);
  EXPECT_EQ(say.runs().size(), 1u);
}

TEST_F(WorkerTest, AJobQueuedWhileTheWorkerRunsIsTakenByIt) {
  bool queued_second = false;
  app->on_emit = [&](const nlohmann::json& event) {
    // Later events of j1 pass through here as well; without the guard they would queue j2 again
    // under the same id.
    if (queued_second || event["id"] != "j1") return;
    queued_second = true;
    enqueue("j2", request("Second"));
    ensure_job_worker(app);  // the flag is still set: nothing new starts
  };
  enqueue("j1", request("First"));
  ensure_job_worker(app);
  // One worker body did both jobs: after j1 it looks at the queue again before leaving.
  EXPECT_EQ(app->run_queued(), 1);
  EXPECT_EQ(job("j1").status, JobStatus::kCompleted);
  EXPECT_EQ(job("j2").status, JobStatus::kCompleted);
  EXPECT_EQ(say.runs().size(), 2u);
}

// Interrupts the store's next statement, then calls then_do at the first step
// of the statement after it (the worker's look at the queue once it has left).
class InterruptedLook {
 public:
  // The store keeps a raw pointer to this object, so it must outlive the worker's run. The tests
  // hold it in a block of its own, which also removes the handler before they query the store
  // again.
  InterruptedLook(database::Database& database, std::function<void()> then_do)
      : database_(database), then_do_(std::move(then_do)) {
    set([](void* self) { return static_cast<InterruptedLook*>(self)->step(); });
  }
  ~InterruptedLook() { set(nullptr); }
  bool looked_again() const { return phase_ > 1; }

 private:
  void set(int (*handler)(void*)) {
    // The handler is changed under the store's lock so that no statement is running meanwhile. The
    // count of 1 asks SQLite to call it as often as it can, so even a short query reaches it.
    auto guard = database::lock_database(database_);
    ASSERT_TRUE(guard.has_value());
    sqlite3_progress_handler((*guard)->raw(), 1, handler, this);
  }
  int step() {
    if (phase_ == 0) {
      phase_ = 1;
      // A non-zero answer makes SQLite abandon the statement, which the worker sees as a failed
      // look at the queue.
      return 1;
    }
    if (phase_ == 1) {
      phase_ = 2;
      // Runs in the middle of a statement with the store's lock held, so then_do must not use the
      // store. The phase has moved on already, so it is called once.
      if (then_do_) then_do_();
    }
    return 0;
  }
  database::Database& database_;
  std::function<void()> then_do_;
  int phase_ = 0;
};

TEST_F(WorkerTest, AJobTheFirstLookMissedIsTakenByTheLookAfterLeaving) {
  enqueue("j1", request("Hello"));
  {
    InterruptedLook look(state().database_handle, nullptr);
    // The first look fails, the worker clears its flag and looks again, finds j1, claims the flag
    // back and runs the job.
    run_worker();
    ASSERT_TRUE(look.looked_again());
  }
  EXPECT_EQ(job("j1").status, JobStatus::kCompleted);
  EXPECT_EQ(say.runs().size(), 1u);
  EXPECT_FALSE(state().job_worker_started.load());
}

TEST_F(WorkerTest, AWorkerStartedWhileTheLastOneLeftKeepsTheQueue) {
  enqueue("j1", request("Hello"));
  {
    // Another start claims the worker between this one's leaving and its last look.
    InterruptedLook look(state().database_handle, [&] { state().job_worker_started.store(true); });
    run_worker();
    ASSERT_TRUE(look.looked_again());
  }
  // The last look did find j1, but the claim failed because the flag was set again, so this worker
  // left the job alone.
  EXPECT_EQ(job("j1").status, JobStatus::kQueued);
  EXPECT_TRUE(say.runs().empty());
  EXPECT_TRUE(state().job_worker_started.load());  // the other worker's
  // No real second worker exists to clear it.
  state().job_worker_started.store(false);
}

TEST_F(WorkerTest, AWorkerEndedByAnExceptionLeavesItsJobFailedAndRetryable) {
  enqueue("j1", request("First"));
  enqueue("j2", request("Second"));
  // The job's first progress report, after its voice has spoken, meets an exception.
  bool armed = false;
  app->on_emit = [&](const nlohmann::json& event) {
    if (armed || event["id"] != "j1" || event["status"] != "running") return;
    armed = true;
    // Armed by the event that announces the start. The next state() call is then the one in
    // advance_job_progress, outside any handler there, so the exception travels up through the
    // running job.
    app->throw_from_state = true;
  };
  run_worker();
  ASSERT_TRUE(armed);
  ASSERT_FALSE(app->throw_from_state);
  const database::JobSummary ended = job("j1");
  EXPECT_EQ(ended.status, JobStatus::kFailed);
  EXPECT_TRUE(ended.retryable);
  EXPECT_EQ(ended.error_code, "app_interrupted");
  EXPECT_EQ(progress_of("j1"), (Progress{{"running", 0}, {"failed", 0}}));
  // The flag is taken out of the registry on the way out through the exception too.
  EXPECT_TRUE(state().cancel_flags.lock().value()->empty());
  // The exception ends the whole worker, so the second job waits for another start.
  EXPECT_EQ(job("j2").status, JobStatus::kQueued);
  // A later start is not kept off.
  run_worker();
  EXPECT_EQ(job("j2").status, JobStatus::kCompleted);
  EXPECT_EQ(job("j1").status, JobStatus::kFailed);
}

TEST_F(WorkerTest, AStartThatCannotBeRecordedIsRetriedWithGrowingPauses) {
  // Refuses the move to running and no other change of status, so the jobs stay queued while the
  // rest of the store works.
  const std::string refuse_start =
      "CREATE TEMP TRIGGER refuse_start BEFORE UPDATE OF status ON jobs WHEN NEW.status = "
      "'running' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  exec(refuse_start);
  std::vector<long> pauses;
  auto pause = [&](std::chrono::milliseconds wait) {
    pauses.push_back(wait.count());
    // The eighth pause lets j1 start. Its completed event puts the trigger back, j2 is refused
    // once, and the ninth pause lets that one start.
    if (pauses.size() == 8 || pauses.size() == 9) exec("DROP TRIGGER refuse_start;");
  };
  // Once the first job completes, the second one is refused once more.
  app->on_emit = [&](const nlohmann::json& event) {
    if (event["id"] == "j1" && event["status"] == "completed") exec(refuse_start);
  };
  enqueue("j1", request("First"));
  enqueue("j2", request("Second"));
  state().job_worker_started.store(true);
  run_job_worker(app, pause);
  // Doubling 32,000 would give 64,000, so the wait is capped at 60,000. The final 1,000 shows that
  // the completed job reset it.
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 1000}));
  EXPECT_EQ(job("j1").status, JobStatus::kCompleted);
  EXPECT_EQ(job("j2").status, JobStatus::kCompleted);
  EXPECT_EQ(say.runs().size(), 2u);
  EXPECT_FALSE(state().job_worker_started.load());
}

// A run time of real threads, for racing starts.
class ThreadedHandle : public application::AppHandle {
 public:
  explicit ThreadedHandle(std::shared_ptr<application::AppState> state)
      : state_(std::move(state)) {}
  // Destroying a thread that can still be joined ends the program, so the threads are waited for
  // first.
  ~ThreadedHandle() override { join(); }
  void spawn(Job job) override { spawn_blocking(std::move(job)); }
  void spawn_blocking(Job job) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(job));
  }
  void emit(std::string_view, std::string_view) override {}
  std::shared_ptr<application::AppState> state() const override { return state_; }
  dialog::DialogService& dialog() override { return *dialog_; }
  size_t started() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  // Takes one thread out under the lock and joins it outside, so a thread still running can start
  // another without a deadlock. The loop looks again after each join and so finds threads added
  // meanwhile.
  void join() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [](const std::thread& th) { return th.joinable(); });
        if (it == threads_.end()) return;
        // A thread that has been moved from is no longer joinable, so the search passes over it
        // next time.
        t = std::move(*it);
      }
      t.join();
    }
  }

 private:
  std::shared_ptr<application::AppState> state_;
  std::unique_ptr<dialog::DialogService> dialog_ =
      dialog::make_unavailable_dialog_service(dialog::DialogUnavailableCause::no_display);
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

TEST_F(WorkerTest, RacingStartsRunEveryJobExactlyOnce) {
  auto threaded = std::make_shared<ThreadedHandle>(shared_state());
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < 4; ++k) {
        enqueue("r" + std::to_string(p) + "-" + std::to_string(k), request("Go"));
        // Started after the job is committed. If a worker is just leaving, either its second look
        // finds the job or this call finds the flag clear and starts a new one.
        ensure_job_worker(threaded);
      }
    });
  }
  for (auto& t : producers) t.join();
  threaded->join();  // every worker has ended, so the queue was found empty
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'completed'"), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_artifacts"), 12);
  // Three producers with four jobs each make 12. Twelve voice runs show that no job was taken
  // twice, which the completed count alone would not.
  EXPECT_EQ(say.runs().size(), 12u);
  EXPECT_FALSE(state().job_worker_started.load());
}

TEST(HashArtifactFile, SizeAndDigest) {
  quorlen::testing::TempDir dir;
  quorlen::testing::write_text(dir / "empty", "");
  auto empty = hash_artifact_file(dir / "empty");
  ASSERT_TRUE(empty.has_value());
  // The first read meets the end of the file, so an empty file gives a size of 0 and a digest, not
  // an error.
  EXPECT_EQ(empty->byte_size, 0);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // With a buffer of 65,536 bytes this takes three full reads and a last one of 3,392, so the
  // digest must carry on across reads.
  const std::string bytes(200'000, 'x');  // several buffers
  quorlen::testing::write_text(dir / "big", bytes);
  auto big = hash_artifact_file(dir / "big");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->byte_size, 200'000);
  EXPECT_EQ(big->sha256, sha256_hex(bytes));

  auto missing = hash_artifact_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), filesystem_error());
}

}  // namespace
}  // namespace quorlen::ipc

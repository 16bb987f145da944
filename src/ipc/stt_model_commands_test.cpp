/*
 * Sends the commands by name through invoke and run_queued, then compares the exact JSON answers,
 * the files under the data root, the emitted events and the number of registry entries. The
 * fixture replaces the catalog with one made from three short strings and the network with a fake
 * host, which can stall in the middle of a body. Queued work runs on whichever thread calls
 * run_queued; the tests of concurrent downloads use this to keep one download stalled on a second
 * thread while the test's own thread sends further commands.
 */
#include "ipc/stt_model_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/testing/manual_app_handle.h"
#include "common/json_writer.h"
#include "infrastructure/whisper/testing/fake_model_host.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using app::testing::invoke;
using app::testing::ManualAppHandle;
using quorlen::testing::read_text;
using whisper::testing::FakeAnswer;
using whisper::testing::FakeRequest;
using whisper::testing::write_bytes;

// Counts the events it sends, so a test can wait for a download's progress.
class WatchedAppHandle : public ManualAppHandle {
 public:
  using ManualAppHandle::ManualAppHandle;
  // The base class handles the event before the counter goes up, so a waiter that wakes up finds
  // its events already there. A download can emit from another thread than the one waiting, hence
  // the mutex.
  void emit(std::string_view event, std::string_view payload) override {
    ManualAppHandle::emit(event, payload);
    std::lock_guard lock(mutex_);
    ++emitted_;
    changed_.notify_all();
  }
  // False when fewer than count events came within 30 s.
  bool wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is also tested before the first sleep, so events sent before the call count
    // too, and a spurious wakeup does not end the wait.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return emitted_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_ and not reset, so the count given to wait_for_events is a total since the
  // handle was made, not a number of further events.
  std::size_t emitted_ = 0;
};

// Without a field, safeDetails is null; with "locale" it is {"field":"locale"}. The remediation is
// fixed to null, and the arguments are inserted without escaping.
std::string error_json(const char* code, const char* key, bool retryable,
                       const char* field = nullptr) {
  std::string details = field ? std::string(R"({"field":")") + field + "\"}" : "null";
  return std::string(R"({"code":")") + code + R"(","messageKey":")" + key +
         R"(","remediation":null,"retryable":)" + (retryable ? "true" : "false") +
         R"(,"safeDetails":)" + details + "}";
}

// The outer "request" is the name of the command's argument. The id is inserted unescaped, so a
// quote in it would break the JSON.
std::string model_request(const std::string& id) {
  return R"({"request":{"modelId":")" + id + R"("}})";
}

// One status item as the list writes it.
std::string status_json(const char* id, const char* file, std::size_t size, bool installed,
                        bool active, bool multilingual, bool damaged = false) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string(R"({"id":")") + id + R"(","fileName":")" + file + R"(","byteSize":)" +
         std::to_string(size) + R"(,"installed":)" + flag(installed) + R"(,"active":)" +
         flag(active) + R"(,"multilingual":)" + flag(multilingual) + R"(,"damaged":)" +
         flag(damaged) + "}";
}

class SttModelCommandsTest : public testing::StateTest {
 protected:
  // The members are already built when this body runs. The catalog is made from contents_, so a
  // model file counts as intact only with exactly those bytes.
  SttModelCommandsTest() {
    state().stt_models = whisper::testing::catalog_for(contents_);
    state().network_seam = host_.seam();
  }

  // The one answer of a call command.
  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    auto invocation = invoke(app_, name, args);
    EXPECT_TRUE(invocation.known);
    // Work that invoke has queued runs here, on the calling thread, so the log holds the answer
    // when this returns.
    app_->run_queued();
    EXPECT_EQ(invocation.log->size(), 1u) << name;
    // EXPECT_EQ does not leave the function, so a missing answer must be caught before answers[0]
    // is read. The pair returned instead equals no answer that a test expects.
    if (invocation.log->size() != 1) return {false, ""};
    return invocation.log->answers[0];
  }
  // The whole expected list in catalog order. Flags exist for the first two models only; the third
  // is written as not installed. For example, list(true, false, false, false, true) is a first
  // model that is installed, inactive and damaged.
  std::string list(bool installed0, bool active0, bool installed1 = false, bool active1 = false,
                   bool damaged0 = false) {
    return "[" +
           status_json("base-en-q5", "ggml-base.en-q5_1.bin", contents_[0].size(), installed0,
                       active0, false, damaged0) +
           "," +
           status_json("small-multilingual-q5", "ggml-small-q5_1.bin", contents_[1].size(),
                       installed1, active1, true) +
           "," +
           status_json("medium-multilingual-q5", "ggml-medium-q5_0.bin", contents_[2].size(), false,
                       false, true) +
           "]";
  }
  fs::path models() const { return data_root() / "models" / "stt"; }
  // 999 marks a registry that could not be locked; it differs from the counts the tests expect, so
  // the comparison fails.
  std::size_t registered() {
    auto flags = state().cancel_flags.lock();
    return flags ? (*flags)->size() : 999;
  }
  // Answers each request with the first model's bytes, which fits downloads of "base-en-q5". With
  // stall_after 4000, the body of 9000 bytes stops after 4000 until host_.release() is called.
  void serve_model(std::optional<std::size_t> stall_after = std::nullopt) {
    host_.set_responder([this, stall_after](const FakeRequest&, int) {
      return FakeAnswer{.body = contents_[0], .stall_after = stall_after};
    });
  }

  void second_download_while_first_runs(bool cancel);

  // The lengths are 9000, 11 and 12 bytes. The first is long enough to be stalled partway, which
  // leaves a partial file.
  std::array<std::string, 3> contents_{std::string(9000, 'b'), "small model", "medium model"};
  whisper::testing::FakeModelHost host_;
  std::shared_ptr<WatchedAppHandle> app_ = std::make_shared<WatchedAppHandle>(shared_state());
};

TEST_F(SttModelCommandsTest, ListSelectCapabilityRemove) {
  EXPECT_EQ(call("list_stt_models", "{}"), std::make_pair(true, list(false, false)));
  // Listing must not create the models directory.
  EXPECT_FALSE(fs::exists(models()));
  // The answer while no whisper model is active: the native engine, reported as unavailable, with
  // the requested locale at the end of the reason code.
  const std::string placeholder =
      R"({"engineId":"macos-native-stt","available":false,"offlineGuaranteed":false,)"
      R"("locales":[],"reasonCode":"on_device_capability_check_required:en-US",)"
      R"("supportsLive":false,"supportsDesktopAudio":false,"supportsImport":false,)"
      R"("supportsInterimResults":false,"supportsConfidence":false,"supportsWordTimestamps":false})";
  EXPECT_EQ(call("get_stt_capability", R"({"request":{"locale":"en-US"}})"),
            std::make_pair(true, placeholder));

  write_bytes(models() / "ggml-base.en-q5_1.bin", contents_[0]);
  // The remove further down must take this partial file along with the model.
  write_bytes(models() / "ggml-base.en-q5_1.bin.part", "left over");
  // A file in place makes the model installed but not active; that takes the marker written by the
  // select below.
  EXPECT_EQ(call("list_stt_models", "{}"), std::make_pair(true, list(true, false)));
  EXPECT_EQ(call("select_stt_model", model_request("base-en-q5")),
            std::make_pair(true, list(true, true)));
  EXPECT_EQ(read_text(models() / "active-model"), "base-en-q5");
  // With the marker written, the whisper engine answers instead of the native one. Its locales are
  // the requested "en-US" and the plain language "en".
  EXPECT_EQ(call("get_stt_capability", R"({"request":{"locale":"en-US"}})"),
            std::make_pair(
                true, std::string(R"({"engineId":"whisper.cpp:base-en-q5","available":true,)"
                                  R"("offlineGuaranteed":true,"locales":["en-US","en"],)"
                                  R"("reasonCode":null,"supportsLive":false,)"
                                  R"("supportsDesktopAudio":false,"supportsImport":true,)"
                                  R"("supportsInterimResults":false,"supportsConfidence":true,)"
                                  R"("supportsWordTimestamps":false})")));

  EXPECT_EQ(call("remove_stt_model", model_request("base-en-q5")),
            std::make_pair(true, list(false, false)));
  EXPECT_FALSE(fs::exists(models() / "ggml-base.en-q5_1.bin.part"));
  EXPECT_FALSE(fs::exists(models() / "active-model"));
  EXPECT_EQ(call("get_stt_capability", R"({"request":{"locale":"en-US"}})"),
            std::make_pair(true, placeholder));
}

TEST_F(SttModelCommandsTest, DamagedActiveModelIsListedAsDamagedUntilDownloadedAgain) {
  serve_model();
  // A download also makes the model active: the list shows it so without a select in between.
  ASSERT_EQ(call("download_stt_model", model_request("base-en-q5")),
            std::make_pair(true, list(true, true)));
  // The right size, other bytes: what a transcription would refuse.
  std::string damaged = contents_[0];
  // Turns one 'b' into 'x' and keeps the length at 9000, so a check of the size alone would not
  // notice.
  damaged[100] = 'x';
  write_bytes(models() / "ggml-base.en-q5_1.bin", damaged);
  // A damaged model stays installed in the list but is no longer shown as active.
  EXPECT_EQ(call("list_stt_models", "{}"),
            std::make_pair(true, list(true, false, false, false, true)));
  EXPECT_EQ(call("select_stt_model", model_request("base-en-q5")),
            std::make_pair(false, error_json("whisper_model_integrity_failed",
                                             "error.nativeUnavailable", false)));
  // Remove, then download again: the page's way out of it.
  EXPECT_EQ(call("remove_stt_model", model_request("base-en-q5")),
            std::make_pair(true, list(false, false)));
  EXPECT_EQ(call("download_stt_model", model_request("base-en-q5")),
            std::make_pair(true, list(true, true)));
}

TEST_F(SttModelCommandsTest, FailuresAnswerTheErrorObject) {
  // As long as the catalog's "small model", 11 bytes, so the refusal below has to come from the
  // content and not from the size.
  write_bytes(models() / "ggml-small-q5_1.bin", "SMALL MODEL");
  struct Case {
    const char* command;
    std::string args;
    std::string answer;
  };
  // The first seven cases are refused for their values and answer an error object. The last four
  // do not fit the request's shape and answer a plain JSON string instead. Model ids must match
  // exactly: a capital letter or a leading space is enough for a refusal.
  const Case cases[] = {
      {"select_stt_model", model_request("small-multilingual-q5"),
       error_json("whisper_model_integrity_failed", "error.nativeUnavailable", false)},
      {"select_stt_model", model_request("base-en-q5"),
       error_json("whisper_model_not_installed", "error.nativeUnavailable", false)},
      {"select_stt_model", model_request("Base-en-q5"),
       error_json("validation_failed", "error.validation", false, "stt_model")},
      {"remove_stt_model", model_request(" base-en-q5"),
       error_json("validation_failed", "error.validation", false, "stt_model")},
      {"get_stt_capability", R"({"request":{"locale":"en_US"}})",
       error_json("validation_failed", "error.validation", false, "locale")},
      {"get_stt_capability", R"({"request":{"locale":""}})",
       error_json("validation_failed", "error.validation", false, "locale")},
      {"get_stt_capability", R"({"request":{"locale":")" + std::string(36, 'a') + "\"}}",
       error_json("validation_failed", "error.validation", false, "locale")},
      {"select_stt_model", R"({"request":{}})",
       json::quote("invalid args `request` for command `select_stt_model`: missing field "
                   "`modelId`")},
      {"remove_stt_model", R"({"request":{"modelId":"a","modelId":"b"}})",
       json::quote("invalid args `request` for command `remove_stt_model`: duplicate field "
                   "`modelId`")},
      {"get_stt_capability", R"({"request":{"locale":7}})",
       json::quote("invalid args `request` for command `get_stt_capability`: invalid type: "
                   "integer `7`, expected a string")},
      {"download_stt_model", R"({"request":{"id":"base-en-q5"}})",
       json::quote("invalid args `request` for command `download_stt_model`: missing field "
                   "`modelId`")},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT_EQ, so the trace is what tells which of them failed.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), std::make_pair(false, c.answer));
  }
  // None of the refused selects may have written the marker.
  EXPECT_FALSE(fs::exists(models() / "active-model"));
}

TEST_F(SttModelCommandsTest, DownloadAnswersTheListAndReportsProgress) {
  serve_model();
  EXPECT_EQ(call("download_stt_model", model_request("base-en-q5")),
            std::make_pair(true, list(true, true)));
  auto events = app_->events();
  // How many events lie between the first and the last is left open. ASSERT stops the test here,
  // because front() and back() need a vector that is not empty.
  ASSERT_GE(events.size(), 2u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, "stt-model-download");
  // The first event comes before any data, with 0 of 9000 bytes.
  EXPECT_EQ(events.front().second,
            R"({"modelId":"base-en-q5","downloadedBytes":0,"totalBytes":9000})");
  EXPECT_EQ(events.back().second,
            R"({"modelId":"base-en-q5","downloadedBytes":9000,"totalBytes":9000})");
  EXPECT_EQ(registered(), 0u);
}

TEST_F(SttModelCommandsTest, DownloadOfAnUnknownModelLeavesNoEntry) {
  // The command registers its entry before the id is checked inside the download, so the empty
  // registry below shows that a failed download cleans up after itself too.
  EXPECT_EQ(call("download_stt_model", model_request("tiny")),
            std::make_pair(
                false, error_json("validation_failed", "error.validation", false, "stt_model")));
  EXPECT_EQ(registered(), 0u);
  // The id is refused before the host is asked for anything.
  EXPECT_TRUE(host_.requests().empty());
}

// Starts a download that stalls mid-body, checks that a second one is refused,
// then lets the first end: cancelled, or completed.
void SttModelCommandsTest::second_download_while_first_runs(bool cancel) {
  // Stalling at 4000 of 9000 bytes keeps the first download unfinished, and its name registered,
  // for as long as the checks below need.
  serve_model(4000);
  auto first = invoke(app_, "download_stt_model", model_request("base-en-q5"));
  // run_queued blocks until the stalled download ends, so it needs its own thread. The first
  // command is queued before the thread starts; otherwise the runner could find nothing to run.
  std::thread runner([this] { app_->run_queued(); });
  // However the test ends, the stalled answer goes on and the runner is joined.
  struct Join {
    whisper::testing::FakeModelHost& host;
    std::thread& runner;
    ~Join() {
      // The release has to come before the join, or the join would wait for a download that itself
      // waits for the host.
      host.release();
      // On the normal path the runner was joined further down. On an early return it was not, and
      // destroying a joinable std::thread terminates the program.
      if (runner.joinable()) runner.join();
    }
  } join{host_, runner};
  // This tells only that the host has stopped sending; the download may still be handling the
  // bytes, hence the second wait.
  ASSERT_TRUE(host_.wait_stalled());
  // The start and at least one chunk reported: the partial file has bytes.
  ASSERT_TRUE(app_->wait_for_events(2));

  EXPECT_EQ(call("download_stt_model", model_request("base-en-q5")),
            std::make_pair(false, error_json("model_download_in_progress", "error.generic", true)));
  // The refused download must leave the first one's entry in place, or a cancel could no longer
  // find it.
  EXPECT_EQ(registered(), 1u);
  if (cancel) {
    // The first one waits for its next chunk; the cancel still ends it.
    EXPECT_EQ(call("cancel_stt_model_download", model_request("base-en-q5")),
              std::make_pair(true, std::string("null")));
  } else {
    // Lets the remaining 5000 bytes follow, so the first download can complete.
    host_.release();
  }
  // After the join the first download has ended, and its log can be read without a race.
  runner.join();
  ASSERT_EQ(first.log->size(), 1u);
  if (cancel) {
    EXPECT_EQ(first.log->answers[0], std::make_pair(false, error_json("whisper_download_cancelled",
                                                                      "error.generic", true)));
    // A cancelled download keeps the bytes it already has in the partial file.
    EXPECT_TRUE(fs::exists(models() / "ggml-base.en-q5_1.bin.part"));
  } else {
    EXPECT_EQ(first.log->answers[0], std::make_pair(true, list(true, true)));
  }
  EXPECT_EQ(registered(), 0u);
}

TEST_F(SttModelCommandsTest, SecondDownloadIsRefusedAndTheFirstCompletes) {
  second_download_while_first_runs(false);
}

TEST_F(SttModelCommandsTest, CancelEndsAStalledDownload) { second_download_while_first_runs(true); }

TEST_F(SttModelCommandsTest, CancelWithoutADownloadChangesNothing) {
  // One id is in the catalog and one is not; both answer null, since the cancel looks only in the
  // registry.
  for (const char* id : {"base-en-q5", "not-a-model"}) {
    EXPECT_EQ(call("cancel_stt_model_download", model_request(id)),
              std::make_pair(true, std::string("null")));
  }
  EXPECT_EQ(registered(), 0u);
  // Not remembered for a download that starts later.
  serve_model();
  // The cancels above created no entry, and each download makes a flag of its own, so nothing
  // carries over to this one.
  EXPECT_EQ(call("download_stt_model", model_request("base-en-q5")),
            std::make_pair(true, list(true, true)));
}

TEST_F(SttModelCommandsTest, PoisonedRegistryIsALockFailure) {
  try {
    // The guard is still held when the exception unwinds through it. That poisons the registry,
    // and later lock calls get no access.
    auto guard = state().cancel_flags.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string failed = error_json("model_download_lock_failed", "error.generic", true);
  EXPECT_EQ(call("download_stt_model", model_request("base-en-q5")), std::make_pair(false, failed));
  EXPECT_EQ(call("cancel_stt_model_download", model_request("base-en-q5")),
            std::make_pair(false, failed));
  // The download gives up at the registry, before the host sees a request.
  EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
}  // namespace quorlen::ipc

/*
 * Sends commands by name with JSON text and checks the answers that land in a log. A call command
 * has answered by the time invoke returns; a task command's work waits in the ManualAppHandle
 * until run_queued drains it, so task tests check for an empty log first and for exactly one
 * answer afterwards. Entries built inside a test go straight to dispatch_entry, since their names
 * are not in the table, and let a handler throw, stay silent or hand work on. The last test swaps
 * in a handle with a real thread to hold blocking work open after its task has returned.
 */
#include "app/command_dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/testing/manual_app_handle.h"
#include "common/json_writer.h"
#include "ipc/testing/state_fixture.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::app {
namespace {

using testing::invoke;
using testing::ManualAppHandle;

class DispatchTest : public ipc::testing::StateTest {
 protected:
  // The handle works on the fixture's own state, so rows a command stores show up in count(), and
  // what a test puts into state() is what the commands see.
  DispatchTest() : app_(std::make_shared<ManualAppHandle>(shared_state())) {}

  // The one answer of a call command, or a test failure.
  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    // Nothing here drains the queue, so this helper suits call commands only: a task command would
    // leave the log empty and fail the size check.
    auto invocation = invoke(app_, name, args);
    EXPECT_TRUE(invocation.known) << name;
    EXPECT_EQ(invocation.log->size(), 1u) << name;
    // gtest's ASSERT macros need a void function, so this return is what keeps answers[0] from
    // being read on an empty log.
    if (invocation.log->size() != 1) return {false, ""};
    return invocation.log->answers[0];
  }
  // Answers the raw JSON. A refusal in plain text therefore still has its quotes and escapes,
  // while a structured error starts with a brace.
  std::string rejected_text(const std::string& name, const std::string& args) {
    auto [ok, json] = call(name, args);
    EXPECT_FALSE(ok);
    return json;
  }

  std::shared_ptr<ManualAppHandle> app_;
};

// Pins name, position and kind together. A new command needs its name in kNames at the same
// position as in the table, and in kTasks as well if it runs as a task.
TEST(CommandTableTest, SeventyOneNamesInOrderWithTheirKinds) {
  // Sixteen of the names run as tasks; every other name in kNames is expected to be a call.
  const char* const kTasks[] = {"list_voices",
                                "preview_voice",
                                "get_project_audio",
                                "get_job_audio",
                                "begin_audio_export",
                                "list_stt_models",
                                "download_stt_model",
                                "select_stt_model",
                                "remove_stt_model",
                                "import_media_for_transcription",
                                "begin_transcript_export",
                                "synthesize",
                                "connect_provider",
                                "test_provider",
                                "inspect_restore_backup",
                                "check_for_updates"};
  const char* const kNames[] = {"bootstrap_app",
                                "create_project",
                                "load_project",
                                "duplicate_project",
                                "rename_project",
                                "update_project_status",
                                "permanently_delete_project",
                                "save_settings",
                                "save_document",
                                "save_tts_project_settings",
                                "list_tts_engines",
                                "list_voices",
                                "get_tts_capabilities",
                                "preview_voice",
                                "discard_preview",
                                "get_project_audio",
                                "get_job_audio",
                                "begin_audio_export",
                                "resolve_audio_export",
                                "get_stt_capability",
                                "list_stt_models",
                                "download_stt_model",
                                "cancel_stt_model_download",
                                "select_stt_model",
                                "remove_stt_model",
                                "list_audio_input_devices",
                                "test_audio_input",
                                "load_stt_workspace",
                                "list_transcript_segments",
                                "start_live_stt",
                                "pause_live_stt",
                                "resume_live_stt",
                                "switch_live_stt_source",
                                "stop_live_stt",
                                "cancel_live_stt",
                                "import_media_for_transcription",
                                "update_transcript_segment",
                                "split_transcript_segment",
                                "merge_transcript_segment",
                                "delete_transcript_segment",
                                "restore_transcript_segment",
                                "save_stt_notes",
                                "add_stt_bookmark",
                                "recover_stt_session",
                                "delete_stt_recovery",
                                "begin_transcript_export",
                                "resolve_transcript_export",
                                "synthesize",
                                "cancel_job",
                                "retry_job",
                                "move_job",
                                "clear_completed_jobs",
                                "list_history",
                                "clear_history",
                                "connect_provider",
                                "test_provider",
                                "disconnect_provider",
                                "add_pronunciation",
                                "update_pronunciation",
                                "delete_pronunciation",
                                "create_backup",
                                "preview_retention",
                                "apply_retention",
                                "inspect_restore_backup",
                                "stage_restore_backup",
                                "preview_diagnostics",
                                "export_diagnostics",
                                "get_update_status",
                                "check_for_updates",
                                "open_update_download",
                                "open_about_link"};
  const std::set<std::string> tasks(std::begin(kTasks), std::end(kTasks));
  auto table = command_table();
  // Must stop the test on a mismatch: the loop runs to the table's size and indexes kNames with
  // it, so a longer table would read past the array.
  ASSERT_EQ(table.size(), std::size(kNames));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(table[i].name, kNames[i]);
    // Comparing the two booleans catches both mistakes, a task marked as a call and a call marked
    // as a task.
    EXPECT_EQ(table[i].kind == CommandKind::kTask, tasks.contains(kNames[i]));
    // Compares addresses, not names: the lookup has to hand out the table's own entry. A name
    // listed twice would fail here too, because one lookup cannot equal two addresses.
    EXPECT_EQ(find_command(kNames[i]), &table[i]);
  }
}

TEST_F(DispatchTest, NearMissesAreNotFoundAndStayUnanswered) {
  // Variations on a real name: changed case, a blank at either end, a prefix, one character too
  // many, and the empty name. A lookup that trimmed, folded case or matched prefixes would accept
  // one of them.
  for (const char* name : {"bootstrap_App", "Bootstrap_app", "bootstrap_app ", " bootstrap_app",
                           "bootstrap", "bootstrap_app_", "", "shell:event.listen"}) {
    SCOPED_TRACE(name);
    auto invocation = invoke(app_, name, "{}");
    EXPECT_FALSE(invocation.known);
    EXPECT_EQ(invocation.log->size(), 0u);
  }
  // run_queued answers how many jobs it ran, so zero shows that no unknown name left a task
  // behind.
  EXPECT_EQ(app_->run_queued(), 0);
}

TEST_F(DispatchTest, ArgumentFailureTexts) {
  // The text is the plain message; the quoting that makes it a JSON answer is added at the
  // comparison below.
  struct Case {
    std::string command;
    std::string args;
    std::string text;
  };
  // Similar inputs must give different texts: an absent key, null, an empty object and an empty
  // array each fail in their own way. The speakerCount of 256 is one past the largest u8, and its
  // request is complete so that reading gets as far as that second argument.
  const Case cases[] = {
      {"load_project", "{}",
       "invalid args `request` for command `load_project`: command load_project missing "
       "required key request"},
      {"load_project", R"({"request":{"id":5}})",
       "invalid args `request` for command `load_project`: invalid type: integer `5`, expected a "
       "string"},
      {"load_project", R"({"request":null})",
       "invalid args `request` for command `load_project`: invalid type: null, expected struct "
       "IdRequest"},
      {"load_project", R"({"request":{}})",
       "invalid args `request` for command `load_project`: missing field `id`"},
      {"load_project", R"({"request":[]})",
       "invalid args `request` for command `load_project`: invalid length 0, expected struct "
       "IdRequest with 1 element"},
      {"update_project_status", R"({"request":{"id":"a","status":"deleted"}})",
       "invalid args `request` for command `update_project_status`: unknown variant `deleted`, "
       "expected one of `active`, `archived`, `trashed`"},
      {"save_settings", R"({"request":{"theme":"dark","theme":"light"}})",
       "invalid args `request` for command `save_settings`: duplicate field `theme`"},
      {"save_document", R"({"request":{"projectId":"p","originalText":"o"}})",
       "invalid args `request` for command `save_document`: missing field `normalizedText`"},
      {"import_media_for_transcription",
       R"({"request":{"projectId":"p"},"locale":"en","speakerCount":256})",
       "invalid args `speakerCount` for command `import_media_for_transcription`: invalid value: "
       "integer `256`, expected u8"},
      {"import_media_for_transcription", R"({"request":{},"speakerCount":2})",
       "invalid args `request` for command `import_media_for_transcription`: missing field "
       "`projectId`"},
      {"merge_transcript_segment", R"({"request":{"id":"s"},"expectedRevision":"3"})",
       "invalid args `expectedRevision` for command `merge_transcript_segment`: invalid type: "
       "string \"3\", expected i64"},
      {"check_for_updates", R"({"manual":"yes"})",
       "invalid args `manual` for command `check_for_updates`: invalid type: string \"yes\", "
       "expected a boolean"},
      // a key given twice at the top level is refused as inside a record
      {"load_project", R"({"request":{"id":"a"},"request":{"id":"b"}})",
       "invalid args `request` for command `load_project`: duplicate field `request`"},
      // no text that is kept holds a NUL
      {"create_project",
       R"({"request":{"projectType":"tts_document","title":"a\u0000b","locale":"en-US"}})",
       R"(invalid args `request` for command `create_project`: invalid value: string "a\u0000b", expected a string without NUL characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    auto invocation = invoke(app_, c.command, c.args);
    ASSERT_TRUE(invocation.known);
    // The cases mix both kinds. Call commands have answered already, but
    // import_media_for_transcription and check_for_updates are tasks and answer only once the
    // queue runs.
    app_->run_queued();
    ASSERT_EQ(invocation.log->size(), 1u);
    EXPECT_FALSE(invocation.log->answers[0].first);
    // The refusal is a JSON string, so quotes and backslashes inside the message are escaped once
    // more, as in the cases that echo a string value.
    EXPECT_EQ(invocation.log->answers[0].second, json::quote(c.text));
  }
  // The refused save_settings and create_project calls must not have reached a handler that
  // writes, so both tables are still empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(DispatchTest, BytesPayloadAndMissingState) {
  // Passing no text at all stands for a call that came with a bytes payload instead of JSON.
  auto bytes = invoke(app_, "create_project", std::nullopt);
  ASSERT_EQ(bytes.log->size(), 1u);
  EXPECT_EQ(bytes.log->answers[0].second,
            json::quote("invalid args `request` for command `create_project`: command "
                        "create_project expected a value for key request but the IPC call used a "
                        "bytes payload"));

  // A handle without state. The request below is complete, so reading the arguments succeeds and
  // the failure comes from the state step that follows it.
  auto stateless = std::make_shared<ManualAppHandle>(nullptr);
  auto unmanaged = invoke(stateless, "rename_project", R"({"request":{"id":"a","title":"b"}})");
  ASSERT_EQ(unmanaged.log->size(), 1u);
  EXPECT_EQ(unmanaged.log->answers[0].second,
            json::quote("state not managed for field `state` on command `rename_project`. You "
                        "must call `.manage()` before using this command"));
}

TEST_F(DispatchTest, NothingButBlanksMayFollowTheArguments) {
  const std::string args =
      R"({"request":{"projectType":"tts_document","title":"t","locale":"en"}})";
  using namespace std::string_literals;
  // The s suffix makes this a std::string with its full length. As a plain literal it would end at
  // the NUL, nothing would be appended and the arguments would be valid.
  const std::string nul_tail = args + "\0 not json {{{"s;
  // The reported byte is a zero-based offset: args is 68 bytes long, so the first byte after the
  // closing brace, here the NUL, is byte 68.
  EXPECT_EQ(rejected_text("create_project", nul_tail),
            json::quote("invalid args `request` for command `create_project`: trailing "
                        "characters at byte " +
                        std::to_string(args.size())));
  EXPECT_FALSE(call("create_project", args + " not json {{{").first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);

  // Space, tab, carriage return and line feed are the blanks JSON allows, so this tail is accepted
  // and the one project is stored.
  auto [ok, json] = call("create_project", args + " \t\r\n");
  EXPECT_TRUE(ok) << json;
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(DispatchTest, ArrayFormReadsLikeObject) {
  add_project("p1");
  // Inside an array the fields are read by position, so "p1" becomes the id. The extra top-level
  // key is passed over without an error.
  auto [ok, json] = call("load_project", R"({"request":["p1"],"ignored":1})");
  ASSERT_TRUE(ok) << json;
  // Compares the whole text, which also fixes the order of the fields and that a missing document
  // and missing settings are written as null rather than left out.
  EXPECT_EQ(json,
            "{\"project\":{\"id\":\"p1\",\"title\":\"Seed\",\"projectType\":\"tts_document\","
            "\"status\":\"active\",\"locale\":\"en-US\",\"updatedAt\":1},\"document\":null,"
            "\"ttsSettings\":null}");
}

TEST_F(DispatchTest, ArgumentsAreReadBeforeTheHandler) {
  EXPECT_TRUE(rejected_text("test_audio_input", R"({"locale":7})")
                  .starts_with("\"invalid args `locale` for command `test_audio_input`: "));
  // With a valid locale the handler is reached and refuses with an object. An argument failure is
  // a JSON string instead, so the shape of the answer shows which stage gave it.
  EXPECT_EQ(rejected_text("test_audio_input", R"({"locale":"en-US"})"),
            "{\"code\":\"microphone_adapter_not_available\",\"messageKey\":"
            "\"error.nativeUnavailable\",\"remediation\":\"open_os_speech_settings\","
            "\"retryable\":false,\"safeDetails\":null}");
  EXPECT_EQ(rejected_text("cancel_job", R"({"request":{}})"),
            json::quote("invalid args `request` for command `cancel_job`: missing field `id`"));
}

TEST_F(DispatchTest, TaskAnswersAfterDispatchReturned) {
  // This request is incomplete, yet its refusal must also wait for the task: arguments are read
  // inside the task, not while dispatching.
  auto first = invoke(app_, "synthesize", R"({"request":{}})");
  // Has to be in place before the queue is drained, since list_voices does its work only then.
  state().vault = std::make_shared<platform::MemoryVault>();
  auto second = invoke(app_, "list_voices", R"({"request":{"engineId":"Azure"}})");
  ASSERT_TRUE(first.known && second.known);
  EXPECT_EQ(first.log->size(), 0u);
  EXPECT_EQ(second.log->size(), 0u);
  // Both tasks; list_voices then hands its work on to the blocking pool.
  EXPECT_EQ(app_->run_queued(), 3);
  ASSERT_EQ(first.log->size(), 1u);
  EXPECT_FALSE(first.log->answers[0].first);
  EXPECT_NE(first.log->answers[0].second.find("for command `synthesize`"), std::string::npos);
  ASSERT_EQ(second.log->size(), 1u);
  EXPECT_FALSE(second.log->answers[0].first);
  EXPECT_NE(second.log->answers[0].second.find(R"("safeDetails":{"field":"provider"})"),
            std::string::npos)
      << second.log->answers[0].second;
}

TEST_F(DispatchTest, ThrowingHolderPoisonsStoreAndCallIsAnsweredOnce) {
  // Static, because an entry must outlive its call. The handler is a plain function pointer, so
  // the lambda can capture nothing.
  static const CommandEntry kThrowing{"throwing", CommandKind::kCall, [](CommandCall& c) {
                                        auto state = c.state();
                                        // The guard is still held when the exception leaves the
                                        // handler, and unwinding through it is what poisons the
                                        // store for the last check of this test.
                                        auto guard =
                                            database::lock_database(state->database_handle);
                                        // Answers before throwing: the catch in dispatch must
                                        // notice this and not add a second answer.
                                        c.resolve("\"too early\"");
                                        throw std::runtime_error("handler failed");
                                      }};
  auto log = std::make_shared<testing::AnswerLog>();
  dispatch_entry(kThrowing, std::make_unique<CommandCall>("throwing", "{}", app_, log->sink()));
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->answers[0].second, "\"too early\"");

  // The opposite case, a throw with no answer given. Dispatch then has to answer itself, with
  // command_failed.
  static const CommandEntry kThrowingQuietly{"throwing", CommandKind::kCall,
                                             [](CommandCall&) { throw std::logic_error("x"); }};
  auto quiet = std::make_shared<testing::AnswerLog>();
  dispatch_entry(kThrowingQuietly,
                 std::make_unique<CommandCall>("throwing", "{}", app_, quiet->sink()));
  ASSERT_EQ(quiet->size(), 1u);
  EXPECT_FALSE(quiet->answers[0].first);
  EXPECT_NE(quiet->answers[0].second.find("\"command_failed\""), std::string::npos);

  // A well-formed request that would otherwise succeed is now refused, because the lock stays
  // poisoned for later commands.
  auto [ok, json] = call("create_project",
                         R"({"request":{"projectType":"tts_document","title":"t","locale":"en"}})");
  EXPECT_FALSE(ok);
  EXPECT_NE(json.find("\"database_lock_failed\""), std::string::npos) << json;
}

TEST_F(DispatchTest, HandedOnWorkAnswersOnTheBlockingPoolOnce) {
  struct Case {
    const char* name;
    void (*work)(CommandCall&);
    bool ok;
    const char* answer_part;
  };
  // Work that returns without answering and work that throws end alike, with a command_failed
  // answer, so the caller is never left waiting.
  const Case cases[] = {
      {"answers", [](CommandCall& c) { c.resolve("\"late\""); }, true, "\"late\""},
      {"returns unanswered", [](CommandCall&) {}, false, "\"command_failed\""},
      {"throws", [](CommandCall&) { throw std::runtime_error("x"); }, false, "\"command_failed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry's lambda cannot capture, so it reaches the current case through this static. It is
    // assigned separately on each round because a static's initializer runs only once.
    static void (*work)(CommandCall&);
    work = c.work;
    static const CommandEntry kHanding{"handing", CommandKind::kTask,
                                       [](CommandCall& call) { call.hand_on_blocking(work); }};
    auto log = std::make_shared<testing::AnswerLog>();
    dispatch_entry(kHanding, std::make_unique<CommandCall>("handing", "{}", app_, log->sink()));
    // The task has only been queued so far; neither it nor the work it hands on has run.
    EXPECT_EQ(log->size(), 0u);
    EXPECT_EQ(app_->run_queued(), 2);  // the task, then the work it handed on
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->answers[0].first, c.ok);
    EXPECT_NE(log->answers[0].second.find(c.answer_part), std::string::npos)
        << log->answers[0].second;
  }
}

// Runs tasks at once on the caller and blocking work on a thread of its own;
// spawn_blocking returns only once that work has reached started().
class ThreadedBlockingHandle : public ManualAppHandle {
 public:
  using ManualAppHandle::ManualAppHandle;
  ~ThreadedBlockingHandle() override {
    // Destroying a std::thread that is still joinable ends the program, so a thread the test has
    // not joined is joined here, while the mutex and condition variable it uses still exist.
    if (worker_.joinable()) worker_.join();
  }
  // Running the job on the caller means dispatch_entry returns only after the task itself has
  // ended.
  void spawn(Job job) override { job(); }
  void spawn_blocking(Job job) override {
    worker_ = std::thread(std::move(job));
    std::unique_lock lock(mutex_);
    // Waiting on the flag and not on the bare notification covers a worker that gets to started()
    // first: started_ is then already true and the wait ends at once.
    cv_.wait(lock, [this] { return started_; });
  }
  // Called by the blocking work: lets the handing thread go on, then waits.
  void started() {
    std::unique_lock lock(mutex_);
    started_ = true;
    // One condition variable serves both flags, so every waiter is woken and checks its own
    // condition again.
    cv_.notify_all();
    // The wait releases the mutex, which lets spawn_blocking see started_ and return while the
    // work is held here.
    cv_.wait(lock, [this] { return go_; });
  }
  // Has to come before join(): until go_ is set the work stays inside started() and a join would
  // never return.
  void go() {
    std::lock_guard lock(mutex_);
    go_ = true;
    cv_.notify_all();
  }
  void join() { worker_.join(); }

 private:
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Both flags are read and written only under mutex_.
  bool started_ = false;
  bool go_ = false;
};

TEST_F(DispatchTest, HandedOnWorkStillRunningWhenTheTaskReturnsIsNotAnsweredForIt) {
  // Static so that the captureless lambda below can reach it from the blocking thread.
  static std::shared_ptr<ThreadedBlockingHandle> handle;
  handle = std::make_shared<ThreadedBlockingHandle>(shared_state());
  static const CommandEntry kHanding{"handing", CommandKind::kTask, [](CommandCall& call) {
                                       call.hand_on_blocking([](CommandCall& c) {
                                         handle->started();
                                         c.resolve("\"late\"");
                                       });
                                     }};
  auto log = std::make_shared<testing::AnswerLog>();
  // The task runs inside this call and hands its work on; spawn_blocking returns once that work is
  // waiting in started(), so the task has ended with its call still unanswered.
  dispatch_entry(kHanding, std::make_unique<CommandCall>("handing", "{}", handle, log->sink()));
  // The task has returned while its work waits on the blocking thread.
  EXPECT_EQ(log->size(), 0u);
  handle->go();
  // Waiting for the thread to end makes its answer visible here before the log is read.
  handle->join();
  // If the end of the task had answered for the work, command_failed would have come first and the
  // checks on "late" would fail.
  ASSERT_EQ(log->size(), 1u);
  EXPECT_TRUE(log->answers[0].first);
  EXPECT_EQ(log->answers[0].second, "\"late\"");
  // The static would otherwise keep the handle, and the fixture state it shares, alive after this
  // test.
  handle.reset();
}

}  // namespace
}  // namespace quorlen::app

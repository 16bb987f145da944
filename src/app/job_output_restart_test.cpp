// A job's output and its artifact row when a kill, a cancel, a failed check or
// a busy store meets the worker at one exact step, followed by a start on the
// same data folder and a backup.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "app/setup.h"
#include "app/testing/manual_app_handle.h"
#include "app/testing/queued_speech.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/backup/backup_creation.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/backup/testing/backup_fixture.h"
#include "infrastructure/database/artifact_store.h"
#include "infrastructure/provider/testing/fake_say.h"
#include "ipc/job_worker.h"
#include "ipc/queue_commands.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using ipc::OutputStep;
using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

constexpr std::string_view kHiddenOutput = ".quorlen-output-";

// The names in folder, the random part of a hidden output's name masked.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    names.insert(name.starts_with(kHiddenOutput) ? std::string(kHiddenOutput) + "*.wav" : name);
  }
  return names;
}

std::optional<std::string> query_text(application::AppState& state, const std::string& sql) {
  auto guard = database::lock_database(state.database_handle);
  EXPECT_TRUE(guard.has_value());
  if (!guard) return std::nullopt;
  auto value = (*guard)->query_optional<std::optional<std::string>>(sql);
  EXPECT_TRUE(value.has_value()) << sql;
  if (!value || !*value) return std::nullopt;
  return **value;
}

// The names a backup of the data folder lists under folder ("projects/p1/generated").
std::set<std::string> backed_up(application::AppState& state, std::string_view folder) {
  auto made = backup::create_backup(state.database_handle, state.data_root, state.database_path,
                                    [] { return std::int64_t{1700000000000}; });
  EXPECT_TRUE(made.has_value()) << made.error().code;
  if (!made) return {};
  auto manifest = backup::read_backup_manifest(*made);
  EXPECT_TRUE(manifest.has_value());
  std::set<std::string> names;
  const std::string prefix = std::string(folder) + "/";
  for (const backup::BackupFile& file : manifest->files) {
    if (file.path.starts_with(prefix)) names.insert(file.path.substr(prefix.size()));
  }
  return names;
}

class JobOutputRestartTest : public ::testing::Test {
 protected:
  fs::path data_root() const { return dir_ / "QuorlenData"; }
  fs::path generated() const { return data_root() / "projects/p1/generated"; }

  Result<std::shared_ptr<application::AppState>> start() {
    return prepare_application_state(dir_.path(), std::make_shared<platform::MemoryVault>());
  }

  TempDir dir_;
};

enum class Fault {
  kNone,
  kKill,       // the process dies at the step
  kCancel,     // cancel_job runs at the step
  kHoldStore,  // another program takes the store's write lock at the step and keeps it
  kRefuse,     // the step fails, as a commit that does not happen would
};

TEST_F(JobOutputRestartTest, EveryStepEndsCompletedWithItsFileOrWithNothingOfTheAttempt) {
  struct Case {
    const char* name;
    OutputStep step;
    Fault fault;
    bool garbage = false;              // the voice writes bytes that are not audio
    bool earlier_attempt = false;      // an earlier attempt's row and file are there
    std::set<std::string> when_ended;  // in generated once the attempt has ended
    std::string status;                // after the next start
    std::optional<std::string> error_code;
    std::set<std::string> after_start;  // in generated, each named by a row
  };
  const std::set<std::string> hidden = {std::string(kHiddenOutput) + "*.wav"};
  const std::set<std::string> output = {"j1.wav"};
  const Case cases[] = {
      {"no fault", OutputStep::kChecked, Fault::kNone, false, false, output, "completed",
       std::nullopt, output},
      {"killed once checked",
       OutputStep::kChecked,
       Fault::kKill,
       false,
       false,
       hidden,
       "failed",
       "app_interrupted",
       {}},
      {"killed inside the transaction",
       OutputStep::kRowWritten,
       Fault::kKill,
       false,
       false,
       hidden,
       "failed",
       "app_interrupted",
       {}},
      {"killed after the rename, before the commit",
       OutputStep::kPlaced,
       Fault::kKill,
       false,
       false,
       output,
       "failed",
       "app_interrupted",
       {}},
      {"a retry killed after the rename",
       OutputStep::kPlaced,
       Fault::kKill,
       false,
       true,
       output,
       "failed",
       "app_interrupted",
       {}},
      {"cancelled after the last look at the flag",
       OutputStep::kChecked,
       Fault::kCancel,
       false,
       false,
       {},
       "cancelled",
       std::nullopt,
       {}},
      {"an output that fails its own check",
       OutputStep::kChecked,
       Fault::kNone,
       true,
       false,
       {},
       "failed",
       "audio_invalid",
       {}},
      // The job cannot even be failed: it stays running until the start.
      {"a store another program holds",
       OutputStep::kChecked,
       Fault::kHoldStore,
       false,
       false,
       {},
       "failed",
       "app_interrupted",
       {}},
      {"a commit that does not happen after the rename",
       OutputStep::kPlaced,
       Fault::kRefuse,
       false,
       false,
       {},
       "failed",
       "database_operation_failed",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    provider::testing::FakeSay voice;
    if (c.garbage) voice.set("garbage", "1");
    {
      auto first = start();
      ASSERT_TRUE(first.has_value()) << first.error().code;
      ASSERT_TRUE(testing::execute_sql(
          (*first)->database_handle,
          "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
          "VALUES ('p1', 'tts_document', 'P', 'active', 'en-US', 1, 1)"));
      ASSERT_TRUE(testing::enqueue_speech_job(
          (*first)->database_handle, "j1",
          testing::system_voice_request("p1", "Hello", "macos-native-tts:Alex")));
      if (c.earlier_attempt) {
        write_text(generated() / "j1.wav", "an earlier attempt");
        ASSERT_TRUE(testing::execute_sql(
            (*first)->database_handle,
            "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
            "created_at) VALUES ('earlier', 'j1', 'audio', 'projects/p1/generated/j1.wav', 18, "
            "1)"));
      }
    }  // the store closes: the program that runs the job opens it itself

    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      auto state = start();
      if (!state) ::_exit(2);
      (*state)->say_tool = voice.tool();
      // Another program's lock is met at once instead of after the store's wait.
      if (!testing::execute_sql((*state)->database_handle, "PRAGMA busy_timeout = 0")) ::_exit(3);
      auto app = std::make_shared<testing::ManualAppHandle>(*state);
      sqlite3* other = nullptr;
      ipc::ScopedOutputStepHook hook([&](OutputStep step) -> Result<void> {
        if (step != c.step) return {};
        switch (c.fault) {
          case Fault::kNone:
            break;
          case Fault::kKill:
            ::kill(::getpid(), SIGKILL);
            break;
          case Fault::kCancel:
            if (!ipc::cancel_job(app, **state, {"j1"})) ::_exit(4);
            break;
          case Fault::kHoldStore:
            if (sqlite3_open((*state)->database_path.c_str(), &other) != SQLITE_OK ||
                sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
              ::_exit(5);
            }
            break;
          case Fault::kRefuse:
            return fail(database::database_error());
        }
        return {};
      });
      ipc::ensure_job_worker(app);
      app->run_queued();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    if (c.fault == Fault::kKill) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(names_in(generated()), c.when_ended);

    auto next = start();
    ASSERT_TRUE(next.has_value()) << next.error().code;
    application::AppState& state = **next;
    EXPECT_EQ(query_text(state, "SELECT status FROM jobs WHERE id = 'j1'"), c.status);
    EXPECT_EQ(query_text(state, "SELECT error_code FROM jobs WHERE id = 'j1'"), c.error_code);
    EXPECT_EQ(names_in(generated()), c.after_start);
    std::set<std::string> rows;
    auto paths = database::list_artifact_paths(state.database_handle);
    ASSERT_TRUE(paths.has_value());
    for (const std::string& path : *paths) rows.insert(fs::path(path).filename().string());
    EXPECT_EQ(rows, c.after_start);
    if (!c.after_start.empty()) {
      EXPECT_EQ(query_text(state, "SELECT CAST(byte_size AS TEXT) FROM job_artifacts"),
                std::to_string(fs::file_size(generated() / "j1.wav")));
    }
    EXPECT_EQ(backed_up(state, "projects/p1/generated"), c.after_start);
  }
}

TEST_F(JobOutputRestartTest, AStartKeepsOnlyTheFilesOfGeneratedThatARowNames) {
  backup::testing::make_store(
      data_root() / "quorlen.sqlite3",
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "VALUES ('p', 'tts_document', 'P', 'active', 'en', 1, 1);"
      "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
      "effective_settings_json, created_at, updated_at) VALUES ('j1', 'p', 'Job', "
      "'tts_synthesis', 'completed', 'local', '{}', 1, 1);"
      "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, created_at) "
      "VALUES ('a1', 'j1', 'audio', 'projects/p/generated/j1.wav', 4, 1), "
      "('a2', 'j1', 'audio', 'projects/p//generated/./k.wav', 4, 1), "
      "('a3', 'j1', 'audio', 'projects/p/generated/named-link.wav', 4, 1);");
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  const fs::path generated = data_root() / "projects/p/generated";
  const fs::path outside = dir_ / "outside";
  write_text(outside / "target.wav", "the user's");
  write_text(outside / "generated/j8.wav", "behind a link");
  for (const char* named : {"j1.wav", "k.wav"}) write_text(generated / named, "RIFF");
  fs::create_symlink(outside / "target.wav", generated / "named-link.wav");
  // Files no row names: a killed job's output under either name, the speech
  // tool's input, a job whose row is gone, anything else, and a link.
  for (const char* unnamed :
       {".quorlen-output-1.wav", ".quorlen-segment-2.input.txt", "j2.wav", "notes.txt"}) {
    write_text(generated / unnamed, "unnamed");
  }
  fs::create_symlink(outside / "target.wav", generated / "link.wav");
  // A project whose rows are all gone.
  write_text(data_root() / "projects/gone/generated/j7.wav", "unnamed");
  // Left alone: a folder and what is in it, a pipe, a project or generated
  // folder that is a link, and a file beside the project folders.
  write_text(generated / "sub/j3.wav", "in a folder");
  ASSERT_EQ(::mkfifo((generated / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(outside, data_root() / "projects/linked");
  fs::create_directories(data_root() / "projects/q");
  fs::create_directory_symlink(outside, data_root() / "projects/q/generated");
  write_text(data_root() / "projects/loose.wav", "beside");

  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(names_in(generated),
            (std::set<std::string>{"j1.wav", "k.wav", "named-link.wav", "pipe", "sub"}));
  EXPECT_EQ(read_text(generated / "sub/j3.wav"), "in a folder");
  EXPECT_TRUE(names_in(data_root() / "projects/gone/generated").empty());
  EXPECT_EQ(read_text(outside / "target.wav"), "the user's");
  EXPECT_EQ(read_text(outside / "generated/j8.wav"), "behind a link");
  EXPECT_EQ(read_text(data_root() / "projects/loose.wav"), "beside");
}

}  // namespace
}  // namespace quorlen::app

// A job's output and its artifact row when a kill, a cancel, a failed check or
// a busy store meets the worker at one exact step, followed by a start on the
// same data folder and a backup.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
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
// A job id as the program makes one.
const std::string kJob = "0b6c5e2a-8d4f-4a1b-9c3e-5f7a2d1e6b48";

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
  kHoldStore,  // another program takes the store's write lock at the step, until the worker waits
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
  // A kill leaves the attempt's work folder (which holds the hidden output until its rename).
  const std::set<std::string> hidden = {".quorlen-job-" + kJob};
  const std::set<std::string> output = {kJob + ".wav"};
  const std::set<std::string> placed = {kJob + ".wav", ".quorlen-job-" + kJob};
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
       placed,
       "failed",
       "app_interrupted",
       {}},
      {"a retry killed after the rename",
       OutputStep::kPlaced,
       Fault::kKill,
       false,
       true,
       placed,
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
      // The job is failed once the store answers again.
      {"a store another program holds for a while",
       OutputStep::kChecked,
       Fault::kHoldStore,
       false,
       false,
       {},
       "failed",
       "database_busy",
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
          (*first)->database_handle, kJob,
          testing::system_voice_request("p1", "Hello", "macos-native-tts:Alex")));
      if (c.earlier_attempt) {
        write_text(generated() / (kJob + ".wav"), "an earlier attempt");
        ASSERT_TRUE(testing::execute_sql(
            (*first)->database_handle,
            "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
            "created_at) VALUES ('earlier', '" +
                kJob + "', 'audio', 'projects/p1/generated/" + kJob + ".wav', 18, 1)"));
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
            if (!ipc::cancel_job(app, **state, {kJob})) ::_exit(4);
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
      (*state)->job_worker_started.store(true);
      ipc::run_job_worker(app, [&](std::chrono::milliseconds) {
        if (other != nullptr) {
          sqlite3_close(other);
          other = nullptr;
        }
      });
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
    const std::string where = " FROM jobs WHERE id = '" + kJob + "'";
    EXPECT_EQ(query_text(state, "SELECT status" + where), c.status);
    EXPECT_EQ(query_text(state, "SELECT error_code" + where), c.error_code);
    EXPECT_EQ(names_in(generated()), c.after_start);
    std::set<std::string> rows;
    auto paths = database::list_artifact_paths(state.database_handle);
    ASSERT_TRUE(paths.has_value());
    for (const database::StoredPath& row : *paths) {
      ASSERT_TRUE(row.path.has_value());
      rows.insert(fs::path(*row.path).filename().string());
    }
    EXPECT_EQ(rows, c.after_start);
    if (!c.after_start.empty()) {
      EXPECT_EQ(query_text(state, "SELECT CAST(byte_size AS TEXT) FROM job_artifacts"),
                std::to_string(fs::file_size(generated() / (kJob + ".wav"))));
    }
    EXPECT_EQ(backed_up(state, "projects/p1/generated"), c.after_start);
  }
}

bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Job ids as the program makes them.
const std::string kDone = "5d0e7c3a-1b2f-4e6d-8a9c-0f1e2d3c4b5a";    // its row names its output
const std::string kGone = "9a8b7c6d-5e4f-4a3b-b2c1-d0e9f8a7b6c5";    // its rows are gone
const std::string kKilled = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a9f";  // killed before it completed
const std::string kOther = "7e6d5c4b-3a29-4180-8f7e-6d5c4b3a2918";   // a job of project q

constexpr std::string_view kProject =
    "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
    "VALUES ('p', 'tts_document', 'P', 'active', 'en', 1, 1), "
    "('q', 'tts_document', 'Q', 'active', 'en', 1, 1);";

TEST_F(JobOutputRestartTest, AStartRemovesOnlyWhatAJobWhoseRowExistsLeftUnfinished) {
  enum class Row {
    kNone,
    kArtifact,
    kArtifactSpelledOtherwise,  // "projects/p//generated/./<name>"
    kExport,
    kExportThroughLink,        // its full path leads through a link to the folder
    kExportOfMovedDataFolder,  // its path is the file's place in a data folder moved since
  };
  struct Case {
    std::string name;
    Row row;
    bool link;  // a link to a file outside the data folder
    bool kept;
  };
  const Case cases[] = {
      // Named by no job of this project: the user's, whatever their form.
      {"my podcast.wav", Row::kExport, false, true},
      {"Chapter one.md", Row::kExport, false, true},
      {"notes.txt", Row::kNone, false, true},
      {"chapter.input.txt", Row::kNone, false, true},
      {"j2.wav", Row::kNone, false, true},
      {kGone + ".wav", Row::kNone, false, true},
      {kGone + ".input.txt", Row::kNone, false, true},
      {kGone + ".flac", Row::kNone, false, true},
      {"5D0E7C3A-1B2F-4E6D-8A9C-0F1E2D3C4B5A.wav", Row::kNone, false, true},
      {".quorlen-output-1f0e.wav", Row::kNone, false, true},
      {".quorlen-job-" + kGone, Row::kNone, false, true},
      {kOther + ".wav", Row::kNone, false, true},
      {"user-link.wav", Row::kNone, true, true},
      // A completed job's files, and what a row names.
      {kDone + ".wav", Row::kArtifact, false, true},
      {kDone + ".mp3", Row::kArtifactSpelledOtherwise, false, true},
      {kDone + ".ogg", Row::kNone, false, true},
      {".quorlen-named.wav", Row::kArtifact, false, true},
      {".quorlen-named-link.wav", Row::kArtifact, true, true},
      {kKilled + ".ogg", Row::kExport, false, true},
      {kKilled + ".mp4", Row::kExportThroughLink, false, true},
      {kKilled + ".mp3", Row::kExportOfMovedDataFolder, false, true},
      // What a job whose row exists left unfinished: its output, the speech
      // tool's input of an earlier build (a link goes, never its target).
      {kKilled + ".wav", Row::kNone, false, false},
      {kKilled + ".input.txt", Row::kNone, false, false},
      {kKilled + ".webm", Row::kNone, true, false},
  };
  const fs::path generated = data_root() / "projects/p/generated";
  const fs::path outside = dir_ / "outside";
  const fs::path linked = dir_ / "linked-generated";
  std::string sql = std::string(kProject) +
                    "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
                    "effective_settings_json, created_at, updated_at) VALUES ('" +
                    kDone +
                    "', 'p', 'Job', 'tts_synthesis', 'completed', 'local', '{}', 1, 1), ('" +
                    kKilled + "', 'p', 'Job', 'tts_synthesis', 'failed', 'local', '{}', 1, 1), ('" +
                    kOther + "', 'q', 'Job', 'tts_synthesis', 'failed', 'local', '{}', 1, 1);";
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "'r" + std::to_string(n++) + "'";
    const std::string in_folder = "'projects/p/generated/" + c.name + "'";
    const std::string insert_artifact =
        "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
        "created_at) VALUES (" +
        id + ", '" + kDone + "', 'audio', ";
    const std::string insert_export =
        "INSERT INTO exports(id, project_id, job_id, format, settings_json, final_path, "
        "created_at) VALUES (" +
        id + ", 'p', NULL, 'wav', '{}', ";
    switch (c.row) {
      case Row::kNone:
        break;
      case Row::kArtifact:
        sql += insert_artifact + in_folder + ", 4, 1);";
        break;
      case Row::kArtifactSpelledOtherwise:
        sql += insert_artifact + "'projects/p//generated/./" + c.name + "', 4, 1);";
        break;
      case Row::kExport:
        sql += insert_export + "'" + (generated / c.name).string() + "', 1);";
        break;
      case Row::kExportThroughLink:
        sql += insert_export + "'" + (linked / c.name).string() + "', 1);";
        break;
      case Row::kExportOfMovedDataFolder:
        sql += insert_export + "'" +
               (dir_ / "moved/QuorlenData/projects/p/generated" / c.name).string() + "', 1);";
        break;
    }
  }
  backup::testing::make_store(data_root() / "quorlen.sqlite3", sql);
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  fs::create_directories(generated);
  fs::create_directory_symlink(generated, linked);
  for (const Case& c : cases) {
    if (c.link) {
      write_text(outside / c.name, "the target");
      fs::create_symlink(outside / c.name, generated / c.name);
    } else {
      write_text(generated / c.name, "a file");
    }
  }
  // The work folder of the job killed part-way, with what the attempt made.
  write_text(generated / (".quorlen-job-" + kKilled) / ".quorlen-output-1.wav", "partial");
  write_text(generated / (".quorlen-job-" + kKilled) / ".quorlen-cloud-2.mp3", "partial");
  // A project whose rows are all gone.
  write_text(data_root() / "projects/gone/generated" / (kGone + ".wav"), "unnamed");
  // Left alone: a folder and what is in it, a pipe, a project or generated
  // folder that is a link, and a file beside the project folders.
  write_text(generated / "sub" / (kGone + ".wav"), "in a folder");
  ASSERT_EQ(::mkfifo((generated / (kGone + ".mp3")).c_str(), 0600), 0);
  write_text(outside / "generated" / (kGone + ".wav"), "behind a link");
  fs::create_directory_symlink(outside, data_root() / "projects/linked");
  fs::create_directories(data_root() / "projects/q");
  fs::create_directory_symlink(outside / "generated", data_root() / "projects/q/generated");
  write_text(data_root() / "projects" / (kGone + ".wav"), "beside");

  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  for (const Case& c : cases) {
    EXPECT_EQ(exists_no_follow(generated / c.name), c.kept) << c.name;
    if (c.link) {
      EXPECT_EQ(read_text(outside / c.name), "the target") << c.name;
    }
  }
  EXPECT_FALSE(exists_no_follow(generated / (".quorlen-job-" + kKilled)));
  EXPECT_EQ(read_text(data_root() / "projects/gone/generated" / (kGone + ".wav")), "unnamed");
  EXPECT_EQ(read_text(generated / "sub" / (kGone + ".wav")), "in a folder");
  EXPECT_TRUE(exists_no_follow(generated / (kGone + ".mp3")));
  EXPECT_EQ(read_text(outside / "generated" / (kGone + ".wav")), "behind a link");
  EXPECT_EQ(read_text(data_root() / "projects" / (kGone + ".wav")), "beside");
}

TEST_F(JobOutputRestartTest, ARowWithoutATextPathKeepsItsProjectsFilesAndStopsNoStart) {
  // The store of a build whose table lacked the constraint.
  const std::string nullable =
      "DROP TABLE job_artifacts;"
      "CREATE TABLE job_artifacts (id TEXT PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id) "
      "ON DELETE CASCADE, artifact_kind TEXT NOT NULL, relative_path TEXT, byte_size INTEGER NOT "
      "NULL CHECK (byte_size >= 0), sha256 TEXT, created_at INTEGER NOT NULL);";
  const std::string jobs =
      "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
      "effective_settings_json, created_at, updated_at) VALUES ('" +
      kDone +
      "', 'p', 'Job', 'tts_synthesis', 'completed', 'local', '{}', 1, 1), "
      "('orphan', NULL, 'Job', 'tts_synthesis', 'completed', 'local', '{}', 1, 1), ('" +
      kKilled + "', 'p', 'Job', 'tts_synthesis', 'failed', 'local', '{}', 1, 1), ('" + kOther +
      "', 'q', 'Job', 'tts_synthesis', 'failed', 'local', '{}', 1, 1);";
  // The path's bytes hold a terminal's escape; nothing of them is printed.
  const std::string blob = "X'1b5b324a70726f6a65637473'";
  const std::string artifact =
      "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, created_at) "
      "VALUES ";
  const std::string named = artifact + "('a0', '" + kDone + "', 'audio', 'projects/p/generated/" +
                            kDone + ".wav', 4, 1);";
  struct Case {
    const char* name;
    bool nullable;
    std::string sql;
    const char* said;  // on standard error
    bool p_kept;       // every file of p's generated stays
    bool q_kept;
  };
  const Case cases[] = {
      {"an artifact path that is a blob", false,
       artifact + "('a1', '" + kDone + "', 'audio', " + blob + ", 4, 1);",
       "Quorlen: row 2 of job_artifacts names no readable path; every file in the generated "
       "folder of project p is kept.\n",
       true, false},
      {"an artifact path that is null", true,
       artifact + "('a1', '" + kDone + "', 'audio', NULL, 4, 1);",
       "Quorlen: row 2 of job_artifacts names no readable path; every file in the generated "
       "folder of project p is kept.\n",
       true, false},
      {"an artifact of a job without a project", false,
       artifact + "('a1', 'orphan', 'audio', " + blob + ", 4, 1);",
       "Quorlen: row 2 of job_artifacts names no readable path; no generated folder is swept.\n",
       true, true},
      {"an export path that is a blob", false,
       "INSERT INTO exports(id, project_id, job_id, format, settings_json, final_path, "
       "created_at) VALUES ('e1', 'q', NULL, 'wav', '{}', " +
           blob + ", 1);",
       "Quorlen: row 1 of exports names no readable path; every file in the generated folder "
       "of project q is kept.\n",
       false, true},
  };
  // What a killed job of each project left, which a start otherwise removes.
  const std::map<std::string, std::vector<std::string>> program_files = {
      {"p", {kKilled + ".wav", kKilled + ".input.txt", ".quorlen-job-" + kKilled}},
      {"q", {kOther + ".wav", kOther + ".input.txt", ".quorlen-job-" + kOther}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    backup::testing::make_store(
        data_root() / "quorlen.sqlite3",
        std::string(kProject) + jobs + (c.nullable ? nullable : "") + named + c.sql);
    for (const auto& [project, names] : program_files) {
      for (const std::string& name : names) {
        const fs::path file = data_root() / "projects" / project / "generated" / name;
        write_text(name.starts_with(".") ? file / "part.wav" : file, "unnamed");
      }
    }
    write_text(data_root() / "projects/p/generated" / (kDone + ".wav"), "named");
    ::testing::internal::CaptureStderr();
    auto state = start();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    EXPECT_EQ(said, c.said);
    EXPECT_TRUE(exists_no_follow(data_root() / "projects/p/generated" / (kDone + ".wav")));
    for (const auto& [project, names] : program_files) {
      for (const std::string& name : names) {
        EXPECT_EQ(exists_no_follow(data_root() / "projects" / project / "generated" / name),
                  project == "p" ? c.p_kept : c.q_kept)
            << name;
      }
    }
  }
}

}  // namespace
}  // namespace quorlen::app

// The real program killed during a job, an export and a backup, then started
// again: the data folder and the user's folder hold only complete files, and
// no child of the killed program goes on writing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "app/testing/queued_speech.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/jobs.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::write_text;

// A FIFO the fake tools report through: each writes one line "<tool> <pid>"
// once it has written part of its output and then waits on its gate.
struct Reports {
  fs::path fifo;
  int fd = -1;
  explicit Reports(fs::path path) : fifo(std::move(path)) {
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fd = open(fifo.c_str(), O_RDWR);  // never blocks, and keeps the FIFO open between tools
  }
  ~Reports() { close(fd); }
  // The next line, once a tool has reached its waiting point; empty when none
  // comes within two minutes (the test then fails instead of hanging).
  std::string next() {
    std::string line;
    pollfd ready{fd, POLLIN, 0};
    char c;
    while (poll(&ready, 1, 120000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

// The program, from a folder of its own with fake `say` and `afconvert`
// beside it (the tools are looked up there).
class Program {
 public:
  Program(const fs::path& bin, const fs::path& home, const fs::path& dialog_script) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string exe = (bin / "quorlen").string();
      const std::string data_home = "XDG_DATA_HOME=" + home.string();
      const std::string script = "QUORLEN_TEST_DIALOG_SCRIPT=" + dialog_script.string();
      char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--serve"), nullptr};
      char* envp[] = {const_cast<char*>(data_home.c_str()), const_cast<char*>(script.c_str()),
                      const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      execve(exe.c_str(), argv, envp);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const auto port_at = line.find("127.0.0.1:");
    EXPECT_NE(port_at, std::string::npos) << line;
    if (port_at == std::string::npos) return;
    port_ = std::stoi(line.substr(port_at + 10));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(600);
    auto launched = client_->Get(line.substr(line.find("/?launch=")));
    EXPECT_TRUE(launched);
    const std::string cookie = launched->get_header_value("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
    session_ = launched->get_header_value("Location");
    auto bridge = client_->Get(session_ + "__quorlen__/bridge.js",
                               {{"Cookie", cookie_}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_TRUE(bridge);
    const auto key_at = bridge->body.find("\"key\":\"") + 7;
    key_ = bridge->body.substr(key_at, bridge->body.find('"', key_at) - key_at);
  }
  ~Program() {
    if (pid_ > 0) end(SIGKILL);
  }

  pid_t pid() const { return pid_; }

  std::pair<int, std::string> invoke(const std::string& command, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(600);
    auto answer =
        client.Post(session_ + "__quorlen__/invoke/" + command,
                    {{"Cookie", cookie_}, {"Quorlen-Key", key_}}, body, "application/json");
    if (!answer) return {0, ""};
    return {answer->status, answer->body};
  }

  // Sends signal and answers the wait status.
  int end(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
  std::string session_;  // the session's path, from the launch's answer
  std::string key_;
};

// Copies the built program into bin. A copy, not a link: the temporary folder
// may be on another file system than the build tree.
void install_program(const fs::path& bin) {
  fs::create_directories(bin);
  fs::copy_file(QUORLEN_BIN, bin / "quorlen");
  fs::permissions(bin / "quorlen", fs::perms::owner_all);
}

std::set<std::string> hidden_files_below(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".quorlen-")) found.insert(entry.path().lexically_relative(root).string());
  }
  return found;
}

TEST(CrashRestart, KilledWorkLeavesOnlyCompleteFiles) {
  // Orphaned children of the killed program come to this process to be waited for.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::TempDir dir;
  const fs::path bin = dir / "bin", home = dir / "home", user = dir / "user";
  const fs::path data_root = home / "com.halvicor.quorlen/QuorlenData";
  install_program(bin);
  fs::create_directories(user);
  Reports reports(dir / "reports");
  const fs::path gate = dir / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // Each tool writes the first part of its output, reports, waits on the
  // gate, and would then finish writing: only a tool that outlives the
  // program can do that.
  const std::string wait_then_finish = "echo \"$tool $$\" > '" + reports.fifo.string() +
                                       "'; read line < '" + gate.string() +
                                       "'; printf late >> \"$out\"\n";
  write_text(bin / "say",
             "#!/bin/sh\ntool=say\n"
             "if [ \"$2\" = \"?\" ]; then echo 'Alex en_US # Hello'; exit 0; fi\n"
             "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
             "printf RIFF > \"$out\"\n" +
                 wait_then_finish);
  write_text(bin / "afconvert",
             "#!/bin/sh\ntool=afconvert\nfor out; do :; done\nprintf ftyp > \"$out\"\n" +
                 wait_then_finish);
  fs::permissions(bin / "say", fs::perms::owner_all);
  fs::permissions(bin / "afconvert", fs::perms::owner_all);
  const fs::path script = dir / "dialog";
  write_text(script, "save " + (user / "Story.mp4").string() + "\n");
  write_text(user / "Notes.txt", "the user's own");

  // A finished job with its artifact, and a queued one with word pauses.
  fs::create_directories(data_root / "projects/p/generated");
  {
    audio::PcmAudio pcm;
    pcm.sample_rate = 48000;
    pcm.samples.assign(48000, 0.1f);
    ASSERT_TRUE(audio::write_pcm16_wav(pcm, data_root / "projects/p/generated/j0.wav"));
    auto store = database::open_database(data_root / "quorlen.sqlite3");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(app::testing::execute_sql(
        *store,
        "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
        "VALUES ('p', 'tts_document', 'Story', 'active', 'en-US', 1, 1);"
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
        "effective_settings_json, created_at, updated_at) VALUES ('j0', 'p', 'Story', "
        "'tts_synthesis', 'completed', 'local', '{}', 1, 1);"
        "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
        "created_at) VALUES ('a0', 'j0', 'audio', 'projects/p/generated/j0.wav', 96044, 1);"));
    SynthesisRequest request = app::testing::system_voice_request(
        "p", "One sentence. Another sentence.", "macos-native-tts:Alex");
    request.word_pause_ms = 200;
    ASSERT_TRUE(app::testing::enqueue_speech_job(*store, "j1", request));
  }

  std::set<pid_t> tools;
  {
    Program program(bin, home, script);
    // The worker takes the job up at start; its speech tool stops half-way.
    const std::string say = reports.next();
    ASSERT_TRUE(say.starts_with("say ")) << say;
    tools.insert(std::stoi(say.substr(4)));
    std::thread exporting([&] {
      program.invoke(
          "begin_audio_export",
          R"({"request":{"artifactId":"a0","suggestedName":"Story","targetFormat":"mp4"}})");
    });
    const std::string afconvert = reports.next();
    ASSERT_TRUE(afconvert.starts_with("afconvert ")) << afconvert;
    tools.insert(std::stoi(afconvert.substr(10)));
    ASSERT_FALSE(hidden_files_below(data_root / "projects").empty());
    ASSERT_EQ(names_in(user).size(), 2u);  // the temporary beside the user's file
    const int status = program.end(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    exporting.join();
  }
  // A tool still alive would now finish its file.
  {
    int fd = open(gate.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\ngo\n", 6), 6);
    for (pid_t tool : tools) {
      int status = 0;
      if (waitpid(tool, &status, 0) == tool) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      } else {
        // Reaped before it was handed to us: it is gone and can write nothing more.
        EXPECT_EQ(errno, ECHILD);
        EXPECT_NE(::kill(tool, 0), 0);
      }
    }
    close(fd);
    for (const fs::path& root : {data_root / "projects", user}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_FALSE(bytes.ends_with("late")) << entry.path();
      }
    }
  }

  // A large file for the backup to be caught copying.
  write_text(data_root / "projects/p/source/recording.wav", std::string(1 << 20, 'r'));
  {
    Program program(bin, home, script);
    EXPECT_TRUE(hidden_files_below(data_root / "projects").empty());
    EXPECT_EQ(names_in(user), (std::vector<std::string>{"Notes.txt"}));
    // The backup is cut off as it writes past 512 KiB: the store copy fits, the recording does not.
    const rlimit no_core{0, 0}, limit{512 * 1024, 512 * 1024};
    ASSERT_EQ(prlimit(program.pid(), RLIMIT_CORE, &no_core, nullptr), 0);
    ASSERT_EQ(prlimit(program.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    program.invoke("create_backup", "{}");
    const int status = program.end(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    const auto backups = names_in(data_root / "backups");
    ASSERT_EQ(backups.size(), 1u);
    ASSERT_TRUE(backups[0].starts_with(".quorlen-backup-")) << backups[0];
  }
  {
    Program program(bin, home, script);
    EXPECT_TRUE(names_in(data_root / "backups").empty());
    EXPECT_TRUE(hidden_files_below(data_root).empty());
    EXPECT_TRUE(names_in(data_root / "temp/exports").empty());
    EXPECT_EQ(names_in(user), (std::vector<std::string>{"Notes.txt"}));
    // The artifact is untouched; the interrupted job is failed and can be retried.
    EXPECT_EQ(fs::file_size(data_root / "projects/p/generated/j0.wav"), 96044u);
    const int status = program.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(CrashRestart, AJobKilledWhileTheVoiceWritesLeavesNoPartialOutput) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::TempDir dir;
  const fs::path bin = dir / "bin", home = dir / "home";
  const fs::path data_root = home / "com.halvicor.quorlen/QuorlenData";
  const fs::path generated = data_root / "projects/p/generated";
  install_program(bin);
  Reports reports(dir / "reports");
  // The voice writes the start of its file, reports and waits, never to finish.
  write_text(bin / "say",
             "#!/bin/sh\n"
             "if [ \"$2\" = \"?\" ]; then echo 'Alex en_US # Hello'; exit 0; fi\n"
             "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
             "printf RIFF > \"$out\"\necho \"say $$\" > '" +
                 reports.fifo.string() + "'\nexec sleep 600\n");
  fs::permissions(bin / "say", fs::perms::owner_all);
  const fs::path script = dir / "dialog";
  write_text(script, "");
  fs::create_directories(generated);
  {
    auto store = database::open_database(data_root / "quorlen.sqlite3");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(app::testing::execute_sql(
        *store,
        "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
        "VALUES ('p', 'tts_document', 'Story', 'active', 'en-US', 1, 1);"));
    // One segment: the voice writes the job's output itself.
    ASSERT_TRUE(app::testing::enqueue_speech_job(
        *store, "j1",
        app::testing::system_voice_request("p", "One sentence.", "macos-native-tts:Alex")));
  }
  {
    Program program(bin, home, script);
    const std::string say = reports.next();
    ASSERT_TRUE(say.starts_with("say ")) << say;
    // The partial output and the voice's text, both under hidden names in the
    // job's work folder.
    EXPECT_EQ(names_in(generated), std::vector<std::string>{".quorlen-job-j1"});
    const auto partial = names_in(generated / ".quorlen-job-j1");
    ASSERT_EQ(partial.size(), 2u);
    for (const std::string& name : partial) {
      EXPECT_TRUE(name.starts_with(".quorlen-output-")) << name;
    }
    const int status = program.end(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The voice dies with the program.
    const pid_t tool = std::stoi(say.substr(4));
    int tool_status = 0;
    if (waitpid(tool, &tool_status, 0) == tool) {
      EXPECT_TRUE(WIFSIGNALED(tool_status)) << tool_status;
    }
  }
  {
    Program program(bin, home, script);
    EXPECT_TRUE(names_in(generated).empty());
    // A backup made now holds no part of the killed attempt.
    const auto [code, body] = program.invoke("create_backup", "{}");
    EXPECT_EQ(code, 200) << body;
    const int status = program.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (const auto& entry : fs::recursive_directory_iterator(data_root / "backups")) {
    EXPECT_EQ(entry.path().string().find("generated/"), std::string::npos) << entry.path();
  }
  auto store = database::open_database(data_root / "quorlen.sqlite3");
  ASSERT_TRUE(store.has_value());
  auto job = database::get_job_summary(*store, "j1");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->status, JobStatus::kFailed);
  EXPECT_EQ(job->error_code, "app_interrupted");
  EXPECT_TRUE(job->retryable);
}

}  // namespace
}  // namespace quorlen

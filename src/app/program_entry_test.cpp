#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/database/database.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_fd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Runs the program with exactly env and waits for it to end.
Outcome run_program(std::vector<std::string> args, std::vector<std::string> env) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  args.insert(args.begin(), QUORLEN_BIN);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, QUORLEN_BIN, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome o;
  o.out = read_fd(out[0]);
  o.err = read_fd(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(ProgramEntry, AStartThatCannotBeBuiltEndsWithStatusOne) {
  // Neither XDG_DATA_HOME nor HOME: the application-data folder has no name.
  Outcome o = run_program({"--serve"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Quorlen failed to start.\n");
}

TEST(ProgramEntry, AFailedSetupEndsWithItsCode) {
  // A preview folder that is a link makes setup refuse to start.
  quorlen::testing::TempDir home;
  const auto temp = home.path() / "com.halvicor.quorlen/QuorlenData/temp";
  std::filesystem::create_directories(temp);
  std::filesystem::create_directory_symlink(home.path(), temp / "previews");
  Outcome o =
      run_program({"--serve"}, {"XDG_DATA_HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Failed to setup app: error encountered during setup hook: validation_failed\n");
  // A start that refuses leaves nothing of itself.
  EXPECT_FALSE(std::filesystem::exists(temp.parent_path() / "launch.sock"));
}

TEST(ProgramEntry, AStartOnAFullDiskEndsSayingWhichDiskIsFull) {
  quorlen::testing::SmallTmpfs disk("size=1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  disk.fill_bytes();
  Outcome o =
      run_program({"--serve"}, {"XDG_DATA_HOME=" + disk.path().string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // Its last words are the sentence, not a code.
  EXPECT_EQ(o.err, "Quorlen cannot start: the disk holding its data folder " +
                       (disk.path() / "com.halvicor.quorlen/QuorlenData").string() +
                       " is full; free space on it, then start Quorlen again.\n");
  EXPECT_FALSE(
      std::filesystem::exists(disk.path() / "com.halvicor.quorlen/QuorlenData/launch.sock"));
}

// A program serving in the background; its first line of standard output is read.
struct ServingProgram {
  pid_t pid = -1;
  int out = -1;
  int err = -1;  // its standard error, when captured
  std::string line;

  explicit ServingProgram(const std::filesystem::path& data_home,
                          std::vector<std::string> args = {"--serve"},
                          std::vector<std::string> env = {"PATH=/usr/bin:/bin"},
                          bool capture_err = false) {
    int pipe_fds[2], err_fds[2] = {-1, -1};
    EXPECT_EQ(pipe(pipe_fds), 0);
    if (capture_err) {
      EXPECT_EQ(pipe(err_fds), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    if (capture_err) {
      posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
      posix_spawn_file_actions_addclose(&actions, err_fds[0]);
    }
    args.insert(args.begin(), QUORLEN_BIN);
    env.push_back("XDG_DATA_HOME=" + data_home.string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, QUORLEN_BIN, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    out = pipe_fds[0];
    if (capture_err) {
      close(err_fds[1]);
      err = err_fds[0];
    }
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
  }
  // Ends it with SIGTERM; answers its exit status (-1 when it did not exit by itself).
  int stop() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~ServingProgram() {
    if (pid > 0) stop();
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

TEST(ProgramEntry, ServesAndPrintsTheAddressLineThenEndsOnSigterm) {
  quorlen::testing::TempDir home;
  ServingProgram program(home.path());
  EXPECT_TRUE(std::regex_match(
      program.line, std::regex(R"(Quorlen: http://127\.0\.0\.1:\d+/\?launch=[0-9a-f]{32})")))
      << program.line;
  EXPECT_EQ(program.stop(), 0);
  // nothing more on standard output
  EXPECT_EQ(read_fd(program.out), "");
}

// A serving program has loaded neither the media decoders nor the numeric libraries, and
// its request pools have started no thread yet.
TEST(ProgramEntry, AStartLoadsNoDecoderOrNumericLibraryAndNoIdleThreads) {
  quorlen::testing::TempDir home;
  ServingProgram program(home.path());
  ASSERT_FALSE(program.line.empty());
  const std::string proc = "/proc/" + std::to_string(program.pid);
  std::ifstream maps_file(proc + "/maps");
  const std::string maps(std::istreambuf_iterator<char>(maps_file), {});
  ASSERT_NE(maps.find("libc.so"), std::string::npos);
  for (const char* library : {"libavcodec", "libavformat", "libavutil", "libswresample", "libsoxr",
                              "libopenblas", "libdnnl", "libgomp", "quorlen-speakers"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  std::size_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/task")) {
    (void)entry;
    ++threads;
  }
  // The main thread, the server's, the job worker and the process helpers': far fewer
  // than the pools' 41.
  EXPECT_LT(threads, 10u);
  EXPECT_EQ(program.stop(), 0);
}

TEST(ProgramEntry, SigtermLeavesTheStoreOneFileWithEveryRowWritten) {
  quorlen::testing::TempDir home;
  ServingProgram program(home.path());
  std::smatch address;
  ASSERT_TRUE(std::regex_match(program.line, address,
                               std::regex(R"(Quorlen: http://127\.0\.0\.1:(\d+)(/\?launch=\w+))")))
      << program.line;
  // As the page's first load: the launch cookie, then the key from the bridge script.
  httplib::Client client("127.0.0.1", std::stoi(address[1]));
  auto launched = client.Get(address[2].str());
  ASSERT_TRUE(launched);
  const std::string cookie = launched->get_header_value("Set-Cookie");
  httplib::Headers headers{{"Cookie", cookie.substr(0, cookie.find(';'))},
                           {"Sec-Fetch-Site", "same-origin"}};
  const std::string session = launched->get_header_value("Location");
  auto script = client.Get(session + "__quorlen__/bridge.js", headers);
  ASSERT_TRUE(script);
  std::smatch key;
  ASSERT_TRUE(std::regex_search(script->body, key, std::regex(R"re("key":"([^"]+)")re")));
  headers.emplace("Quorlen-Key", key[1]);
  for (int i = 0; i < 5; ++i) {
    const std::string body = R"({"request":{"projectType":"tts_document","title":"P)" +
                             std::to_string(i) + R"(","locale":"en-US"}})";
    auto created = client.Post(session + "__quorlen__/invoke/create_project", headers, body,
                               "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
  }

  EXPECT_EQ(program.stop(), 0);
  const auto data_root = home.path() / "com.halvicor.quorlen/QuorlenData";
  EXPECT_TRUE(std::filesystem::exists(data_root / "quorlen.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(data_root / "quorlen.sqlite3-wal"));
  EXPECT_FALSE(std::filesystem::exists(data_root / "quorlen.sqlite3-shm"));
  auto database = quorlen::database::open_database(data_root / "quorlen.sqlite3");
  ASSERT_TRUE(database);
  auto guard = quorlen::database::lock_database(*database);
  ASSERT_TRUE(guard);
  auto titles = (*guard)->query_one<std::string>(
      "SELECT group_concat(title, ',') FROM (SELECT title FROM projects ORDER BY title)");
  ASSERT_TRUE(titles);
  EXPECT_EQ(*titles, "P0,P1,P2,P3,P4");
}

TEST(ProgramEntry, ADataFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  quorlen::testing::TempDir home;
  const auto data_root = home.path() / "com.halvicor.quorlen/QuorlenData";
  std::filesystem::create_directories(data_root);
  ASSERT_EQ(chown(data_root.c_str(), 65534, 65534), 0);
  Outcome o =
      run_program({"--serve"}, {"XDG_DATA_HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Failed to setup app: error encountered during setup hook: data_folder_not_owned\n");
  EXPECT_TRUE(std::filesystem::is_empty(data_root));
}

// The bridge of a serving program, reached as its page reaches it.
class BridgeClient {
 public:
  explicit BridgeClient(const std::string& line) {
    std::smatch m;
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)(/\?launch=[0-9a-f]+))");
    EXPECT_TRUE(std::regex_search(line, m, address)) << line;
    if (m.empty()) return;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(m[1]));
    auto launched = client_->Get(m[2].str());
    EXPECT_TRUE(launched && launched->status == 303);
    if (!launched) return;
    const std::string cookie = launched->get_header_value("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
    session_ = launched->get_header_value("Location");
    auto script = client_->Get(session_ + "__quorlen__/bridge.js",
                               {{"Cookie", cookie_}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_TRUE(script && script->status == 200);
    if (!script) return;
    std::smatch key;
    EXPECT_TRUE(std::regex_search(script->body, key, std::regex(R"re("key":"([^"]+)")re")));
    if (!key.empty()) key_ = key[1];
  }
  // The HTTP status of one command call.
  int call(const std::string& command, const std::string& body = "{}") {
    if (!client_) return 0;
    auto res =
        client_->Post(session_ + "__quorlen__/invoke/" + command,
                      {{"Cookie", cookie_}, {"Quorlen-Key", key_}}, body, "application/json");
    return res ? res->status : 0;
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
  std::string session_;  // the session's path, from the launch's answer
  std::string key_;
};

// What the process's descriptors name, as the kernel shows them.
std::vector<std::string> open_file_names(pid_t pid) {
  std::vector<std::string> names;
  const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) names.push_back(target.string());
  }
  return names;
}

std::string project_request(const std::string& title) {
  return R"({"request":{"projectType":"tts_document","title":")" + title +
         R"(","locale":"en-US"}})";
}

// A second start asks the running program for a new launch and prints its address, which
// gets in as the first one did; nothing of the running program's data changes.
TEST(ProgramEntry, ASecondStartPrintsANewAddressOfTheRunningProgramAndChangesNothing) {
  quorlen::testing::TempDir home;
  ServingProgram first(home.path());
  std::smatch first_address;
  ASSERT_TRUE(std::regex_match(first.line, first_address,
                               std::regex(R"(Quorlen: (http://127\.0\.0\.1:\d+/)\?launch=\w+)")))
      << first.line;
  const auto data_root = home.path() / "com.halvicor.quorlen/QuorlenData";
  // The first one's running job and its preview, as a job worker would leave them.
  {
    auto database = quorlen::database::open_database(data_root / "quorlen.sqlite3");
    ASSERT_TRUE(database);
    auto guard = quorlen::database::lock_database(*database);
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute(
        "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, "
        "created_at, updated_at) VALUES ('j1', 'Job', 'tts_synthesis', 'running', 'local', "
        "'{}', 1, 1)"));
  }
  quorlen::testing::write_text(data_root / "temp/previews/voice.wav", "RIFF");

  Outcome second =
      run_program({"--serve"}, {"XDG_DATA_HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(std::regex_match(
      second.out, std::regex("Quorlen: " + first_address[1].str() + R"(\?launch=[0-9a-f]{32}\n)")))
      << second.out;
  EXPECT_NE(second.out, first.line + "\n");
  BridgeClient bridge(second.out);
  EXPECT_EQ(bridge.call("create_project", project_request("Back in")), 200);

  auto database = quorlen::database::open_database(data_root / "quorlen.sqlite3");
  ASSERT_TRUE(database);
  auto guard = quorlen::database::lock_database(*database);
  ASSERT_TRUE(guard);
  auto status = (*guard)->query_optional<std::string>("SELECT status FROM jobs WHERE id = 'j1'");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value_or("(none)"), "running");
  EXPECT_TRUE(std::filesystem::exists(data_root / "temp/previews/voice.wav"));
  EXPECT_EQ(first.stop(), 0);
  // The way in for second starts goes with the program.
  EXPECT_FALSE(std::filesystem::exists(data_root / "launch.sock"));
}

TEST(ProgramEntry, ABackupKeepsTheStoreLockedAgainstOtherProgramsUntilAKill) {
  quorlen::testing::TempDir home;
  ServingProgram program(home.path());
  ASSERT_TRUE(program.line.starts_with("Quorlen: ")) << program.line;
  const auto store = home.path() / "com.halvicor.quorlen/QuorlenData/quorlen.sqlite3";
  BridgeClient bridge(program.line);
  ASSERT_EQ(bridge.call("create_project", project_request("Before")), 200);
  ASSERT_EQ(bridge.call("create_backup"), 200);

  // The program holds the store, and no file of it has been deleted under it.
  auto expect_live_store = [&] {
    const auto names = open_file_names(program.pid);
    EXPECT_TRUE(std::find(names.begin(), names.end(), store.string()) != names.end());
    for (const std::string& name : names) {
      EXPECT_FALSE(name.find("quorlen.sqlite3") != std::string::npos && name.ends_with("(deleted)"))
          << name;
    }
  };
  expect_live_store();

  // Another program reads the store, as a database browser would, and closes it.
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &outside, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "SELECT COUNT(*) FROM projects", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_close(outside), SQLITE_OK);
  // It saw the program still holding the store and left its log in place.
  EXPECT_TRUE(std::filesystem::exists(store.string() + "-wal"));

  for (const char* title : {"One", "Two", "Three"}) {
    ASSERT_EQ(bridge.call("create_project", project_request(title)), 200) << title;
  }
  expect_live_store();
  ASSERT_EQ(kill(program.pid, SIGKILL), 0);
  int status = 0;
  waitpid(program.pid, &status, 0);
  program.pid = -1;

  auto database = quorlen::database::open_database(store);
  ASSERT_TRUE(database);
  auto guard = quorlen::database::lock_database(*database);
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->query_one<std::int64_t>("SELECT COUNT(*) FROM projects").value_or(-1), 4);
  EXPECT_EQ((*guard)->query_one<std::string>("PRAGMA integrity_check").value_or(""), "ok");
}

// Reads fd until its text holds until, it ends, or limit passes; answers what was read.
std::string read_until(int fd, std::string_view until, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (text.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Waits up to limit for pid to end: its exit status (-1 when it did not exit by itself),
// none when it still runs.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  pollfd ended{pidfd, POLLIN, 0};
  const int ready = poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  close(pidfd);
  if (ready <= 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program started on a display, with a stand-in for Chromium that ends at once with
// code: 0 as when the user closes the window, 1 with what Chromium says when it cannot
// open the display. The window's profile folder goes into tmp.
struct WindowStart {
  quorlen::testing::TempDir home;
  std::filesystem::path tmp = home / "tmp";
  std::unique_ptr<ServingProgram> program;

  explicit WindowStart(int code)
      : WindowStart(
            "#!/bin/sh\n" +
            std::string(code == 0 ? "" : "echo 'ERROR: Missing X server or $DISPLAY' >&2\n") +
            "exit " + std::to_string(code) + "\n") {}

  explicit WindowStart(const std::string& script) {
    quorlen::testing::write_text(bin / "chromium", script);
    std::filesystem::permissions(bin / "chromium", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(tmp);
    program = std::make_unique<ServingProgram>(home.path(), std::vector<std::string>{},
                                               environment(), true);
  }

  // A start on the display with the stand-in.
  std::vector<std::string> environment() const {
    return {"PATH=" + bin.string() + ":/usr/bin:/bin", "DISPLAY=:97", "TMPDIR=" + tmp.string()};
  }

  std::filesystem::path bin = home / "bin";
};

// A stand-in for Chromium that writes its arguments and the page it was given to standard
// output (the program's), then stays until it is ended, unless its profile is in use
// already: Chromium then hands the window to the browser that has it and ends.
constexpr const char* kRecordingChromium = R"sh(#!/bin/sh
profile=""
page=""
for a in "$@"; do
  printf 'argument %s\n' "$a"
  case "$a" in
    --app=file://*) page="${a#--app=file://}" ;;
    --user-data-dir=*) profile="${a#--user-data-dir=}" ;;
  esac
done
printf 'mode %s\n' "$(stat -c %a "$page")"
printf 'page %s\n' "$(cat "$page")"
printf 'end\n'
[ -e "$profile/in-use" ] && exit 0
: > "$profile/in-use"
exec sleep 600
)sh";

// What the recording stand-in said about one start of it.
struct BrowserStart {
  std::vector<std::string> arguments;
  std::string mode;
  std::string page;
  std::filesystem::path page_file;
};

BrowserStart read_browser_start(int fd) {
  BrowserStart start;
  std::istringstream lines(read_until(fd, "end\n", std::chrono::seconds(30)));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("argument ")) {
      start.arguments.push_back(line.substr(9));
      if (line.starts_with("argument --app=file://")) start.page_file = line.substr(22);
    } else if (line.starts_with("mode ")) {
      start.mode = line.substr(5);
    } else if (line.starts_with("page ")) {
      start.page = line.substr(5);
    }
  }
  return start;
}

// The launch address of a line that holds one.
std::string launch_address(const std::string& line) {
  std::smatch m;
  std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:\d+/\?launch=[0-9a-f]{32})"));
  return m.empty() ? std::string() : m[0].str();
}

TEST(ProgramWindow, ABrowserThatFailsAtOnceLeavesTheProgramServingUntilSigterm) {
  WindowStart start(1);
  ServingProgram& program = *start.program;
  ASSERT_TRUE(program.line.starts_with("Quorlen: ")) << program.line;
  const std::string err =
      read_until(program.err, "start it with --serve.\n", std::chrono::seconds(30));
  EXPECT_NE(err.find("Missing X server or $DISPLAY"), std::string::npos) << err;
  EXPECT_NE(err.find("Quorlen could not open its window: chromium ended at once (exit status 1), "
                     "as it does when it cannot open the display that DISPLAY names"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("start Quorlen again from a terminal of the desktop session"),
            std::string::npos)
      << err;

  // The printed address still opens the page, and its commands are answered.
  BridgeClient bridge(program.line);
  EXPECT_EQ(bridge.call("create_project", project_request("After")), 200);
  EXPECT_FALSE(wait_for_exit(program.pid, std::chrono::seconds(0)));
  EXPECT_EQ(program.stop(), 0);
  // The window's profile folder is gone.
  EXPECT_EQ(quorlen::testing::names_in(start.tmp), std::vector<std::string>{});
}

TEST(ProgramWindow, ClosingTheWindowEndsTheProgram) {
  WindowStart start(0);
  ServingProgram& program = *start.program;
  ASSERT_TRUE(program.line.starts_with("Quorlen: ")) << program.line;
  const auto status = wait_for_exit(program.pid, std::chrono::seconds(30));
  ASSERT_TRUE(status);
  program.pid = -1;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read_fd(program.err).find("could not open its window"), std::string::npos);
  EXPECT_EQ(quorlen::testing::names_in(start.tmp), std::vector<std::string>{});
}

// Any local user can read a command line: the window's has no launch token. Its browser
// gets in through a page only the user can read, which goes once redeemed.
TEST(ProgramWindow, TheWindowGetsItsLaunchThroughAPageAndNotItsCommandLine) {
  WindowStart start{std::string(kRecordingChromium)};
  ServingProgram& program = *start.program;
  const std::string address = launch_address(program.line);
  ASSERT_FALSE(address.empty()) << program.line;
  const BrowserStart browser = read_browser_start(program.out);
  ASSERT_FALSE(browser.arguments.empty());
  for (const std::string& argument : browser.arguments) {
    EXPECT_EQ(argument.find("launch="), std::string::npos) << argument;
  }
  EXPECT_EQ(browser.mode, "600");
  EXPECT_NE(browser.page.find("url=" + address + "\""), std::string::npos) << browser.page;
  ASSERT_TRUE(std::filesystem::exists(browser.page_file)) << browser.page_file;
  BridgeClient bridge(launch_address(browser.page));
  EXPECT_EQ(bridge.call("create_project", project_request("Window")), 200);
  EXPECT_FALSE(std::filesystem::exists(browser.page_file));

  // A second start on the display: the running program opens its window through a new
  // page, for the address the second start prints.
  std::vector<std::string> env = start.environment();
  env.push_back("XDG_DATA_HOME=" + start.home.path().string());
  Outcome second = run_program({}, env);
  EXPECT_EQ(second.status, 0);
  const std::string again = launch_address(second.out);
  ASSERT_FALSE(again.empty()) << second.out;
  EXPECT_NE(again, address);
  const BrowserStart window = read_browser_start(program.out);
  for (const std::string& argument : window.arguments) {
    EXPECT_EQ(argument.find("launch="), std::string::npos) << argument;
  }
  EXPECT_EQ(window.mode, "600");
  EXPECT_NE(window.page.find("url=" + again + "\""), std::string::npos) << window.page;
  BridgeClient second_window(launch_address(window.page));
  EXPECT_EQ(second_window.call("create_project", project_request("Second window")), 200);
  EXPECT_FALSE(std::filesystem::exists(window.page_file));

  EXPECT_EQ(program.stop(), 0);
  EXPECT_EQ(quorlen::testing::names_in(start.tmp), std::vector<std::string>{});
}

// Without Chromium the address goes to xdg-open, also through a page, in the user's runtime
// folder. The stand-in says what it was given into a pipe the test reads.
TEST(ProgramWindow, XdgOpenIsGivenAPageInTheRuntimeFolderAndNotTheAddress) {
  quorlen::testing::TempDir home;
  const auto bin = home / "bin";
  const auto runtime = home / "run";
  const auto told = home / "told";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ASSERT_EQ(mkfifo(told.c_str(), 0600), 0);
  // A PATH without chromium: only the stand-in and the tools it uses.
  for (const char* tool : {"cat", "stat"}) {
    std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, bin / tool);
  }
  quorlen::testing::write_text(bin / "xdg-open",
                               "#!/bin/sh\n"
                               "{\n"
                               "printf 'argument %s\\n' \"$@\"\n"
                               "printf 'mode %s\\n' \"$(stat -c %a \"$1\")\"\n"
                               "printf 'page %s\\n' \"$(cat \"$1\")\"\n"
                               "printf 'end\\n'\n"
                               "} > " +
                                   told.string() + "\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  ServingProgram program(
      home.path(), {},
      {"PATH=" + bin.string(), "DISPLAY=:97", "XDG_RUNTIME_DIR=" + runtime.string()});
  const std::string address = launch_address(program.line);
  ASSERT_FALSE(address.empty()) << program.line;

  const int pipe = open(told.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  std::istringstream lines(read_until(pipe, "end\n", std::chrono::seconds(30)));
  close(pipe);
  std::vector<std::string> arguments;
  std::string mode, page;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("argument ")) arguments.push_back(line.substr(9));
    if (line.starts_with("mode ")) mode = line.substr(5);
    if (line.starts_with("page ")) page = line.substr(5);
  }
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(std::filesystem::path(arguments[0]).parent_path(), runtime);
  EXPECT_EQ(arguments[0].find("launch="), std::string::npos);
  EXPECT_EQ(mode, "600");
  EXPECT_NE(page.find("url=" + address + "\""), std::string::npos) << page;
  BridgeClient bridge(launch_address(page));
  EXPECT_EQ(bridge.call("create_project", project_request("Opened")), 200);
  EXPECT_FALSE(std::filesystem::exists(arguments[0]));
  EXPECT_EQ(program.stop(), 0);
  EXPECT_EQ(quorlen::testing::names_in(runtime), std::vector<std::string>{});
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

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
}

TEST(ProgramEntry, ServesAndPrintsTheAddressLineThenEndsOnSigterm) {
  quorlen::testing::TempDir home;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string data_home = "XDG_DATA_HOME=" + home.path().string();
  std::string bin = QUORLEN_BIN;
  std::string serve = "--serve";
  char* argv[] = {bin.data(), serve.data(), nullptr};
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {data_home.data(), path.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, QUORLEN_BIN, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(Quorlen: http://127\.0\.0\.1:\d+/\?launch=[0-9a-f]{32})")))
      << line;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // nothing more on standard output
  EXPECT_EQ(read_fd(out[0]), "");
  close(out[0]);
}

}  // namespace

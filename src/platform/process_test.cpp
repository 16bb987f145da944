#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/testing/temp_dir.h"

namespace quorlen::platform {
namespace {

TEST(Process, ChildGetsNoDescriptorAboveTwo) {
  int fd = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 37), 37);
  auto out = run_process_captured(
      {"/bin/sh", "-c", "if [ -e /dev/fd/37 ]; then echo open; else echo closed; fi"});
  close(37);
  close(fd);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->standard_output, "closed\n");
}

TEST(Process, CapturesBothStreamsPastThePipeSize) {
  // Standard error is filled first: a reader of standard output alone would stall.
  auto out = run_process_captured(
      {"/bin/sh", "-c",
       "head -c 200000 /dev/zero | tr '\\0' b >&2; head -c 150000 /dev/zero | tr '\\0' a; "
       "exit 3"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->standard_output, std::string(150000, 'a'));
  EXPECT_EQ(out->standard_error, std::string(200000, 'b'));
  ASSERT_TRUE(WIFEXITED(out->wait_status));
  EXPECT_EQ(WEXITSTATUS(out->wait_status), 3);
  EXPECT_FALSE(exited_successfully(out->wait_status));
}

TEST(Process, StandardInputIsEmpty) {
  auto out = run_process_captured({"/bin/sh", "-c", "cat; echo end"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->standard_output, "end\n");
  EXPECT_TRUE(exited_successfully(out->wait_status));
}

TEST(Process, AProgramThatCannotStartAnswersNothing) {
  EXPECT_FALSE(run_process_captured({"/nonexistent/program"}).has_value());
  EXPECT_FALSE(run_process_captured({""}).has_value());
  EXPECT_EQ(spawn_process({}), -1);
}

TEST(Process, AskingWithoutBlockingThenKilling) {
  pid_t pid = spawn_process({"/bin/sleep", "30"});
  ASSERT_GT(pid, 0);
  auto running = try_wait_process(pid);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto status = wait_process(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_FALSE(exited_successfully(*status));
  // Reaped: asking again fails.
  EXPECT_FALSE(try_wait_process(pid).has_value());
}

// A child that writes "late" to out once a line comes through the FIFO gate.
struct GatedWriter {
  quorlen::testing::TempDir dir;
  std::filesystem::path gate = dir / "gate";
  std::filesystem::path out = dir / "out";
  int gate_fd = -1;
  GatedWriter() { EXPECT_EQ(mkfifo(gate.c_str(), 0600), 0); }
  ~GatedWriter() {
    if (gate_fd >= 0) close(gate_fd);
  }
  std::vector<std::string> argv() const {
    return {"/bin/sh", "-c",
            "read line < '" + gate.string() + "'; echo late > '" + out.string() + "'"};
  }
  // Sends the line whether or not a reader is there yet: a FIFO opened for
  // reading and writing never blocks, and kept open it keeps the line.
  void open_gate() {
    gate_fd = open(gate.c_str(), O_RDWR);
    ASSERT_GE(gate_fd, 0);
    ASSERT_EQ(write(gate_fd, "go\n", 3), 3);
  }
};

TEST(Process, AChildEndingWithTheProgramOutlivesTheThreadThatStartedIt) {
  GatedWriter writer;
  pid_t pid = -1;
  std::thread([&] {
    pid = spawn_process(writer.argv(), -1, -1, ChildLifetime::kEndsWithProgram);
  }).join();
  ASSERT_GT(pid, 0);
  writer.open_gate();
  auto status = wait_process(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exited_successfully(*status)) << *status;
  EXPECT_TRUE(std::filesystem::exists(writer.out));
}

TEST(Process, AChildEndingWithTheProgramWritesNothingAfterIt) {
  // Orphans come to this process, so the child of the ended program can be waited for.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal);
    GatedWriter writer;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv{LIFETIME_HELPER};
    for (const std::string& arg : writer.argv()) argv.push_back(arg);
    const pid_t program = spawn_process(argv, out[1]);
    close(out[1]);
    ASSERT_GT(program, 0);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const pid_t child = std::stoi(line);
    ASSERT_GT(child, 0);

    ASSERT_EQ(kill(program, signal), 0);
    auto ended = wait_process(program);
    ASSERT_TRUE(ended.has_value());
    if (signal == SIGINT) {
      EXPECT_TRUE(exited_successfully(*ended));
    }
    // The program is gone; a child still alive would now write.
    writer.open_gate();
    auto status = wait_process(child);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    EXPECT_FALSE(std::filesystem::exists(writer.out));
  }
}

}  // namespace
}  // namespace quorlen::platform

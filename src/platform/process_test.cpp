#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace quorlen::platform

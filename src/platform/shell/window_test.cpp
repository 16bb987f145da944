/*
 * Checks the two decisions that can go wrong without notice: whether an ended browser counts as a
 * failed start, and which leftover profile folders a start may delete. The first is a table of
 * wait statuses and run times. The second builds real folders in a temporary directory, runs the
 * removal once and compares what is left with a table.
 */
#include "platform/shell/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/testing/temp_dir.h"

namespace quorlen::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Linux wait statuses: an exit code in the second byte, a terminating signal in the first.
constexpr int exited(int code) { return code << 8; }

TEST(Window, OnlyAFailureSoonAfterTheStartIsAWindowThatNeverOpened) {
  struct Case {
    const char* name;
    int wait_status;
    std::chrono::steady_clock::duration ran;
    bool failed;
  };
  // The two rows around the start time fix the limit: one millisecond less is a failure, the exact
  // time is not. SIGSEGV stands as a wait status by itself, since the signal number sits in the
  // low bits.
  const Case cases[] = {
      {"closed at once", exited(0), milliseconds(300), false},
      {"closed later", exited(0), seconds(600), false},
      {"no display", exited(1), milliseconds(1400), true},
      {"crashed at its start", SIGSEGV, seconds(2), true},
      {"failed just inside the start time", exited(1), kWindowStartTime - milliseconds(1), true},
      {"failed at the end of the start time", exited(1), kWindowStartTime, false},
      {"crashed later", SIGSEGV, seconds(600), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_failed_at_start(c.wait_status, c.ran), c.failed);
  }
}

// A start removes what windows of killed programs left (the profile holds the spent
// address in its history), and nothing of a running program or of another user.
TEST(Window, AStartRemovesOnlyTheProfilesOfProgramsThatAreGone) {
  namespace fs = std::filesystem;
  testing::TempDir temp;
  auto profile = [&](const char* name, bool with_lock) {
    fs::create_directory(temp / name);
    if (with_lock) testing::write_text(temp / name / kProfileLock, "");
    // A file besides the lock makes sure the removal has to empty the folder first.
    testing::write_text(temp / name / "History", "launch");
    return temp / name;
  };
  profile("quorlen-window-Gone01", true);
  profile("quorlen-window-Runs01", true);
  profile("quorlen-window-NoLock", false);
  profile("quorlen-open-Gone01", true);
  // Seven characters follow the prefix instead of six, so the name does not match.
  profile("quorlen-window-Long001", true);
  // The link has a matching name and leads to a folder with a free lock, so only the refusal to
  // follow links keeps it.
  fs::create_directory_symlink(profile("elsewhere", true), temp / "quorlen-window-Link01");
  // A running program holds its lock.
  const int running = ::open((temp / "quorlen-window-Runs01" / kProfileLock).c_str(), O_RDONLY);
  // A flock belongs to the open file description, so this lock also conflicts with the one tried
  // through a separate open in the same process.
  ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
  const bool root = ::geteuid() == 0;
  // Only root can give the folder to another user. Without root it is not made, and the table
  // expects it to be absent.
  if (root) {
    fs::path other = profile("quorlen-window-Other1", true);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((other / kProfileLock).c_str(), 65534, 65534), 0);
  }

  remove_abandoned_profiles(temp.path());

  struct Case {
    const char* name;
    bool stays;
  };
  const Case cases[] = {
      {"quorlen-window-Gone01", false},
      {"quorlen-window-Runs01", true},
      {"quorlen-window-NoLock", true},
      {"quorlen-open-Gone01", true},
      {"quorlen-window-Long001", true},
      {"quorlen-window-Link01", true},
      {"elsewhere", true},
      {"quorlen-window-Other1", root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself, so the link is checked apart from the folder it
    // leads to.
    EXPECT_EQ(fs::exists(fs::symlink_status(temp / c.name)), c.stays);
  }
  EXPECT_TRUE(fs::exists(temp / "elsewhere" / "History"));
  ::close(running);
}

}  // namespace
}  // namespace quorlen::shell

#include "platform/shell/window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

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

}  // namespace
}  // namespace quorlen::shell

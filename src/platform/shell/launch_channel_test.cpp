#include "platform/shell/launch_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

namespace quorlen::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAddress =
    "http://127.0.0.1:4000/?launch=0123456789abcdef0123456789abcdef";

// A connection to the socket at path, without waiting when its queue is full; -1 then.
int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs ask_for_launch on a thread of its own; its answer, or none when it has not come
// within bound (the asker goes on, and is joined at the end).
class Asking {
 public:
  Asking(const std::filesystem::path& path) {
    thread_ = std::thread([this, path] {
      auto answer = ask_for_launch(path, false);
      std::lock_guard lock(mutex_);
      answer_ = answer ? *answer : "failed";
      done_.notify_all();
    });
  }
  ~Asking() { thread_.join(); }
  std::optional<std::string> within(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, bound, [this] { return answer_.has_value(); });
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::string> answer_;
  std::thread thread_;
};

// Programs of the user that connect and never ask hold no second start back: each asker
// is read on its own, whatever waits beside it.
TEST(LaunchChannel, SilentConnectionsDoNotHoldASecondStartBack) {
  testing::TempDir folder;
  const auto path = folder / "launch.sock";
  auto channel = LaunchChannel::listen(path);
  ASSERT_TRUE(channel);
  (*channel)->serve([](bool) { return std::string(kAddress); });

  // Silent connections as fast as they are taken, all along the ask, and some before it.
  std::atomic<bool> flooding{true};
  std::atomic<size_t> connected{0};
  std::vector<int> silent;
  std::thread flood([&] {
    while (flooding && silent.size() < 400) {
      if (int fd = connect_to(path); fd >= 0) {
        silent.push_back(fd);
        ++connected;
      }
      std::this_thread::yield();
    }
  });
  // As many as the socket's queue holds (8) and one being read, at least.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       connected < 9 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  Asking asking(path);
  // Each waits at most an asker's time (2 s) for its place; one asker at a time, each
  // given that time, answered it after 16 s and more.
  EXPECT_EQ(asking.within(10s), std::string(kAddress));
  flooding = false;
  flood.join();
  for (int fd : silent) ::close(fd);
}

// A program of the user that connects and says nothing is let go at its ask time, 2 s in
// the program, so that it holds none of the askers' places for long.
TEST(LaunchChannel, ASilentAskerIsLetGoAtItsAskTime) {
  EXPECT_EQ(LaunchChannel::kAskTime, 2s);
  testing::TempDir folder;
  const auto path = folder / "launch.sock";
  auto channel = LaunchChannel::listen(path, 100ms);
  ASSERT_TRUE(channel);
  (*channel)->serve([](bool) { return std::string(kAddress); });
  const int silent = connect_to(path);
  ASSERT_GE(silent, 0);
  // The channel closes it: the read ends (a bound only, should it never).
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);
  Asking asking(path);
  EXPECT_EQ(asking.within(10s), std::string(kAddress));
}

// The folder keeps other users away; the socket itself answers none of them either.
TEST(LaunchChannel, RefusesAConnectionOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  testing::TempDir folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
  const auto path = folder / "launch.sock";
  auto channel = LaunchChannel::listen(path);
  ASSERT_TRUE(channel);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  std::atomic<int> asked{0};
  (*channel)->serve([&](bool) {
    ++asked;
    return std::string(kAddress);
  });
  // This thread alone takes the other user's identity (the raw call changes no other
  // thread), for its connection.
  std::string received;
  std::thread stranger([&] {
    if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    const int fd = connect_to(path);
    ::syscall(SYS_setresuid, -1, 0, -1);
    if (fd < 0) return;
    const int blocking = 0;
    ::ioctl(fd, FIONBIO, &blocking);
    timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::send(fd, "launch\n", 7, MSG_NOSIGNAL);
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
    // Closed unread, the connection may end in a reset.
    received += n == 0 || errno == ECONNRESET ? "<closed>" : "<no end>";
    ::close(fd);
  });
  stranger.join();
  EXPECT_EQ(received, "<closed>");
  EXPECT_EQ(asked, 0);
  // This user is answered.
  Asking own(path);
  EXPECT_EQ(own.within(5s), std::string(kAddress));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace quorlen::shell

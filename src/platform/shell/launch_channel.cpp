#include "platform/shell/launch_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <vector>

namespace quorlen::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAskLaunch = "launch\n";
constexpr std::string_view kAskWindow = "launch window\n";
constexpr size_t kMaxLine = 256;
// Askers read at once; the next wait in the socket's queue, for at most an asker's time.
constexpr size_t kMaxAskers = 64;
// The program that starts has this long to come to its socket; the answer has this long to
// come. (An asker has LaunchChannel::kAskTime to send its line.)
constexpr std::chrono::seconds kStartTime{10};
constexpr std::chrono::seconds kAnswerTime{30};

AppError unavailable() { return make_error("launch_channel_unavailable", "error.generic", false); }

// A socket address for path whatever its length: through the folder's descriptor, which
// folder_fd keeps open while the address is used.
bool socket_address(const std::filesystem::path& path, int& folder_fd, sockaddr_un& address) {
  folder_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return false;
  const std::string name =
      "/proc/self/fd/" + std::to_string(folder_fd) + "/" + path.filename().string();
  address = {};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  return true;
}

// Reads up to a newline, within the time left until deadline.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  while (line.size() < kMaxLine) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line += c;
    if (c == '\n') return line;
  }
  return std::nullopt;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LaunchChannel::LaunchChannel(std::filesystem::path path, int listen_fd, int wake_fd,
                             std::chrono::milliseconds ask_time)
    : path_(std::move(path)), listen_fd_(listen_fd), wake_fd_(wake_fd), ask_time_(ask_time) {}

Result<std::unique_ptr<LaunchChannel>> LaunchChannel::listen(const std::filesystem::path& path,
                                                             std::chrono::milliseconds ask_time) {
  int folder_fd = -1;
  sockaddr_un address{};
  const bool named = socket_address(path, folder_fd, address);
  auto failed = [&] {
    if (folder_fd >= 0) ::close(folder_fd);
    return fail(make_error("launch_channel_failed", "error.generic", false));
  };
  if (!named) return failed();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed();
  // Only a socket of ours goes: anything else of that name stays, and the bind fails.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return failed();
  }
  ::close(folder_fd);
  folder_fd = -1;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return failed();
  }
  return std::unique_ptr<LaunchChannel>(new LaunchChannel(path, fd, wake, ask_time));
}

LaunchChannel::~LaunchChannel() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void LaunchChannel::serve(Handler handler) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, handler = std::move(handler)] {
    std::vector<Asker> askers;
    std::vector<pollfd> polled;
    for (;;) {
      // Every asker is read as its bytes come, each within its own time: one that sends
      // nothing holds no other back. At the bound, new askers wait in the socket's queue
      // until one of these is done.
      const short taking = askers.size() < kMaxAskers ? POLLIN : 0;
      polled.assign({{listen_fd_, taking, 0}, {wake_fd_, POLLIN, 0}});
      auto next_deadline = Clock::time_point::max();
      for (const Asker& a : askers) {
        polled.push_back({a.fd, POLLIN, 0});
        next_deadline = std::min(next_deadline, a.deadline);
      }
      int timeout = -1;
      if (!askers.empty()) {
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now()).count()));
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
      if (polled[1].revents != 0) break;
      for (size_t i = 0; i < askers.size(); ++i) {
        if (polled[i + 2].revents != 0) read_asker(askers[i], handler);
      }
      const auto now = Clock::now();
      std::erase_if(askers, [now](Asker& a) {
        if (!a.done && now < a.deadline) return false;
        ::close(a.fd);
        return true;
      });
      if ((polled[0].revents & POLLIN) != 0) take_askers(askers);
    }
    for (Asker& a : askers) ::close(a.fd);
  });
}

void LaunchChannel::take_askers(std::vector<Asker>& askers) {
  for (;;) {
    const int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) return;
    // The folder keeps others away; the peer's user is checked all the same.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
      ::close(connection);
      continue;
    }
    askers.push_back({connection, Clock::now() + ask_time_});
    if (askers.size() >= kMaxAskers) return;
  }
}

void LaunchChannel::read_asker(Asker& asker, const Handler& handler) {
  char buffer[kMaxLine];
  for (;;) {
    const ssize_t n = ::recv(asker.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) break;
    asker.line.append(buffer, static_cast<size_t>(n));
    const size_t end = asker.line.find('\n');
    if (end == std::string::npos && asker.line.size() < kMaxLine) continue;
    if (end != std::string::npos) {
      const std::string line = asker.line.substr(0, end + 1);
      if (line == kAskLaunch || line == kAskWindow) {
        if (auto url = handler(line == kAskWindow)) {
          // One short line: the asker's empty socket takes it whole.
          const std::string answer = *url + "\n";
          [[maybe_unused]] ssize_t sent =
              ::send(asker.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
    break;
  }
  asker.done = true;
}

void LaunchChannel::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // An eventfd that cannot count any higher has woken the thread already.
  }
  thread_.join();
}

Result<std::string> ask_for_launch(const std::filesystem::path& path, bool window) {
  const auto start_deadline = Clock::now() + kStartTime;
  for (;;) {
    int folder_fd = -1;
    sockaddr_un address{};
    if (!socket_address(path, folder_fd, address)) {
      if (folder_fd >= 0) ::close(folder_fd);
      return fail(unavailable());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ::close(folder_fd);
      return fail(unavailable());
    }
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(folder_fd);
    if (connected != 0) {
      ::close(fd);
      // The running program may still be in its setup, before its socket is there.
      if ((error == ENOENT || error == ECONNREFUSED) && Clock::now() < start_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return fail(unavailable());
    }
    std::optional<std::string> line;
    if (send_all(fd, window ? kAskWindow : kAskLaunch)) {
      line = read_line(fd, Clock::now() + kAnswerTime);
    }
    ::close(fd);
    static const std::regex kAddress(R"(http://127\.0\.0\.1:\d{1,5}/\?launch=[0-9a-f]{32}\n)");
    if (!line || !std::regex_match(*line, kAddress)) return fail(unavailable());
    line->pop_back();
    return *line;
  }
}

}  // namespace quorlen::shell

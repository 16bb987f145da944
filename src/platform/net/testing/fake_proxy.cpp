#include "platform/net/testing/fake_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace quorlen::platform::testing {
namespace {

constexpr std::string_view kSignIn =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"x\"\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr std::size_t kMaxHead = 65536;

// Waits until fd can be read or the wake pipe is written; false for the latter.
bool wait_readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

FakeSignInProxy::FakeSignInProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeSignInProxy::~FakeSignInProxy() {
  const char byte = 0;
  if (::write(wake_[1], &byte, 1) != 1) std::abort();
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeSignInProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeSignInProxy::request_lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void FakeSignInProxy::serve() {
  while (wait_readable(listener_, wake_[0])) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const bool going_on = answer(client);
    ::close(client);
    if (!going_on) return;
  }
}

bool FakeSignInProxy::answer(int client) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(client, wake_[0])) return false;
    char buffer[4096];
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0 || head.size() > kMaxHead) return true;  // gone before a whole head
    head.append(buffer, static_cast<std::size_t>(got));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  const bool tunnel = line.starts_with("CONNECT ");
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  send_all(client, tunnel ? kSignIn : kBadRequest);
  return true;
}

}  // namespace quorlen::platform::testing

/*
 * Refuses each proxy request with a fixed reply and remembers what was asked. The listener's
 * thread runs answer() for one connection at a time: it gathers bytes up to the blank line, stores
 * the first line and replies. request_lines() copies the stored lines under the same mutex, so a
 * test may call it while the proxy serves.
 */
#include "platform/net/testing/fake_proxy.h"

#include <sys/socket.h>

#include <string_view>

namespace quorlen::platform::testing {
namespace {

constexpr std::string_view kSignIn =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"x\"\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr std::size_t kMaxHead = 65536;

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that has left into an error return instead of a SIGPIPE that
    // could end the test process.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

FakeSignInProxy::FakeSignInProxy() {
  listener_.start([this](int client) { return answer(client); });
}

std::string FakeSignInProxy::address() const {
  return "http://127.0.0.1:" + std::to_string(listener_.port());
}

std::vector<std::string> FakeSignInProxy::request_lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool FakeSignInProxy::answer(int client) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!listener_.wait_readable(client)) return false;
    char buffer[4096];
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0 || head.size() > kMaxHead) return true;  // gone before a whole head
    head.append(buffer, static_cast<std::size_t>(got));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  const bool tunnel = line.starts_with("CONNECT ");
  {
    std::lock_guard lock(mutex_);
    // Stored before the reply goes out, so a client that has its answer finds its line in
    // request_lines(). The move empties line, which is why tunnel is worked out earlier.
    lines_.push_back(std::move(line));
  }
  send_all(client, tunnel ? kSignIn : kBadRequest);
  return true;
}

}  // namespace quorlen::platform::testing

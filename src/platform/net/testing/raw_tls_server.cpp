#include "platform/net/testing/raw_tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

namespace quorlen::platform::testing {
namespace {

constexpr std::size_t kMaxHead = 65536;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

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

// The value of the request's Content-Length, 0 without one.
std::size_t request_body_length(const std::string& head) {
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;
       at = head.find("\r\n", at + 2)) {
    const std::size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.starts_with("content-length:")) return std::strtoul(line.c_str() + 15, nullptr, 10);
  }
  return 0;
}

}  // namespace

RawTlsServer::RawTlsServer(const std::vector<std::string>& hosts) {
  // A client that leaves mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  tls_ = quorlen::testing::make_test_tls(dir_.path(), hosts);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, tls_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, tls_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::abort();
  }
  context_ = context;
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

RawTlsServer::~RawTlsServer() {
  const char byte = 0;
  if (::write(wake_[1], &byte, 1) != 1) std::abort();
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void RawTlsServer::push(std::string answer, bool hold) {
  std::lock_guard lock(mutex_);
  answers_.push_back({std::move(answer), hold});
}

NetworkSeam RawTlsServer::seam() const {
  NetworkSeam seam;
  seam.connect_to.push_back("::127.0.0.1:" + std::to_string(port_));
  seam.ca_file = tls_.ca_file;
  return seam;
}

std::vector<std::string> RawTlsServer::heads() {
  std::lock_guard lock(mutex_);
  return heads_;
}

void RawTlsServer::serve() {
  while (wait_readable(listener_, wake_[0])) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void RawTlsServer::answer(int client) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(static_cast<SSL_CTX*>(context_)));
  if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1) return;
  std::string received;
  std::size_t head_end;
  char buffer[4096];
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (got <= 0 || received.size() > kMaxHead) return;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string head = received.substr(0, head_end + 4);
  const std::size_t body = request_body_length(head);
  while (received.size() < head.size() + body) {
    const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (got <= 0) return;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
    if (answers_.empty()) return;
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  const std::string& bytes = answer.bytes;
  for (std::size_t at = 0; at < bytes.size();) {
    const int sent = SSL_write(ssl.get(), bytes.data() + at, static_cast<int>(bytes.size() - at));
    if (sent <= 0) return;
    at += static_cast<std::size_t>(sent);
  }
  if (answer.hold) {
    pollfd wake = {wake_[0], POLLIN, 0};
    while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  SSL_shutdown(ssl.get());
}

}  // namespace quorlen::platform::testing

/*
 * Plays back queued bytes over TLS, one answer per connection in the order pushed. The constructor
 * loads a certificate for the given hosts and starts the listener, whose thread runs answer() for
 * each client. That thread and the test share answers_ and heads_ under mutex_. Push an answer
 * before its request is sent: a request that finds the queue empty is recorded, but its connection
 * closes with nothing written.
 */
#include "platform/net/testing/raw_tls_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <memory>

namespace quorlen::platform::testing {
namespace {

constexpr std::size_t kMaxHead = 65536;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The value of the request's Content-Length, 0 without one.
std::size_t request_body_length(const std::string& head) {
  // at stands on the line break before the line being read, so the request line is skipped. For
  // "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n" it starts at 15, and the text after the 15
  // characters of "content-length:" parses to 5.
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
  listener_.start([this](int client) {
    answer(client);
    return true;
  });
}

RawTlsServer::~RawTlsServer() {
  // Stopped by hand because the serving thread uses context_; the listener's own destructor runs
  // only after this body, when the context is already freed.
  listener_.stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void RawTlsServer::push(std::string answer, bool hold) {
  std::lock_guard lock(mutex_);
  answers_.push_back({std::move(answer), hold});
}

NetworkSeam RawTlsServer::seam() const {
  NetworkSeam seam;
  seam.connect_to.push_back("::127.0.0.1:" + std::to_string(listener_.port()));
  seam.ca_file = tls_.ca_file;
  return seam;
}

std::vector<std::string> RawTlsServer::heads() {
  std::lock_guard lock(mutex_);
  return heads_;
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
  // The first reads may already hold part of the body: with a 60-byte head and a length of 5,
  // reading goes on until 65 bytes are in. Closing a socket with unread input can reset the
  // connection and lose the answer.
  while (received.size() < head.size() + body) {
    const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (got <= 0) return;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  Answer answer;
  {
    // The lock ends before the write, or a held answer would block push() and heads() until the
    // server stops.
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
    // This occupies the only serving thread, so no later connection is answered once an answer is
    // held.
    listener_.wait_for_stop();
    return;
  }
  // Sends the TLS close notice, which lets the client tell a finished answer from a cut one.
  SSL_shutdown(ssl.get());
}

}  // namespace quorlen::platform::testing

#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/test_tls.h"
#include "platform/net/network_seam.h"
#include "platform/net/testing/loopback_listener.h"

namespace quorlen::platform::testing {

// A loopback HTTPS server that writes each answer byte for byte, head
// included, where cpp-httplib would mend it (an interim 101, one
// Content-Length listing two values). Each connection reads one request head
// and its body, writes the next queued answer and closes, or holds the
// connection open until the server ends.
class RawTlsServer {
 public:
  // The certificate names hosts.
  explicit RawTlsServer(const std::vector<std::string>& hosts);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  void push(std::string answer, bool hold = false);
  // Every host and port to this server, trusting only its authority.
  NetworkSeam seam() const;
  // The request heads read so far.
  std::vector<std::string> heads();

 private:
  void answer(int client);

  quorlen::testing::TempDir dir_;
  quorlen::testing::TestTls tls_;
  void* context_ = nullptr;  // SSL_CTX
  std::mutex mutex_;
  struct Answer {
    std::string bytes;
    bool hold = false;
  };
  std::deque<Answer> answers_;
  std::vector<std::string> heads_;
  LoopbackListener listener_;
};

}  // namespace quorlen::platform::testing

#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/test_tls.h"
#include "platform/net/network_seam.h"

namespace httplib {
class SSLServer;
}

namespace quorlen::whisper::testing {

// One request the fake received.
struct FakeRequest {
  std::string host;
  std::string path;
  std::optional<std::string> range;  // the Range header, when sent
};

// One answer: a status, a Location for redirects, and a body sent in chunks.
struct FakeAnswer {
  int status = 200;
  std::optional<std::string> location{};
  std::string body{};
  std::size_t chunk = 4096;
  // After this many body bytes the answer stalls until release() is called;
  // without it the connection drops after 30 s.
  std::optional<std::size_t> stall_after{};
  // Further headers, such as Content-Range.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sends the body with its Content-Length instead of chunked.
  bool sized = false;
};

// A loopback HTTPS server that answers for the model hosts (huggingface.co,
// hf.co, cdn-lfs.hf.co) and two foreign ones (evil-hf.co, elsewhere.example),
// each on every port, through the seam it hands out.
class FakeModelHost {
 public:
  FakeModelHost();
  ~FakeModelHost();
  FakeModelHost(const FakeModelHost&) = delete;
  FakeModelHost& operator=(const FakeModelHost&) = delete;

  // Decides each answer from the request and its index (0 for the first).
  using Responder = std::function<FakeAnswer(const FakeRequest&, int index)>;
  void set_responder(Responder responder);

  platform::NetworkSeam seam() const;
  std::vector<FakeRequest> requests();
  // Waits until an answer has reached its stall point; false after 30 s.
  bool wait_stalled();
  // Lets stalled answers go on.
  void release();

 private:
  quorlen::testing::TempDir dir_;
  quorlen::testing::TestTls tls_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Responder responder_;
  std::vector<FakeRequest> requests_;
  bool stalled_ = false;
  bool released_ = false;
};

}  // namespace quorlen::whisper::testing

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/test_tls.h"
#include "infrastructure/provider/provider_http.h"

namespace httplib {
class SSLServer;
}

namespace quorlen::provider::testing {

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query exactly as sent
  std::string path;                                          // target up to "?", not decoded
  std::string query;                                         // target after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first value of the header name (any case), if present.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

// What the fake answers to one request.
struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;
  // Sends the body chunked, followed by filler_bytes bytes of 'x', then tail.
  bool chunked = false;
  std::uint64_t filler_bytes = 0;
  std::string tail;
  // Declares this Content-Length, sends only the body, then drops the connection.
  std::optional<std::uint64_t> declared_length;
  // Holds the whole answer until release() or the fake's end.
  bool stall = false;
  // Sends the status, headers and body (chunked), then holds the rest until
  // release() or the fake's end, and drops the connection.
  bool stall_body = false;

  static FakeAnswer json(std::string body, int status = 200);
  // A 200 answer of body declared as content_type.
  static FakeAnswer audio(std::string body, std::string content_type);
  static FakeAnswer status_only(int status,
                                std::vector<std::pair<std::string, std::string>> headers = {});
  // What a hotel or office network answers in a service's place: 302 to its
  // sign-in page on another host, with a small HTML page.
  static FakeAnswer captive_portal();
};

// A loopback HTTPS server standing in for every cloud speech service. Its
// certificate names hosts (by default the services' real hosts used in
// tests); transport() sends every request of a client to it whatever host
// the URL names, trusting only the test authority. Answers come from the
// queue in order, then from the responder; without one, 404.
class FakeProvider {
 public:
  explicit FakeProvider(std::vector<std::string> hosts = default_hosts());
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // The real service hosts that the tests' profiles name.
  static std::vector<std::string> default_hosts();

  ProviderTransport transport() const;
  std::shared_ptr<const ProviderTransport> shared_transport() const;

  void push(FakeAnswer answer);
  // Answers every request the queue leaves unanswered.
  void set_responder(std::function<FakeAnswer(const RecordedRequest&)> responder);

  std::vector<RecordedRequest> requests();
  size_t request_count();
  // True once at least n requests have arrived; false after the deadline.
  bool wait_for_requests(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Lets stalled answers go on.
  void release();
  int port() const { return port_; }

 private:
  FakeAnswer next_answer(const RecordedRequest& request);
  // Waits until release() or the end; true when released.
  bool hold();

  quorlen::testing::TempDir dir_;
  quorlen::testing::TestTls tls_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::deque<FakeAnswer> queue_;
  std::function<FakeAnswer(const RecordedRequest&)> responder_;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace quorlen::provider::testing

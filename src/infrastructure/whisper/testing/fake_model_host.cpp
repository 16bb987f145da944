/*
 * Runs an HTTPS server on a loopback port in a background thread and records each GET request
 * before a responder picks its answer. Server threads and the test's thread share the request
 * list, the responder and the stall flags under one mutex, and one condition variable signals both
 * a reached stall and its release. A test sets the responder, gives seam() to the client it
 * exercises, and may then wait for a stall and release it. A release is permanent: later stall
 * points pass without waiting.
 */
#include "infrastructure/whisper/testing/fake_model_host.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "common/testing/listen.h"

namespace quorlen::whisper::testing {
namespace {

// The certificate's names and the seam's redirections both come from this list, so they stay in
// step.
const char* const kHosts[] = {"huggingface.co", "hf.co", "cdn-lfs.hf.co", "evil-hf.co",
                              "elsewhere.example"};
constexpr auto kDeadline = std::chrono::seconds(30);

}  // namespace

FakeModelHost::FakeModelHost()
    : tls_(quorlen::testing::make_test_tls(
          dir_.path(), std::vector<std::string>(std::begin(kHosts), std::end(kHosts)))) {
  server_ = std::make_unique<httplib::SSLServer>(tls_.cert_file.c_str(), tls_.key_file.c_str());
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    FakeRequest request{req.get_header_value("Host"), req.path, std::nullopt};
    if (req.has_header("Range")) request.range = req.get_header_value("Range");
    FakeAnswer answer;
    {
      // The lock is held while the responder runs, so its index matches the request's place in
      // requests_. The responder must not call back into this object's locking methods, or it
      // deadlocks on the non-recursive mutex.
      std::lock_guard lock(mutex_);
      const int index = static_cast<int>(requests_.size());
      requests_.push_back(request);
      if (responder_) answer = responder_(request, index);
    }
    res.status = answer.status;
    if (answer.location) res.set_header("Location", *answer.location);
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.sized) {
      // The answer is sent as given: the server must not cut it to the
      // request's range on its own.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.body = std::move(answer.body);
      res.set_header("Content-Type", "application/octet-stream");
      return;
    }
    // An empty body with a stall point of 0 still needs the provider, which does the waiting.
    if (answer.body.empty() && !answer.stall_after) return;
    // Chunked, so the server never cuts the body to the request's range.
    auto shared = std::make_shared<FakeAnswer>(std::move(answer));
    // The provider runs after this handler has returned, so it shares ownership of the answer
    // instead of referring to a local.
    res.set_chunked_content_provider(
        "application/octet-stream", [this, shared](size_t offset, httplib::DataSink& sink) {
          const FakeAnswer& a = *shared;
          if (a.stall_after && offset == *a.stall_after) {
            std::unique_lock lock(mutex_);
            stalled_ = true;
            changed_.notify_all();
            // Not released in time: the connection drops, the body unfinished.
            if (!changed_.wait_for(lock, kDeadline, [this] { return released_; })) return false;
          }
          if (offset >= a.body.size()) {
            sink.done();
            return true;
          }
          std::size_t end = std::min(a.body.size(), offset + a.chunk);
          // Ends a piece exactly at the stall point, since the test above is for equality. With
          // chunk 4096 and a stall at 5000, pieces end at 4096, 5000 and, once released, 9096.
          if (a.stall_after && offset < *a.stall_after) end = std::min(end, *a.stall_after);
          return sink.write(a.body.data() + offset, end - offset);
        });
  });
  // Binding comes before the thread starts, so seam() has the port as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake model host: no port");
  thread_ = quorlen::testing::listen_in_background(*server_);
}

FakeModelHost::~FakeModelHost() {
  // Must come first: a provider still waiting at a stall would keep its server thread busy until
  // the deadline.
  release();
  server_->stop();
  thread_.join();
}

void FakeModelHost::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

platform::NetworkSeam FakeModelHost::seam() const {
  platform::NetworkSeam seam;
  for (const char* host : kHosts) {
    // The empty field between the two colons is the port, which makes the entry match the host on
    // every port.
    seam.connect_to.push_back(std::string(host) + "::127.0.0.1:" + std::to_string(port_));
  }
  seam.ca_file = tls_.ca_file;
  return seam;
}

std::vector<FakeRequest> FakeModelHost::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeModelHost::wait_stalled() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kDeadline, [this] { return stalled_; });
}

void FakeModelHost::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace quorlen::whisper::testing

#include "common/testing/listen.h"
#include "infrastructure/provider/testing/fake_provider.h"

#include <httplib.h>

#include <cstdlib>
#include <stdexcept>

namespace quorlen::provider::testing {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Filler is made in pieces of at most this size, so a very long answer never has to be in memory
// whole.
constexpr size_t kFillerPiece = 64 * 1024;

}  // namespace

// Names were lower-cased when the request was recorded, so only the name asked for is converted
// here.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Headers are kept as a list, so one sent twice counts as 2.
size_t RecordedRequest::header_count(std::string_view name) const {
  const std::string key = lower(name);
  size_t n = 0;
  for (const auto& entry : headers) n += entry.first == key ? 1 : 0;
  return n;
}

FakeAnswer FakeAnswer::json(std::string body, int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

FakeAnswer FakeAnswer::audio(std::string body, std::string content_type) {
  FakeAnswer answer;
  answer.body = std::move(body);
  answer.content_type = std::move(content_type);
  return answer;
}

FakeAnswer FakeAnswer::status_only(int status,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  return answer;
}

FakeAnswer FakeAnswer::captive_portal() {
  FakeAnswer answer = status_only(302, {{"Location", "https://other.example/login"}});
  answer.content_type = "text/html";
  answer.body = "<html><body><a href=\"https://other.example/login\">Sign in</a></body></html>";
  return answer;
}

std::vector<std::string> FakeProvider::default_hosts() {
  return {"*.tts.speech.microsoft.com",
          "*.speech.microsoft.com",
          "*.cognitiveservices.azure.com",
          "polly.us-east-1.amazonaws.com",
          "polly.eu-west-1.amazonaws.com",
          "api.openai.com",
          "texttospeech.googleapis.com",
          "*.us-south.text-to-speech.watson.cloud.ibm.com",
          "*.us-south.text-to-speech.cloud.ibm.com"};
}

FakeProvider::FakeProvider(std::vector<std::string> hosts) {
  tls_ = quorlen::testing::make_test_tls(dir_.path(), hosts);
  server_ = std::make_unique<httplib::SSLServer>(tls_.cert_file.c_str(), tls_.key_file.c_str());
  // Fails here, at the cause, instead of later as a connection error in some client.
  if (!server_->is_valid()) throw std::runtime_error("fake provider: TLS setup failed");
  // Idle connections end soon, so the server stops quickly.
  server_->set_keep_alive_timeout(1);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.target = req.target;
    // "/v1/a?b=c" gives the path "/v1/a" and the query "b=c". Without "?", find returns npos and
    // substr takes the whole target as the path.
    const size_t question = req.target.find('?');
    recorded.path = req.target.substr(0, question);
    if (question != std::string::npos) recorded.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(lower(name), value);
    recorded.body = req.body;
    {
      // Recorded before the answer is chosen, so a test can see a request whose answer is still
      // stalled. The lock must end with this block: next_answer and hold take the same mutex,
      // which is not recursive.
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    changed_.notify_all();

    FakeAnswer answer = next_answer(recorded);
    // hold() is false when the fake is ending without a release; the client then gets 503 instead
    // of the arranged answer.
    if (answer.stall && !hold()) {
      res.status = 503;
      return;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
    // The content providers below run after this handler has returned, so they share ownership of
    // the body instead of referring to a local.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    // Takes precedence over chunked and stall_body. With 10 bytes declared and the body "abc", the
    // first call sends 3 bytes and the next, at offset 3, ends the connection with 7 missing.
    if (answer.declared_length) {
      res.set_content_provider(*answer.declared_length, answer.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;  // drop the connection
                                 return sink.write(body->data() + offset, body->size() - offset);
                               });
    } else if (answer.chunked || answer.stall_body) {
      const std::uint64_t filler = answer.filler_bytes;
      const bool stall_body = answer.stall_body;
      auto tail = std::make_shared<std::string>(std::move(answer.tail));
      // Called again and again, with offset counting the bytes sent so far through body, filler
      // and tail. With a body of 10, a filler of 100000 and a tail of 5, offset 10 sends 65536
      // filler bytes, offset 65546 the other 34464, offset 100010 the tail, and offset 100015 ends
      // the answer.
      res.set_chunked_content_provider(
          answer.content_type,
          [this, body, filler, tail, stall_body](size_t offset, httplib::DataSink& sink) {
            if (offset < body->size())
              return sink.write(body->data() + offset, body->size() - offset);
            const std::uint64_t sent = offset - body->size();
            if (sent < filler) {
              const std::string piece(std::min<std::uint64_t>(kFillerPiece, filler - sent), 'x');
              return sink.write(piece.data(), piece.size());
            }
            if (sent - filler < tail->size()) {
              return sink.write(tail->data() + (sent - filler), tail->size() - (sent - filler));
            }
            if (stall_body) {
              // The result is ignored: released or ending, the answer is broken off without
              // done(), so the client never sees a proper end of the body.
              hold();
              return false;
            }
            sink.done();
            return true;
          });
    } else {
      res.set_content(*body, answer.content_type.c_str());
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);

  // The system picks a free port, so several fakes can run at once. The port is known before the
  // thread starts, and a throw here leaves no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake provider: no port");
  thread_ = quorlen::testing::listen_in_background(*server_);
}

// The order matters: a handler waiting in hold() must be woken first, or the server could not
// finish and join() would block. The join comes before the members are destroyed, as handlers use
// them until then.
FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

ProviderTransport FakeProvider::transport() const {
  ProviderTransport transport;
  // Every host, every port: nothing a test sends can leave the machine.
  transport.seam.connect_to.push_back("::127.0.0.1:" + std::to_string(port_));
  // Port and authority belong to this fake, so a transport is of use only while the fake lives.
  transport.seam.ca_file = tls_.ca_file;
  return transport;
}

std::shared_ptr<const ProviderTransport> FakeProvider::shared_transport() const {
  return std::make_shared<const ProviderTransport>(transport());
}

void FakeProvider::push(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(answer));
}

void FakeProvider::set_responder(std::function<FakeAnswer(const RecordedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// Returns a copy, since server threads may append to the list as soon as the lock is gone.
std::vector<RecordedRequest> FakeProvider::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeProvider::request_count() {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// n counts from the fake's construction, not from this call: after two earlier requests, waiting
// for one more takes n = 3.
bool FakeProvider::wait_for_requests(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

// Lasts for good: nothing resets the flag, so answers stalled later go straight on.
void FakeProvider::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// A queued answer is used up by one request. The responder is copied and called without the lock,
// so it may itself call requests() or push(); requests in parallel can run it at the same time.
FakeAnswer FakeProvider::next_answer(const RecordedRequest& request) {
  std::function<FakeAnswer(const RecordedRequest&)> responder;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      FakeAnswer answer = std::move(queue_.front());
      queue_.pop_front();
      return answer;
    }
    responder = responder_;
  }
  return responder ? responder(request) : FakeAnswer::status_only(404);
}

bool FakeProvider::hold() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return released_ || stopping_; });
  return released_;
}

}  // namespace quorlen::provider::testing

#include "infrastructure/provider/provider_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/base64.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/provider/testing/fake_provider.h"
#include "platform/net/testing/raw_tls_server.h"

namespace quorlen::provider {
namespace {

using testing::FakeAnswer;
using testing::FakeProvider;

constexpr char kUrl[] = "https://texttospeech.googleapis.com/v1/voices";

HttpRequest get(std::string url = kUrl) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

// A listening socket on 127.0.0.1 that never accepts: connections complete
// at the TCP level and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close_now(); }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ProviderHttpTest : public ::testing::Test {
 protected:
  ProviderClient client(const ProviderTransport& transport) {
    auto built = build_provider_client(&transport);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  ProviderClient client() { return client(fake_.transport()); }

  // Sends one GET to the fake and answers the status mapping.
  Result<void> status_of(FakeAnswer answer) {
    fake_.push(std::move(answer));
    ProviderClient c = client();
    std::atomic<bool> cancel{false};
    auto response = send_provider_request(c, get(), cancel);
    if (!response) return fail(response.error());
    return map_provider_status(*response);
  }

  FakeProvider fake_;
  quorlen::testing::TempDir dir_;
  std::atomic<bool> never{false};
};

TEST_F(ProviderHttpTest, MapsStatusesThrottlingHeadersAndRetryAfter) {
  const AppError auth =
      make_error("provider_authentication_failed", "error.providerAuthentication", false);
  const AppError rate = make_error("provider_rate_limited", "error.providerRateLimited", true);
  const AppError unavailable =
      make_error("provider_service_unavailable", "error.providerUnavailable", true);
  const AppError rejected =
      make_error("provider_request_rejected", "error.providerRejected", false);
  const AppError redirected = make_error("network_redirected", "error.networkRedirected", true);
  const AppError sign_in = make_error("network_sign_in_required", "error.networkSignIn", true);
  const AppError unusable =
      make_error("network_answer_unusable", "error.networkAnswerUnusable", true);
  auto waiting = [](AppError error, std::string seconds) {
    error.safe_details = std::map<std::string, std::string>{{"retryAfterSeconds", seconds}};
    return error;
  };
  struct Case {
    int status;
    std::string errortype;    // empty: no header
    std::string retry_after;  // empty: no header
    std::optional<AppError> expected;
  };
  const Case cases[] = {
      {200, "", "", std::nullopt},
      {204, "", "", std::nullopt},
      {301, "", "", redirected},
      {302, "", "", redirected},
      {303, "", "", redirected},
      {307, "", "", redirected},
      {308, "", "", redirected},
      {300, "", "", rejected},
      {304, "", "", unusable},
      {407, "", "", sign_in},
      {421, "", "", unusable},
      {511, "", "", sign_in},
      {511, "", "30", sign_in},
      {401, "", "", auth},
      {403, "", "", auth},
      {404, "", "", rejected},
      {429, "", "", rate},
      {429, "", "30", waiting(rate, "30")},
      {500, "", "", unavailable},
      {500, "", "7", waiting(unavailable, "7")},
      {503, "", "", unavailable},
      {503, "", "120", waiting(unavailable, "120")},
      {503, "", "86400", waiting(unavailable, "3600")},
      {503, "", "Thu, 01 Jan 1970 00:00:00 GMT", waiting(unavailable, "0")},
      {503, "", "soon", unavailable},
      {503, "", "-5", unavailable},
      {504, "", "", unavailable},
      {400, "", "30", rejected},
      {400, "ThrottlingException", "", rate},
      {400, "Throttling", "", rate},
      {400, "Throttlin", "", rejected},
      {400, "throttlingException", "", rejected},
      {400, "Throttling\xC3\xA9", "", rejected},
      {503, "ThrottlingException", "", rate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.errortype + " " + c.retry_after);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.errortype.empty()) headers.emplace_back("x-amzn-ErrorType", c.errortype);
    if (!c.retry_after.empty()) headers.emplace_back("Retry-After", c.retry_after);
    if (c.status >= 300 && c.status <= 399)
      headers.emplace_back("Location", "https://api.openai.com/v1/models");
    auto mapped = status_of(FakeAnswer::status_only(c.status, headers));
    if (c.expected) {
      ASSERT_FALSE(mapped.has_value());
      EXPECT_EQ(mapped.error(), *c.expected);
    } else {
      EXPECT_TRUE(mapped.has_value());
    }
  }
  // The redirect was not followed: one request per case.
  EXPECT_EQ(fake_.request_count(), std::size(cases));
}

TEST(RetryAfter, DelaySecondsAndHttpDatesFromNowCappedAtAnHour) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"0", 0},
      {" 45 ", 45},
      {"3600", 3600},
      {"3601", 3600},
      {"99999999999999999999999", 3600},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
      {"Sunday, 06-Nov-94 08:51:37 GMT", 120},
      {"Sun Nov  6 08:52:37 1994", 180},
      {"Sun, 06 Nov 1994 10:49:37 GMT", 3600},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"+30", std::nullopt},
      {"later", std::nullopt},
      // Only the exact forms, with a real date whose day name is its own.
      {"Sun Nov 06 08:52:37 1994", 180},
      {"Thu, 29 Feb 1996 00:00:00 GMT", 3600},
      {"Wed, 01 Jan 2031", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37 GMT and later", std::nullopt},
      {"Mon, 06 Nov 1994 08:50:37 GMT", std::nullopt},
      {"Monday, 06-Nov-94 08:51:37 GMT", std::nullopt},
      {"Mon Nov  6 08:52:37 1994", std::nullopt},
      {"Tue, 31 Feb 1995 08:50:37 GMT", std::nullopt},
      {"Wed, 29 Feb 1995 08:50:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37 +0100", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37 PST", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:50:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:50:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:50:37 GMT", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(retry_after_seconds(value, now), seconds);
  }
}

TEST(RetryAfter, AnRfc850YearIsTheOneNearestToday) {
  struct Case {
    std::time_t now;
    const char* value;
    std::optional<std::uint32_t> seconds;
  };
  const std::time_t end_of_2099 = 4102444740;  // Thu, 31 Dec 2099 23:59:00 GMT
  const std::time_t mid_2051 = 2569190400;     // Thu, 01 Jun 2051 00:00:00 GMT
  const Case cases[] = {
      // 2100, a minute ahead; 2000's day name does not fit it.
      {end_of_2099, "Friday, 01-Jan-00 00:00:00 GMT", 60},
      {end_of_2099, "Saturday, 01-Jan-00 00:00:00 GMT", std::nullopt},
      // 2100 is nearer than 2000 from mid-2051 on.
      {mid_2051, "Friday, 01-Jan-00 00:00:00 GMT", 3600},
      // 2050 lies behind: no wait.
      {mid_2051, "Saturday, 01-Jan-50 00:00:00 GMT", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retry_after_seconds(c.value, c.now), c.seconds);
  }
}

TEST_F(ProviderHttpTest, SendsTheFixedHeadersAndNoExpectation) {
  fake_.push(FakeAnswer::json("{}"));
  ProviderClient c = client();
  HttpRequest request;
  request.method = "POST";
  request.url = "https://api.openai.com/v1/audio/speech";
  request.header("Content-Type", "application/json");
  request.body = std::string(2'000'000, 'a');  // big enough for curl to ask for 100 Continue
  auto response = send_provider_request(c, request, never);
  ASSERT_TRUE(response.has_value()) << response.error().code;
  EXPECT_EQ(response->status(), 200);
  auto body = read_response_body(*response, 100, never);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "{}");

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/audio/speech");
  EXPECT_EQ(seen[0].header("Host"), "api.openai.com");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quorlen/0.1");
  EXPECT_EQ(seen[0].header_count("Expect"), 0u);
  EXPECT_EQ(seen[0].body.size(), 2'000'000u);
}

TEST_F(ProviderHttpTest, RefusesPlainHttp) {
  ProviderClient c = client();
  auto response = send_provider_request(c, get("http://texttospeech.googleapis.com/"), never);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "provider_network_failed");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ProviderHttpTest, AnAddressNotInTheFormItWasBuiltAndSignedInIsNeverSent) {
  // Each reads as the address below it, which a signature would not cover.
  const char* const urls[] = {
      "https://TextToSpeech.googleapis.com/v1/voices",
      "https://texttospeech.googleapis.com:443/v1/voices",
      "https://texttospeech.googleapis.com/v1/./voices",
      "https://texttospeech.googleapis.com/v2/../v1/voices",
      "https://texttospeech.googleapis.com/v1\\voices",
      "https://texttospeech.googleapis.com/v1/voices?a=<b>",
  };
  ProviderClient c = client();
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    fake_.push(FakeAnswer::json("{}"));
    auto response = send_provider_request(c, get(url), never);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), validation_error("endpoint"));
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ProviderHttpTest, ANameAndPasswordInTheAddressAreNeverSent) {
  fake_.push(FakeAnswer::json("{}"));
  ProviderClient c = client();
  auto response = send_provider_request(
      c, get("https://user:secret@texttospeech.googleapis.com/v1/voices"), never);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "provider_network_failed");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ProviderHttpTest, DeclaredLengthOverTheAudioLimitLeavesNoFile) {
  // 512 MiB may be declared; the fake then sends four bytes and drops the connection.
  const std::pair<std::uint64_t, bool> cases[] = {{536870912, true}, {536870913, false}};
  for (auto [declared, allowed] : cases) {
    SCOPED_TRACE(declared);
    FakeAnswer answer = FakeAnswer::json("RIFF");
    answer.declared_length = declared;
    fake_.push(answer);
    ProviderClient c = client();
    auto response = send_provider_request(c, get(), never);
    ASSERT_TRUE(response.has_value());
    const auto target = dir_ / (std::to_string(declared) + ".wav");
    bool created = !allowed;
    auto streamed = stream_response_to_file(*response, target, never, &created);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(created, allowed);
    if (!allowed) {
      EXPECT_EQ(streamed.error(),
                make_error("provider_response_too_large", "error.generic", false));
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_NE(streamed.error().code, "provider_response_too_large");
    }
  }
}

TEST_F(ProviderHttpTest, AudioOfExactlyTheLimitIsKeptAndOneByteMoreIsNot) {
  ProviderTransport transport = fake_.transport();
  transport.max_audio_bytes = 1000;
  FakeAnswer exact = FakeAnswer::json(std::string(1000, 'p'));
  fake_.push(exact);
  FakeAnswer over;
  over.chunked = true;
  over.filler_bytes = 300'000;
  fake_.push(over);

  ProviderClient c = client(transport);
  auto first = send_provider_request(c, get(), never);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(stream_response_to_file(*first, dir_ / "exact.pcm", never).has_value());
  EXPECT_EQ(quorlen::testing::read_text(dir_ / "exact.pcm"), std::string(1000, 'p'));

  auto second = send_provider_request(c, get(), never);
  ASSERT_TRUE(second.has_value());
  bool created = false;
  auto streamed = stream_response_to_file(*second, dir_ / "over.pcm", never, &created);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().code, "provider_response_too_large");
  // The partial file is the caller's to remove, and holds no byte past the limit.
  EXPECT_TRUE(created);
  EXPECT_LE(std::filesystem::file_size(dir_ / "over.pcm"), 1000u);
}

TEST_F(ProviderHttpTest, StreamingNeverTouchesAnExistingFileOrAnErrorBody) {
  quorlen::testing::write_text(dir_ / "taken.wav", "mine");
  fake_.push(FakeAnswer::json("audio"));
  fake_.push(FakeAnswer::json("service text", 500));
  ProviderClient c = client();

  auto first = send_provider_request(c, get(), never);
  ASSERT_TRUE(first.has_value());
  bool created = true;
  auto streamed = stream_response_to_file(*first, dir_ / "taken.wav", never, &created);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error(), filesystem_error());
  EXPECT_FALSE(created);
  EXPECT_EQ(quorlen::testing::read_text(dir_ / "taken.wav"), "mine");

  auto second = send_provider_request(c, get(), never);
  ASSERT_TRUE(second.has_value());
  streamed = stream_response_to_file(*second, dir_ / "new.wav", never);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().code, "provider_service_unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.wav"));
}

TEST_F(ProviderHttpTest, AnEncodedBodyOrOneOfTwoLengthsIsNeverRead) {
  // The first bytes of a gzip stream.
  const std::string gzip("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Headers headers;
    bool chunked;
    bool read;
  };
  const Case cases[] = {
      {"gzip, unasked", {{"Content-Encoding", "gzip"}}, false, false},
      {"gzip chunked", {{"Content-Encoding", "gzip"}}, true, false},
      {"brotli in capitals", {{"Content-Encoding", "BR"}}, false, false},
      {"gzip after identity",
       {{"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}},
       false,
       false},
      {"two lengths that differ",
       {{"Content-Length", "10"}, {"Content-Length", "4"}},
       false,
       false},
      // Sent chunked, the fake's only Content-Length is the one given here.
      {"one header listing two lengths", {{"Content-Length", "10, 16000"}}, true, false},
      {"one header listing lengths, one the body's",
       {{"Content-Length", "10, 16000"}},
       false,
       false},
      {"an empty item in a list", {{"Content-Length", "10,"}}, true, false},
      {"a length listed twice", {{"Content-Length", "10, 10"}}, false, true},
      {"a length listed twice, chunked", {{"Content-Length", "10,10"}}, true, true},
      {"identity", {{"Content-Encoding", "identity"}}, false, true},
      {"no encoding", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool to_file : {false, true}) {
      FakeAnswer answer = FakeAnswer::audio(gzip, "audio/pcm");
      answer.headers = c.headers;
      answer.chunked = c.chunked;
      fake_.push(answer);
      ProviderClient client_of_case = client();
      auto response = send_provider_request(client_of_case, get(), never);
      ASSERT_TRUE(response.has_value()) << response.error().code;
      const std::filesystem::path file = dir_ / "answer.pcm";
      std::filesystem::remove(file);
      Result<void> outcome;
      if (to_file) {
        outcome = stream_response_to_file(*response, file, never);
      } else if (auto body = read_response_body(*response, 1000, never); !body) {
        outcome = fail(body.error());
      } else {
        EXPECT_EQ(*body, gzip);
      }
      if (c.read) {
        EXPECT_TRUE(outcome.has_value()) << outcome.error().code;
      } else {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), provider_response_invalid());
        EXPECT_FALSE(std::filesystem::exists(file));
      }
    }
  }
}

TEST_F(ProviderHttpTest, AnInterimSwitchNobodyAskedForEndsTheRequestAtOnce) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    std::string interim;
    bool refused;
  };
  const Case cases[] = {
      {"a switch of protocol",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       true},
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", false},
      {"a continue nobody waits for", "HTTP/1.1 100 Continue\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::RawTlsServer raw(FakeProvider::default_hosts());
    // After a switch the server sends nothing more and holds the connection.
    if (c.refused) {
      raw.push(c.interim, true);
    } else {
      raw.push(c.interim + answer);
    }
    ProviderTransport transport = fake_.transport();
    transport.seam = raw.seam();
    // Read as an interim head, the switch would hold the request until this.
    transport.total_timeout = std::chrono::seconds(30);
    ProviderClient c_client = client(transport);
    auto response = send_provider_request(c_client, get(), never);
    if (c.refused) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code, "network_answer_unusable");
      EXPECT_EQ(response.error(),
                make_error("network_answer_unusable", "error.networkAnswerUnusable", true));
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().code;
      EXPECT_EQ(response->status(), 200);
      auto body = read_response_body(*response, 100, never);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(*body, "{}");
    }
    EXPECT_EQ(raw.heads().size(), 1u);
  }
}

TEST_F(ProviderHttpTest, CatalogueBodyLimit) {
  struct Case {
    size_t bytes;
    bool chunked;
    bool fits;
  };
  for (const Case& k : {Case{2'000'000, false, true}, Case{2'000'001, false, false},
                        Case{2'000'000, true, true}, Case{2'000'001, true, false}}) {
    SCOPED_TRACE(std::to_string(k.bytes) + (k.chunked ? " chunked" : ""));
    FakeAnswer answer;
    answer.chunked = k.chunked;
    if (k.chunked) {
      answer.filler_bytes = k.bytes;
    } else {
      answer.body = std::string(k.bytes, 'v');
    }
    fake_.push(answer);
    ProviderClient c = client();
    auto response = send_provider_request(c, get(), never);
    ASSERT_TRUE(response.has_value());
    auto body = read_response_body(*response, 2'000'000, never);
    if (k.fits) {
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->size(), k.bytes);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().code, "provider_response_too_large");
    }
  }
}

TEST_F(ProviderHttpTest, CancelledBeforeSendingContactsNobody) {
  ProviderClient c = client();
  std::atomic<bool> cancel{true};
  auto response = send_provider_request(c, get(), cancel);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), make_error("job_cancelled", "error.generic", false));
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ProviderHttpTest, CancelEndsAStalledAnswer) {
  FakeAnswer stalled;
  stalled.stall = true;
  fake_.push(stalled);
  ProviderClient c = client();
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    fake_.wait_for_requests(1);
    cancel.store(true);
  });
  // The transport's own timeouts are minutes long: only the flag ends this.
  auto response = send_provider_request(c, get(), cancel);
  canceller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "job_cancelled");
}

TEST_F(ProviderHttpTest, CancelEndsAStalledBody) {
  FakeAnswer stalled = FakeAnswer::json("first");
  stalled.stall_body = true;
  fake_.push(stalled);
  ProviderClient c = client();
  std::atomic<bool> cancel{false};
  auto response = send_provider_request(c, get(), cancel);
  ASSERT_TRUE(response.has_value());
  auto first = response->next_chunk(cancel);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "first");
  std::thread canceller([&] { cancel.store(true); });
  auto rest = read_response_body(*response, 1000, cancel);
  canceller.join();
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().code, "job_cancelled");
}

TEST_F(ProviderHttpTest, TimeoutsBeforeAndAfterTheHeaders) {
  ProviderTransport transport = fake_.transport();
  transport.total_timeout = std::chrono::milliseconds(400);
  FakeAnswer no_headers;
  no_headers.stall = true;
  fake_.push(no_headers);
  FakeAnswer no_rest = FakeAnswer::json("partial");
  no_rest.stall_body = true;
  fake_.push(no_rest);

  {
    ProviderClient c = client(transport);
    auto response = send_provider_request(c, get(), never);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), make_error("provider_timeout", "error.providerNetwork", true));
  }
  ProviderClient c = client(transport);
  auto response = send_provider_request(c, get(), never);
  ASSERT_TRUE(response.has_value());
  auto body = read_response_body(*response, 1000, never);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), make_error("provider_network_failed", "error.providerNetwork", true));
}

TEST_F(ProviderHttpTest, UnfinishedTlsIsAConnectTimeout) {
  SilentListener silent;
  ProviderTransport transport = fake_.transport();
  transport.seam.connect_to = {"::127.0.0.1:" + std::to_string(silent.port())};
  transport.connect_timeout = std::chrono::milliseconds(300);
  ProviderClient c = client(transport);
  auto response = send_provider_request(c, get(), never);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "provider_timeout");
}

TEST_F(ProviderHttpTest, RefusedConnectionIsANetworkFailure) {
  SilentListener closed;
  const int port = closed.port();
  closed.close_now();
  ProviderTransport transport = fake_.transport();
  transport.seam.connect_to = {"::127.0.0.1:" + std::to_string(port)};
  ProviderClient c = client(transport);
  auto response = send_provider_request(c, get(), never);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "provider_network_failed");
}

TEST(ProviderAuthTest, HeadersOfEachService) {
  SecretMaterial material{"k:ey", std::nullopt, std::nullopt};
  HttpRequest request;
  apply_azure_auth(request, material);
  apply_google_auth(request, material);
  request.headers.push_back(basic_auth_apikey(material.credential));
  database::EngineProfile profile;
  profile.routing_organization = "org_1";
  apply_openai_auth(request, profile, material);
  profile.routing_project = "proj_1";
  apply_openai_auth(request, profile, material);
  const std::vector<HttpHeader> expected = {
      {"Ocp-Apim-Subscription-Key", "k:ey", true},
      {"x-goog-api-key", "k:ey", true},
      {"Authorization", "Basic " + base64_encode("apikey:k:ey"), true},
      {"Authorization", "Bearer k:ey", true},
      {"OpenAI-Organization", "org_1", false},
      {"Authorization", "Bearer k:ey", true},
      {"OpenAI-Project", "proj_1", false},
      {"OpenAI-Organization", "org_1", false},
  };
  EXPECT_EQ(request.headers, expected);
}

TEST(ProviderAuthTest, FormEncoding) {
  EXPECT_EQ(form_urlencode("en-US_Allison.V3*"), "en-US_Allison.V3*");
  EXPECT_EQ(form_urlencode("a b~/+=é"), "a+b%7E%2F%2B%3D%C3%A9");
}

}  // namespace
}  // namespace quorlen::provider

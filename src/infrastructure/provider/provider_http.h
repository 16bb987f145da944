#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/database/engine_profile.h"
#include "infrastructure/provider/secret_material.h"
#include "platform/net/network_seam.h"

namespace quorlen::provider {

// The largest audio answer streamed into a file.
inline constexpr std::uint64_t kMaxProviderAudioBytes = 536'870'912;

// Where provider requests go and how long they may take. Only tests make
// one: the program passes none and gets the real hosts and the values below.
struct ProviderTransport {
  platform::NetworkSeam seam;
  std::chrono::milliseconds connect_timeout{10'000};  // TLS included
  std::chrono::milliseconds total_timeout{120'000};   // until the last body byte
  std::uint64_t max_audio_bytes = kMaxProviderAudioBytes;
};

// A request header. A sensitive value is masked in every printed form.
struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;

  bool operator==(const HttpHeader&) const = default;
};

// A request being built. Headers go out in this order; the body is sent only
// when it is not empty.
struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;

  HttpRequest& header(std::string name, std::string value, bool sensitive = false);
  // The value of the first header named name (ASCII case ignored), if any.
  std::optional<std::string_view> find_header(std::string_view name) const;
};

struct Transfer;
struct ClientCore;

// An answer whose status line and headers have arrived; its body is read on
// demand. Dropping it abandons the connection and whatever body is left.
class ProviderResponse {
 public:
  explicit ProviderResponse(std::shared_ptr<Transfer> transfer);
  ~ProviderResponse();
  ProviderResponse(ProviderResponse&&) noexcept;
  ProviderResponse& operator=(ProviderResponse&&) noexcept;

  long status() const;
  // The first value of the header name (ASCII case ignored), trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of the header name, in the order received, trimmed.
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The media type of Content-Type (before any parameter, trimmed, in lower
  // case); none without the header.
  std::optional<std::string> media_type() const;
  // The exact body length the answer declares, if it declares one.
  std::optional<std::uint64_t> content_length() const;
  // The audio limit of the client that sent the request.
  std::uint64_t max_audio_bytes() const;

  // The next piece of the body, none at its end. Reads cancel at once and
  // at every wake-up while waiting: job_cancelled once it is set; a
  // transport failure (a timeout included) is provider_network_failed.
  Result<std::optional<std::string>> next_chunk(const std::atomic<bool>& cancel);

 private:
  std::shared_ptr<Transfer> transfer_;
};

// The settings of every provider call and the connections they reuse. One
// operation (a connection test, a catalogue fetch, a segment) builds one and
// sends its requests one after another: sending abandons the answer of the
// request before it.
class ProviderClient {
 public:
  explicit ProviderClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  ClientCore& core() { return *core_; }
  const std::shared_ptr<ClientCore>& shared_core() const { return core_; }

 private:
  std::shared_ptr<ClientCore> core_;
};

// transport: null in the program. provider_client_failed when curl cannot
// be set up.
Result<ProviderClient> build_provider_client(const ProviderTransport* transport);

// Sends request and waits for the status line and headers, reading cancel
// at once and then at least every 50 ms. request.url must be what
// read_request_url reads it as, serialized (validation_error of "endpoint"
// otherwise). A timeout before the headers is provider_timeout, an interim
// 101 network_answer_unusable at once, any other failure
// provider_network_failed. Final statuses are not looked at; redirects are
// never followed.
Result<ProviderResponse> send_provider_request(ProviderClient& client, const HttpRequest& request,
                                               const std::atomic<bool>& cancel);

// The longest wait a Retry-After is taken for.
inline constexpr std::uint32_t kMaxRetryAfterSeconds = 3600;

// The seconds a Retry-After value asks to wait from now, at most
// kMaxRetryAfterSeconds (a date gone by is 0): delta seconds, or an HTTP date
// in exactly one of its three forms (IMF-fixdate, RFC 850, asctime) whose day
// name is that of its real date. None for any other value.
std::optional<std::uint32_t> retry_after_seconds(std::string_view value, std::time_t now);

// The error of a status that is not 2xx, from the status and headers alone;
// a redirect, never followed, is network_redirected; 407 and 511 are
// network_sign_in_required, 304 and 421 network_answer_unusable.
// A rate limit or an unavailable service carries its Retry-After, when
// readable, as safe detail retryAfterSeconds.
Result<void> map_provider_status(const ProviderResponse& response);

// provider_response_invalid for a body that is not sent as it is: in an
// encoding (nothing is ever asked in one) or under Content-Length values that
// differ (in two headers or listed in one; equal ones are one length) or are
// no length. Every reader of a body checks it first.
Result<void> check_body_framing(const ProviderResponse& response);

// The whole body, at most limit bytes (provider_response_too_large past it,
// before reading when the declared length says so), refused unread by
// check_body_framing.
Result<std::string> read_response_body(ProviderResponse& response, std::uint64_t limit,
                                       const std::atomic<bool>& cancel);

// Maps the status, then writes the body into a new file at target (created
// exclusively, 0666 before the mask) and syncs it; at most the client's
// audio limit, refused unread by check_body_framing. After a failure past the creation the
// partial file stays for the caller to remove; created (when given) tells whether this call made
// the file.
Result<void> stream_response_to_file(ProviderResponse& response,
                                     const std::filesystem::path& target,
                                     const std::atomic<bool>& cancel, bool* created = nullptr);

// provider_response_invalid, retryable: a service answered something other
// than the audio or the list asked for.
AppError provider_response_invalid();

// Authentication of each service (Amazon's is sign_aws_request).
void apply_azure_auth(HttpRequest& request, const SecretMaterial& material);
void apply_google_auth(HttpRequest& request, const SecretMaterial& material);
// Bearer credential, then OpenAI-Project and OpenAI-Organization when present.
void apply_openai_auth(HttpRequest& request, const database::EngineProfile& profile,
                       const SecretMaterial& material);
// Authorization: Basic Base64("apikey:" + credential).
HttpHeader basic_auth_apikey(std::string_view credential);

// application/x-www-form-urlencoded bytes: letters, digits, "*-._" kept, a
// space as "+", every other byte %XX in upper case.
std::string form_urlencode(std::string_view text);

// Prints the request with sensitive header values masked.
void PrintTo(const HttpRequest& request, std::ostream* os);

}  // namespace quorlen::provider

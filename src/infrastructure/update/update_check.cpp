/*
 * Asks the update service over HTTPS whether a newer version exists and turns the outcome, good or
 * bad, into a status that is stored and returned. An automatic check may be answered from the
 * stored status; otherwise the answer is fetched hop by hop, parsed, and tested against the
 * running version and the update host. The libcurl callbacks run inside each transfer and leave
 * what they saw in a shared record, which the fetch loop resets before a hop and reads after it.
 * Failures travel as an error kind and become an error status only in the last step.
 */
#include "infrastructure/update/update_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "common/ascii_text.h"
#include "infrastructure/provider/request_url.h"
#include "infrastructure/provider/url.h"
#include "infrastructure/update/rfc3339.h"
#include "infrastructure/update/semver.h"
#include "infrastructure/update/update_config.h"
#include "platform/net/content_length.h"
#include "platform/net/redirect.h"

namespace quorlen::update {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 2048;
constexpr std::size_t kMaxNotes = 200000;
constexpr std::size_t kMaxPublishedAt = 128;

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  // The casts are needed because std::tolower is undefined for negative values, which a plain char
  // can hold for bytes past 0x7F.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only what a version is written with: ASCII letters, digits, ".", "-" and "+".
bool is_version_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
  });
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

// Checks may start on several threads; call_once runs the global setup a single time and makes the
// other callers wait until it is done.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer left behind.
struct Transfer {
  // Borrowed from the fetch, so that the callbacks can ask for the status while the transfer is
  // still running.
  CURL* handle = nullptr;
  std::string body;
  bool too_large = false;            // a 2xx body past the cap, announced or received
  bool skipped = false;              // the body of another status, not read
  std::size_t discarded = 0;         // body bytes of a redirect, dropped
  bool unusable = false;             // an interim head that is no answer ended it
  bool broken_location = false;      // a Location line held a bare line break
  std::vector<std::string> lengths;  // the Content-Length values of the last head
};

long response_status(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Gives -1 when no length was announced. Callers test for that before the cast to unsigned, where
// -1 would become a huge length past the cap.
curl_off_t announced_length(CURL* handle) {
  curl_off_t length = -1;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length;
}

// Runs for each chunk of the body. An error return makes libcurl end the transfer with
// CURLE_WRITE_ERROR, and the flag set just before tells the fetch loop why: skipped leaves the
// decision to the status, while too_large makes the answer invalid.
size_t receive_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const long status = response_status(transfer->handle);
  if (platform::is_redirect_status(status)) {
    // The page most servers write under a redirect is read and dropped, so
    // the transfer ends whole and the redirect can be decided.
    transfer->discarded += bytes;
    // A redirect page past the cap is cut off but still counts as complete through skipped, so its
    // target can be followed all the same.
    if (transfer->discarded > kMaxUpdateBody) {
      transfer->skipped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  }
  if (status < 200 || status > 299) {
    transfer->skipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const curl_off_t announced = announced_length(transfer->handle);
  // An announced length past the cap refuses the body at its first chunk; without one, the running
  // sum catches it. Exactly 262144 bytes pass, one more does not.
  if ((announced >= 0 && static_cast<std::uint64_t>(announced) > kMaxUpdateBody) ||
      transfer->body.size() + bytes > kMaxUpdateBody) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

size_t receive_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // One transfer can bring several heads, such as an interim answer before the final one. Starting
  // afresh at each status line keeps their lengths from being taken for a conflict within the
  // final head.
  if (line.starts_with("HTTP/")) {
    transfer->lengths.clear();
    transfer->broken_location = false;
    // A switch of protocol nobody asked for ends the exchange at its status line.
    const long code = platform::status_line_code(line);
    if (code >= 100 && code <= 199 && platform::is_unusable_status(code)) {
      transfer->unusable = true;
      // A count other than the bytes handed in makes libcurl abort the transfer.
      return 0;
    }
  } else if (is_header_named(line, "content-length")) {
    // The 15 characters skipped are "content-length" and its colon. Repeated lines are all kept,
    // so that differing values can be noticed later.
    transfer->lengths.emplace_back(trim_http_space(line.substr(15)));
  } else if (is_header_named(line, "location") && !platform::location_value(line)) {
    transfer->broken_location = true;
  }
  return bytes;
}

// The kind of a status that says the network, not the service, answered, or
// that the answer was meant for another request.
std::optional<UpdateErrorKind> network_status_kind(long status) {
  if (platform::is_sign_in_status(status)) return UpdateErrorKind::kNetworkSignIn;
  if (platform::is_unusable_status(status)) return UpdateErrorKind::kAnswerUnusable;
  return std::nullopt;
}

// The final answer of the exchange: its URL, status and body.
struct Answer {
  std::string url;
  long status = 0;
  std::string body;
};

// GETs url, following redirects by update_redirect_policy within one budget
// for all hops. The checks of the final answer are made in the order: final
// URL, status, announced length, body size, body read.
std::expected<Answer, UpdateErrorKind> fetch_update(const std::string& url,
                                                    const UpdateCheckContext& context) {
  init_curl_once();
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(UpdateErrorKind::kServiceUnavailable);
  CURL* curl = handle.get();
  // libcurl does not copy the header list, so its owner has to live until the last hop is done.
  platform::CurlSlist headers(curl_slist_append(nullptr, "Accept: application/json"));
  if (!headers) return std::unexpected(UpdateErrorKind::kServiceUnavailable);
  platform::CurlSlist seam_list;
  if (context.seam) seam_list = platform::apply_network_seam(curl, *context.seam);
  Transfer transfer;
  // The callbacks get a plain pointer to this record, so it must stay in place for the whole loop.
  transfer.handle = curl;
  const std::string user_agent(kUserAgent);
  // libcurl's own redirect following is off so that the loop below can test each target before
  // anything is sent to it. CURLOPT_NOSIGNAL keeps timeouts from using signals, which do not suit
  // a program with threads. The first option that fails stops the chain, and no request is made.
  bool set_up = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive_body) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receive_header) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  if (!set_up) return std::unexpected(UpdateErrorKind::kServiceUnavailable);

  // The deadline is set once, on a clock that wall time changes do not move. With a budget of
  // 15000 ms and a first hop of 4000 ms, the second hop gets about 11000 ms.
  const Clock::time_point deadline = Clock::now() + context.budget;
  std::vector<std::string> requested{url};
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Less than a millisecond is rounded down to 0 and ends here too. A 0 must not reach
    // CURLOPT_TIMEOUT_MS, where it means no limit.
    if (left <= 0) return std::unexpected(UpdateErrorKind::kNetworkUnavailable);
    // The record is shared by all hops, so a flag or byte count left from a redirect would
    // otherwise be held against the next answer.
    transfer.body.clear();
    transfer.too_large = false;
    transfer.skipped = false;
    transfer.discarded = 0;
    transfer.unusable = false;
    transfer.broken_location = false;
    transfer.lengths.clear();
    curl_easy_setopt(curl, CURLOPT_URL, requested.back().c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    const CURLcode code = curl_easy_perform(curl);
    // Tested before status and result code, because receive_header ended this transfer on purpose
    // and the code would show only a write error.
    if (transfer.unusable) return std::unexpected(UpdateErrorKind::kAnswerUnusable);
    const long status = response_status(curl);
    if (status == 0) {
      // No answer of the service's: perhaps a proxy refused the tunnel to it.
      if (auto kind = network_status_kind(platform::refused_tunnel_status(curl))) {
        return std::unexpected(*kind);
      }
      return std::unexpected(UpdateErrorKind::kNetworkUnavailable);
    }
    // A write error counts as complete only when receive_body chose to stop. After a timeout or a
    // lost connection a redirect is not followed, and it ends as kNetworkRedirected below.
    const bool complete = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.skipped);
    if (complete && platform::is_redirect_status(status) && !transfer.broken_location) {
      char* location = nullptr;
      // libcurl gives the target as an absolute URL, with a relative Location already resolved, or
      // null when there is none. The string belongs to the handle, so it is parsed before the
      // handle is used again.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      std::optional<provider::Url> target;
      if (location != nullptr) target = provider::read_request_url(location);
      // The address as checked, never the text of the answer.
      if (target && update_redirect_policy(target->serialize(), requested, context.host)) {
        requested.push_back(target->serialize());
        continue;
      }
    }
    // Not followed: the network answered with a redirect of its own.
    if (platform::is_redirect_status(status)) {
      return std::unexpected(UpdateErrorKind::kNetworkRedirected);
    }
    // Without a followed redirect this is the request's first address, which the redirect policy
    // never saw.
    if (!validate_download_url(requested.back(), context.host)) {
      return std::unexpected(UpdateErrorKind::kResponseInvalid);
    }
    if (auto kind = network_status_kind(status)) return std::unexpected(*kind);
    if (status < 200 || status > 299) return std::unexpected(UpdateErrorKind::kServiceUnavailable);
    // receive_body runs only once body bytes arrive, so the announced length is tested here as
    // well. A connection lost before the first byte of an oversized body is then still reported as
    // invalid.
    const curl_off_t announced = announced_length(curl);
    const std::vector<std::string_view> lengths(transfer.lengths.begin(), transfer.lengths.end());
    if (transfer.too_large || platform::declared_length(lengths).conflict ||
        (announced >= 0 && static_cast<std::uint64_t>(announced) > kMaxUpdateBody)) {
      return std::unexpected(UpdateErrorKind::kResponseInvalid);
    }
    // This has to come after the size test: a body past the cap also ends in a write error and
    // would otherwise be reported as a network failure.
    if (code != CURLE_OK) return std::unexpected(UpdateErrorKind::kNetworkUnavailable);
    return Answer{requested.back(), status, std::move(transfer.body)};
  }
}

// The request URL: the endpoint with its fixed query, or none when the
// endpoint is not a URL.
std::optional<std::string> request_url(std::string_view endpoint) {
  auto url = provider::read_request_url(endpoint);
  if (!url) return std::nullopt;
  // The assignment replaces any query the endpoint came with.
  url->query =
      "product=" + std::string(kProductName) + "&current_version=" + std::string(kAppVersion);
  url->fragment.reset();
  return url->serialize();
}

// Steps up to the parsed answer body.
std::expected<UpdateApiResponse, UpdateErrorKind> ask_service(const UpdateCheckContext& context) {
  auto url = request_url(context.endpoint);
  if (!url) return std::unexpected(UpdateErrorKind::kResponseInvalid);
  auto answer = fetch_update(*url, context);
  if (!answer) return std::unexpected(answer.error());
  auto response = parse_update_api_response(answer->body);
  if (!response) return std::unexpected(UpdateErrorKind::kResponseInvalid);
  return std::move(*response);
}

}  // namespace

std::string_view update_error_code(UpdateErrorKind kind) {
  // With no default label the compiler can warn when a new kind lacks a case. The last case shares
  // the final return, which also covers a value outside the enumeration.
  switch (kind) {
    case UpdateErrorKind::kNetworkUnavailable:
      return "UPDATE_NETWORK_UNAVAILABLE";
    case UpdateErrorKind::kServiceUnavailable:
      return "UPDATE_SERVICE_UNAVAILABLE";
    case UpdateErrorKind::kNetworkRedirected:
      return "UPDATE_NETWORK_REDIRECTED";
    case UpdateErrorKind::kNetworkSignIn:
      return "UPDATE_NETWORK_SIGN_IN";
    case UpdateErrorKind::kAnswerUnusable:
      return "UPDATE_ANSWER_UNUSABLE";
    case UpdateErrorKind::kResponseInvalid:
      break;
  }
  return "UPDATE_RESPONSE_INVALID";
}

// Serves two callers: the fetch loop uses only whether the final URL passes, while the reading of
// an answer keeps the returned text as the download link.
std::optional<std::string> validate_download_url(std::string_view text, std::string_view host) {
  auto url = provider::parse_url(text);
  if (!url || url->scheme != "https" || !equal_ascii_ci(url->host, host) ||
      !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  return url->serialize();
}

bool update_redirect_policy(std::string_view target, const std::vector<std::string>& requested,
                            std::string_view host) {
  // The list holds the first URL and the redirects followed so far, so sizes 1 and 2 allow another
  // hop and 3 refuses it: two redirects at most.
  if (requested.size() > 2) return false;
  auto url = provider::read_request_url(target);
  // Credentials in the address would go out with the request: nobody gave them.
  return url && url->scheme == "https" && equal_ascii_ci(url->host, host) &&
         url->username.empty() && url->password.empty();
}

std::expected<UpdateStatus, UpdateErrorKind> interpret_update_response(
    const UpdateApiResponse& response, std::string_view host, std::string_view checked_at) {
  constexpr auto kInvalid = UpdateErrorKind::kResponseInvalid;
  if (!response.ok || response.message.size() > kMaxMessage) return std::unexpected(kInvalid);
  // Dereferenced unchecked, so kAppVersion must be strict SemVer; a short form such as "1.2" would
  // leave no value to read.
  const SemVer running = *parse_semver(kAppVersion);
  auto current = parse_update_version(response.current_version);
  // The answer must name the version that is running. Comparing parsed values lets "v1.2.0" stand
  // for 1.2.0, but a difference in build metadata alone is refused.
  if (!current || compare_versions(*current, running) != 0) return std::unexpected(kInvalid);
  bool newer = false;
  if (response.latest_version) {
    // Kept and shown as sent, so only a version in its plain form is taken.
    const std::string& text = *response.latest_version;
    // The empty test must come first, because front() needs a character. Asking for a leading
    // digit refuses "v1.2.0", which parse_update_version alone would take.
    if (text.empty() || text.size() > kMaxLatestVersion || !is_digit(text.front()) ||
        !is_version_text(text)) {
      return std::unexpected(kInvalid);
    }
    auto latest = parse_update_version(text);
    if (!latest) return std::unexpected(kInvalid);
    newer = compare_versions(*latest, running) > 0;
  }
  // The service's claim must agree with the comparison made here. An answer that says available
  // while latestVersion is missing, equal or older is refused, and so is a newer version not
  // marked available.
  if (response.available != newer) return std::unexpected(kInvalid);
  if ((response.notes && response.notes->size() > kMaxNotes) ||
      (response.published_at && response.published_at->size() > kMaxPublishedAt)) {
    return std::unexpected(kInvalid);
  }
  // The link must be valid even when nothing newer is offered, although it is recorded only for a
  // newer version.
  auto download = validate_download_url(response.download_url, host);
  if (!download) return std::unexpected(kInvalid);

  UpdateStatus status;
  status.state = newer ? "available" : "up_to_date";
  status.current_version = std::string(kAppVersion);
  status.latest_version = response.latest_version;
  status.update_available = newer;
  status.published_at = response.published_at;
  status.last_checked_at = std::string(checked_at);
  status.notes = response.notes;
  if (newer) status.download_page_url = std::move(*download);
  return status;
}

UpdateStatus update_error_status(UpdateErrorKind kind, std::string_view checked_at) {
  UpdateStatus status;
  status.state = "error";
  status.current_version = std::string(kAppVersion);
  status.last_checked_at = std::string(checked_at);
  status.error_code = std::string(update_error_code(kind));
  return status;
}

UpdateStatus run_update_check(const UpdateCheckContext& context, bool manual) {
  UpdateStatus cached = load_update_status(context.data_root, context.endpoint);
  // A status without a check time, or with one that does not parse, falls through to a new
  // request.
  if (!manual && cached.last_checked_at) {
    if (auto checked = parse_rfc3339(*cached.last_checked_at)) {
      const Instant now = instant_from_millis(context.clock());
      // At 86399 seconds the cache still answers; at 86400 the service is asked again. Failed
      // checks are stored too, so an error also holds off automatic checks for that long, but not
      // a manual one.
      if (whole_seconds_between(*checked, now) < kUpdateCacheSeconds) return cached;
    }
  }
  auto response = ask_service(context);
  // The check ends here: lastCheckedAt is read after the exchange.
  const std::string checked_at = format_rfc3339_utc(instant_from_millis(context.clock()));
  // A failed fetch and a refused answer are merged here, so both reach the error status by the
  // same path and carry the same check time.
  auto outcome = response ? interpret_update_response(*response, context.host, checked_at)
                          : std::unexpected(response.error());
  UpdateStatus status =
      outcome ? std::move(*outcome) : update_error_status(outcome.error(), checked_at);
  store_update_status(context.data_root, context.endpoint, status);
  return status;
}

UpdateCheckContext default_update_context(const std::filesystem::path& data_root,
                                          std::function<std::int64_t()> clock,
                                          std::optional<platform::NetworkSeam> seam) {
  // The values are matched to the fields of UpdateCheckContext by position, so their order must
  // follow the declaration.
  return {data_root,        update_endpoint(), std::string(update_host()),
          std::move(clock), std::move(seam),   kUpdateBudget};
}

}  // namespace quorlen::update

#include "infrastructure/provider/provider_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <utility>

#include "common/ascii_text.h"
#include "common/base64.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/provider/request_url.h"
#include "platform/net/content_length.h"
#include "platform/net/redirect.h"

namespace quorlen::provider {
namespace {

constexpr char kUserAgent[] = "Quorlen/0.1";
// How long one wait for the transfer lasts before the cancel flag is read again.
constexpr int kWatchIntervalMs = 50;

AppError client_failed() { return make_error("provider_client_failed", "error.generic", true); }
AppError network_failed() {
  return make_error("provider_network_failed", "error.providerNetwork", true);
}
AppError timed_out() { return make_error("provider_timeout", "error.providerNetwork", true); }
AppError cancelled() { return make_error("job_cancelled", "error.generic", false); }
AppError too_large() { return make_error("provider_response_too_large", "error.generic", false); }

struct CurlEasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiFree {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

}  // namespace

// The client's handles: one multi handle that keeps the connections and one
// easy handle that every request of the operation reuses.
struct ClientCore {
  std::unique_ptr<CURLM, CurlMultiFree> multi;
  std::unique_ptr<CURL, CurlEasyFree> easy;
  ProviderTransport settings;
  bool seam = false;           // settings.seam applies
  Transfer* active = nullptr;  // the transfer holding the easy handle
};

// One request on the client's easy handle, from sending to the end of its body.
struct Transfer {
  explicit Transfer(std::shared_ptr<ClientCore> owner) : core(std::move(owner)) {}
  ~Transfer() { detach(); }

  // Takes the easy handle out of the multi handle; the connection is dropped
  // unless the transfer had ended.
  void detach() {
    if (attached) {
      curl_multi_remove_handle(core->multi.get(), core->easy.get());
      attached = false;
    }
    if (core->active == this) core->active = nullptr;
  }

  std::shared_ptr<ClientCore> core;
  bool attached = false;
  bool abandoned = false;  // a later request took the handle
  platform::CurlSlist request_headers;
  platform::CurlSlist connect_to;
  std::string body;  // curl reads it from here while sending

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  bool headers_done = false;
  std::optional<AppError> refused;  // why on_header ended the transfer
  std::optional<std::uint64_t> content_length;

  bool want_body = false;  // a reader waits for the next piece
  std::string chunk;       // the piece delivered to that reader
  bool done = false;
  CURLcode result = CURLE_OK;
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->headers_done) return n;  // trailers
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->core->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      t->headers.clear();  // an interim answer; the real one follows
      return n;
    }
    t->status = code;
    t->headers_done = true;
    return n;
  }
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    // An interim head that is no answer (a switch of protocol nobody asked
    // for) ends the transfer at once rather than leave it waiting for one.
    const long code = platform::status_line_code(line);
    if (code >= 100 && code < 200) {
      if (auto unusable = platform::network_status_error(code)) {
        t->refused = std::move(*unusable);
        return 0;
      }
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim_http_space(line.substr(0, colon)));
  for (char& c : name) c = ascii_lower(c);
  t->headers.emplace_back(std::move(name), std::string(trim_http_space(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n == 0) return 0;
  // Nobody reads yet, or this read has its piece: hold the rest in curl.
  if (!t->want_body || !t->chunk.empty()) return CURL_WRITEFUNC_PAUSE;
  t->chunk.assign(data, n);
  return n;
}

void collect_finished(Transfer& t) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(t.core->multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == t.core->easy.get()) {
      t.done = true;
      t.result = message->data.result;
    }
  }
}

// Runs the transfer until ready() holds or it ends. The cancel flag is read
// before each step and after every wake-up of the wait.
template <typename Ready>
Result<void> drive(Transfer& t, const std::atomic<bool>& cancel, Ready ready) {
  CURLM* multi = t.core->multi.get();
  for (;;) {
    if (cancel.load()) return fail(cancelled());
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return fail(network_failed());
    collect_finished(t);
    if (ready() || t.done) return {};
    if (curl_multi_poll(multi, nullptr, 0, kWatchIntervalMs, nullptr) != CURLM_OK) {
      return fail(network_failed());
    }
  }
}

AppError sending_error(CURL* easy, CURLcode code) {
  // A proxy that refused the tunnel says why, most often a sign-in it asks for.
  if (auto network = platform::network_status_error(platform::refused_tunnel_status(easy))) {
    return std::move(*network);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return timed_out();
  long os_errno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno == ETIMEDOUT) {
    return timed_out();
  }
  return network_failed();
}

// Sets every option of one request; false when curl refuses one.
bool configure(Transfer& t, const HttpRequest& request, const std::string& url) {
  ClientCore& core = *t.core;
  CURL* easy = core.easy.get();
  curl_easy_reset(easy);
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  };
  bool ok = true;
  for (const HttpHeader& h : request.headers) ok = ok && append(h.name + ": " + h.value);
  ok = ok && append("Expect:");  // never wait for 100 Continue
  t.request_headers.reset(list);
  if (!ok) return false;

  const auto connect_ms = static_cast<long>(core.settings.connect_timeout.count());
  const auto total_ms = static_cast<long>(core.settings.total_timeout.count());
  ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.request_headers.get()) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (!ok) return false;
  if (request.method == "GET") {
    ok = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    t.body = request.body;
    ok = curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(t.body.size())) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data()) == CURLE_OK;
    if (ok && request.method != "POST") {
      ok = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
  }
  if (ok && core.seam) t.connect_to = platform::apply_network_seam(easy, core.settings.seam);
  return ok;
}

}  // namespace

HttpRequest& HttpRequest::header(std::string name, std::string value, bool sensitive) {
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

std::optional<std::string_view> HttpRequest::find_header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

ProviderResponse::ProviderResponse(std::shared_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)) {}
ProviderResponse::~ProviderResponse() = default;
ProviderResponse::ProviderResponse(ProviderResponse&&) noexcept = default;
ProviderResponse& ProviderResponse::operator=(ProviderResponse&&) noexcept = default;

long ProviderResponse::status() const { return transfer_->status; }

std::optional<std::string_view> ProviderResponse::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> ProviderResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : transfer_->headers) {
    if (equals_ignoring_ascii_case(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::string> ProviderResponse::media_type() const {
  auto declared = header("content-type");
  if (!declared) return std::nullopt;
  std::string type(trim_http_space(declared->substr(0, declared->find(';'))));
  for (char& c : type) c = ascii_lower(c);
  return type;
}

std::optional<std::uint64_t> ProviderResponse::content_length() const {
  return transfer_->content_length;
}

std::uint64_t ProviderResponse::max_audio_bytes() const {
  return transfer_->core->settings.max_audio_bytes;
}

Result<std::optional<std::string>> ProviderResponse::next_chunk(const std::atomic<bool>& cancel) {
  Transfer& t = *transfer_;
  if (t.abandoned) return fail(network_failed());
  if (!t.done && t.chunk.empty()) {
    t.want_body = true;
    // Resuming may hand over a held piece at once.
    if (curl_easy_pause(t.core->easy.get(), CURLPAUSE_CONT) != CURLE_OK) {
      t.want_body = false;
      return fail(network_failed());
    }
    auto driven = drive(t, cancel, [&t] { return !t.chunk.empty(); });
    t.want_body = false;
    if (!driven) return fail(driven.error());
  }
  if (!t.chunk.empty()) return std::optional<std::string>(std::exchange(t.chunk, {}));
  if (t.result != CURLE_OK) return fail(network_failed());
  return std::optional<std::string>();
}

Result<ProviderClient> build_provider_client(const ProviderTransport* transport) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(client_failed());
  auto core = std::make_shared<ClientCore>();
  core->multi.reset(curl_multi_init());
  core->easy.reset(curl_easy_init());
  if (!core->multi || !core->easy) return fail(client_failed());
  if (transport != nullptr) {
    core->settings = *transport;
    core->seam = true;
  }
  return ProviderClient(std::move(core));
}

Result<ProviderResponse> send_provider_request(ProviderClient& client, const HttpRequest& request,
                                               const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(cancelled());
  // Only an address read alike by both parsers goes out, exactly as it was
  // built (and signed): every one comes from a checked endpoint.
  auto url = read_request_url(request.url);
  if (!url || url->serialize() != request.url) return fail(validation_error("endpoint"));
  ClientCore& core = client.core();
  if (core.active != nullptr) {
    core.active->abandoned = true;
    core.active->detach();
  }
  auto transfer = std::make_shared<Transfer>(client.shared_core());
  if (!configure(*transfer, request, url->serialize())) return fail(client_failed());
  if (curl_multi_add_handle(core.multi.get(), core.easy.get()) != CURLM_OK) {
    return fail(network_failed());
  }
  transfer->attached = true;
  core.active = transfer.get();

  Transfer& t = *transfer;
  auto driven = drive(t, cancel, [&t] { return t.headers_done; });
  if (!driven) return fail(driven.error());
  if (t.refused) return fail(*t.refused);
  if (!t.headers_done) {
    return fail(t.result == CURLE_OK ? network_failed() : sending_error(core.easy.get(), t.result));
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(core.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t.content_length = static_cast<std::uint64_t>(length);
  }
  return ProviderResponse(std::move(transfer));
}

namespace {

constexpr std::array<std::string_view, 7> kDayNames{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads one fixed-width field of the date text being taken apart.
class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    if (!text_.starts_with(expected)) return false;
    text_.remove_prefix(expected.size());
    return true;
  }
  // Exactly width ASCII digits.
  std::optional<int> digits(size_t width) {
    if (text_.size() < width) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      if (text_[i] < '0' || text_[i] > '9') return std::nullopt;
      value = value * 10 + (text_[i] - '0');
    }
    text_.remove_prefix(width);
    return value;
  }
  // The index of the name the text begins with, case as written.
  template <size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  bool at_end() const { return text_.empty(); }

 private:
  std::string_view text_;
};

struct DateFields {
  int weekday = 0;  // 0 Sunday
  int day = 0;
  int month = 0;  // 0 January
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool read_clock(DateCursor& cursor, DateFields& fields) {
  auto hour = cursor.digits(2);
  if (!hour || !cursor.literal(":")) return false;
  auto minute = cursor.digits(2);
  if (!minute || !cursor.literal(":")) return false;
  auto second = cursor.digits(2);
  if (!second) return false;
  fields.hour = *hour;
  fields.minute = *minute;
  fields.second = *second;
  return true;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<DateFields> read_imf_fixdate(std::string_view text) {
  DateCursor cursor(text);
  DateFields fields;
  auto weekday = cursor.name(kDayNames);
  if (!weekday || !cursor.literal(", ")) return std::nullopt;
  auto day = cursor.digits(2);
  if (!day || !cursor.literal(" ")) return std::nullopt;
  auto month = cursor.name(kMonthNames);
  if (!month || !cursor.literal(" ")) return std::nullopt;
  auto year = cursor.digits(4);
  if (!year || !cursor.literal(" ") || !read_clock(cursor, fields) || !cursor.literal(" GMT") ||
      !cursor.at_end()) {
    return std::nullopt;
  }
  fields.weekday = *weekday;
  fields.day = *day;
  fields.month = *month;
  fields.year = *year;
  return fields;
}

// Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year is the one with those
// digits nearest now_year: at most fifty years ahead, less than fifty back.
std::optional<DateFields> read_rfc850_date(std::string_view text, int now_year) {
  DateCursor cursor(text);
  DateFields fields;
  auto weekday = cursor.name(kLongDayNames);
  if (!weekday || !cursor.literal(", ")) return std::nullopt;
  auto day = cursor.digits(2);
  if (!day || !cursor.literal("-")) return std::nullopt;
  auto month = cursor.name(kMonthNames);
  if (!month || !cursor.literal("-")) return std::nullopt;
  auto year = cursor.digits(2);
  if (!year || !cursor.literal(" ") || !read_clock(cursor, fields) || !cursor.literal(" GMT") ||
      !cursor.at_end()) {
    return std::nullopt;
  }
  int full = now_year - now_year % 100 + *year;
  if (full > now_year + 50) {
    full -= 100;
  } else if (full <= now_year - 50) {
    full += 100;
  }
  fields.weekday = *weekday;
  fields.day = *day;
  fields.month = *month;
  fields.year = full;
  return fields;
}

// Sun Nov  6 08:49:37 1994
std::optional<DateFields> read_asctime_date(std::string_view text) {
  DateCursor cursor(text);
  DateFields fields;
  auto weekday = cursor.name(kDayNames);
  if (!weekday || !cursor.literal(" ")) return std::nullopt;
  auto month = cursor.name(kMonthNames);
  if (!month || !cursor.literal(" ")) return std::nullopt;
  std::optional<int> day = cursor.literal(" ") ? cursor.digits(1) : cursor.digits(2);
  if (!day || !cursor.literal(" ") || !read_clock(cursor, fields) || !cursor.literal(" ")) {
    return std::nullopt;
  }
  auto year = cursor.digits(4);
  if (!year || !cursor.at_end()) return std::nullopt;
  fields.weekday = *weekday;
  fields.day = *day;
  fields.month = *month;
  fields.year = *year;
  return fields;
}

// The moment the fields name, when they are a real date whose day name is
// its own and a time of day (a leap second allowed).
std::optional<std::int64_t> date_seconds(const DateFields& fields) {
  using namespace std::chrono;
  const year_month_day date{year{fields.year}, month{static_cast<unsigned>(fields.month + 1)},
                            day{static_cast<unsigned>(fields.day)}};
  if (!date.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > 60) {
    return std::nullopt;
  }
  const sys_days days(date);
  if (weekday(days).c_encoding() != static_cast<unsigned>(fields.weekday)) return std::nullopt;
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + fields.hour * 3600 +
         fields.minute * 60 + fields.second;
}

}  // namespace

std::optional<std::uint32_t> retry_after_seconds(std::string_view value, std::time_t now) {
  value = trim_http_space(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    for (char c : value) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      if (seconds > kMaxRetryAfterSeconds) return kMaxRetryAfterSeconds;
    }
    return static_cast<std::uint32_t>(seconds);
  }
  using namespace std::chrono;
  const int now_year =
      static_cast<int>(year_month_day(floor<days>(system_clock::from_time_t(now))).year());
  std::optional<DateFields> fields = read_imf_fixdate(value);
  if (!fields) fields = read_rfc850_date(value, now_year);
  if (!fields) fields = read_asctime_date(value);
  if (!fields) return std::nullopt;
  auto at = date_seconds(*fields);
  if (!at) return std::nullopt;
  if (*at <= static_cast<std::int64_t>(now)) return 0;
  const auto ahead = static_cast<std::uint64_t>(*at - static_cast<std::int64_t>(now));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ahead, kMaxRetryAfterSeconds));
}

Result<void> map_provider_status(const ProviderResponse& response) {
  const long status = response.status();
  // A busy or limiting service may say how long to wait; the wait goes with the error.
  auto with_wait = [&response](AppError error) {
    if (auto header = response.header("retry-after")) {
      if (auto seconds = retry_after_seconds(*header, std::time(nullptr))) {
        error.safe_details =
            std::map<std::string, std::string>{{"retryAfterSeconds", std::to_string(*seconds)}};
      }
    }
    return error;
  };
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) {
    return fail(
        make_error("provider_authentication_failed", "error.providerAuthentication", false));
  }
  const AppError rate_limited =
      make_error("provider_rate_limited", "error.providerRateLimited", true);
  if (status == 429) return fail(with_wait(rate_limited));
  if (auto type = response.header("x-amzn-errortype")) {
    bool visible = true;
    for (unsigned char c : *type) {
      if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) visible = false;
    }
    if (visible && type->size() >= 10 && type->starts_with("Throttling")) {
      return fail(with_wait(rate_limited));
    }
  }
  // A proxy's or the network's sign-in (511 among them) before the service's own 5xx.
  if (auto network = platform::network_status_error(status)) return fail(std::move(*network));
  if (status >= 500 && status <= 599) {
    return fail(
        with_wait(make_error("provider_service_unavailable", "error.providerUnavailable", true)));
  }
  // Redirects are never followed, so one stands for a network that answered
  // in the service's place.
  if (platform::is_redirect_status(status)) return fail(platform::network_redirected_error());
  return fail(make_error("provider_request_rejected", "error.providerRejected", false));
}

Result<void> check_body_framing(const ProviderResponse& response) {
  for (std::string_view encoding : response.header_values("content-encoding")) {
    if (!equals_ignoring_ascii_case(encoding, "identity")) {
      return fail(provider_response_invalid());
    }
  }
  if (platform::declared_length(response.header_values("content-length")).conflict) {
    return fail(provider_response_invalid());
  }
  return {};
}

Result<std::string> read_response_body(ProviderResponse& response, std::uint64_t limit,
                                       const std::atomic<bool>& cancel) {
  if (auto framed = check_body_framing(response); !framed) return fail(framed.error());
  if (auto declared = response.content_length(); declared && *declared > limit) {
    return fail(too_large());
  }
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk(cancel);
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return body;
    if ((*chunk)->size() > limit - body.size()) return fail(too_large());
    body += **chunk;
  }
}

Result<void> stream_response_to_file(ProviderResponse& response,
                                     const std::filesystem::path& target,
                                     const std::atomic<bool>& cancel, bool* created) {
  if (created != nullptr) *created = false;
  if (auto mapped = map_provider_status(response); !mapped) return mapped;
  if (auto framed = check_body_framing(response); !framed) return framed;
  const std::uint64_t limit = response.max_audio_bytes();
  if (auto declared = response.content_length(); declared && *declared > limit) {
    return fail(too_large());
  }
  auto file = audio::create_new_file(target);
  if (!file) return fail(file.error());
  if (created != nullptr) *created = true;
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = response.next_chunk(cancel);
    if (!chunk) return fail(chunk.error());
    if (!*chunk) break;
    const std::uint64_t size = (*chunk)->size();
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
    if (total > limit) return fail(too_large());
    if (auto written = audio::write_all(file->get(), (*chunk)->data(), size); !written) {
      return fail(written.error());
    }
  }
  if (auto synced = audio::sync_and_close(*file); !synced) return fail(synced.error());
  return {};
}

AppError provider_response_invalid() {
  return make_error("provider_response_invalid", "error.providerResponseInvalid", true);
}

void apply_azure_auth(HttpRequest& request, const SecretMaterial& material) {
  request.header("Ocp-Apim-Subscription-Key", material.credential, true);
}

void apply_google_auth(HttpRequest& request, const SecretMaterial& material) {
  request.header("x-goog-api-key", material.credential, true);
}

void apply_openai_auth(HttpRequest& request, const database::EngineProfile& profile,
                       const SecretMaterial& material) {
  request.header("Authorization", "Bearer " + material.credential, true);
  if (profile.routing_project) request.header("OpenAI-Project", *profile.routing_project);
  if (profile.routing_organization) {
    request.header("OpenAI-Organization", *profile.routing_organization);
  }
}

HttpHeader basic_auth_apikey(std::string_view credential) {
  return {"Authorization", "Basic " + base64_encode("apikey:" + std::string(credential)), true};
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void PrintTo(const HttpRequest& request, std::ostream* os) {
  *os << request.method << " " << request.url;
  for (const HttpHeader& h : request.headers) {
    *os << "\n" << h.name << ": " << (h.sensitive ? "<masked>" : h.value);
  }
  *os << "\n(" << request.body.size() << " body bytes)";
}

}  // namespace quorlen::provider

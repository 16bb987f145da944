#include "platform/shell/http_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/json_writer.h"
#include "platform/shell/acceptor.h"
#include "platform/shell/app_protocol.h"
#include "platform/shell/command_arguments.h"
#include "platform/shell/content_policy.h"
#include "platform/shell/peer_uid.h"
#include "platform/shell/server_pages.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_commands.h"
#include "platform/shell/task_pool.h"

namespace quorlen::shell {

namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<const char*, std::string>>;

// Paths from the session's own "/": "SESSION__quorlen__/invoke/" is "/__quorlen__/invoke/".
constexpr std::string_view kInvokePrefix = "/__quorlen__/invoke/";
constexpr std::string_view kAssetPrefix = "/__quorlen__/asset/";
constexpr std::string_view kBridgePath = "/__quorlen__/bridge.js";
constexpr std::string_view kRenewPath = "/__quorlen__/renew";
constexpr size_t kStreamBlock = 16 * 1024;
// At the stop: how often the drain looks, and how long a connection that has not sent
// anything yet counts as bringing a request.
constexpr std::chrono::milliseconds kDrainTick{20};
constexpr std::chrono::milliseconds kFreshConnectionGrace{1000};

// The load guard, then the bridge script, go before the page's own scripts.
std::string with_page_scripts(std::string html, std::string_view session, std::string_view guard) {
  size_t at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) at = 0;
  html.insert(at, "<script>" + std::string(guard) + "</script><script src=\"" +
                      std::string(session) + "__quorlen__/bridge.js\"></script>");
  return html;
}

std::string_view header(MHD_Connection* c, const char* name) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

std::string_view query(MHD_Connection* c, const char* name) {
  const char* value = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Queues response with the headers every answer carries, and lets it go.
MHD_Result queue(MHD_Connection* c, unsigned status, MHD_Response* response) {
  // The browser keeps to the declared type: a command's JSON never runs as a script.
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // Nothing of ours is kept: answers, the page and the audio change under the same address.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  // No address of the session leaves with a request the page starts elsewhere.
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_Result queued = MHD_queue_response(c, status, response);
  MHD_destroy_response(response);
  return queued;
}

// Queues one answer; the body is copied.
MHD_Result answer(MHD_Connection* c, unsigned status, std::string_view body,
                  std::string_view content_type, const Headers& headers = {}) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!content_type.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            std::string(content_type).c_str());
  }
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value.c_str());
  return queue(c, status, response);
}

MHD_Result refuse(MHD_Connection* c, unsigned status) {
  std::string_view text = status == MHD_HTTP_FORBIDDEN           ? "Forbidden"
                          : status == MHD_HTTP_CONTENT_TOO_LARGE ? "Payload Too Large"
                          : status == MHD_HTTP_BAD_REQUEST       ? "Bad Request"
                                                                 : "Not Found";
  return answer(c, status, text, "text/plain; charset=utf-8");
}

// A navigation that another site (or the file that forwards the launch) started carries
// no SameSite=Strict cookie, even where the browser holds it: the page reloads itself
// once, as its own origin, which the browser sends the cookie with.
constexpr std::string_view kReloadPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
    "content=\"0\"><title>Quorlen</title></head><body></body></html>";

// The headers of every page the server writes itself: nothing runs, nothing frames it.
const Headers& own_page_headers() {
  static const Headers headers{{"Content-Security-Policy", "default-src 'none'"},
                               {"X-Frame-Options", "DENY"}};
  return headers;
}

// The size of the request's header as the server holds it: every name and value.
size_t header_bytes(MHD_Connection* c) {
  size_t bytes = 0;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        *static_cast<size_t*>(cls) +=
            std::strlen(key) + (value == nullptr ? 0 : std::strlen(value));
        return MHD_YES;
      },
      &bytes);
  return bytes;
}

// The bytes a TCP socket has received from its peer so far; none when the kernel does not say.
std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

// Whether a path holds a "." or ".." segment.
bool has_dot_segment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// How many headers of that name the request has.
size_t header_count(MHD_Connection* c, const char* name) {
  struct Count {
    const char* name;
    size_t n = 0;
  } count{name};
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
        auto* out = static_cast<Count*>(cls);
        if (strcasecmp(key, out->name) == 0) ++out->n;
        return MHD_YES;
      },
      &count);
  return count.n;
}

// Command names: "name_of_command" or "shell:service.command", lower-case letters, digits
// and underscores.
bool is_command_name(std::string_view name) {
  auto word = [](std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
  };
  if (name.starts_with("shell:")) {
    std::string_view rest = name.substr(6);
    const size_t dot = rest.find('.');
    return dot != std::string_view::npos && word(rest.substr(0, dot)) && word(rest.substr(dot + 1));
  }
  return word(name);
}

// A command's answer. Bytes that are not UTF-8 (of a command's name, of a file name)
// become U+FFFD, so the page always gets UTF-8 JSON.
MHD_Result answer_json(MHD_Connection* c, unsigned status, std::string_view json) {
  return answer(c, status, to_valid_utf8(json), "application/json");
}

// Every Cookie header, for the one cookie of this server.
std::string cookie_header(MHD_Connection* c) {
  std::string cookies;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        if (value != nullptr && strcasecmp(key, MHD_HTTP_HEADER_COOKIE) == 0) {
          auto* out = static_cast<std::string*>(cls);
          if (!out->empty()) *out += "; ";
          *out += value;
        }
        return MHD_YES;
      },
      &cookies);
  return cookies;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uintmax_t size) {
  ByteRange whole{true, false, 0, size};
  if (header.empty()) return whole;
  if (!header.starts_with("bytes=")) return whole;
  std::string_view spec = header.substr(6);
  // Several ranges: the whole file answers them.
  if (spec.find(',') != std::string_view::npos) return whole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {false, false, 0, 0};
  auto number = [](std::string_view text, std::uintmax_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  std::uintmax_t a = 0, b = 0;
  std::string_view left = spec.substr(0, dash), right = spec.substr(dash + 1);
  if (left.empty()) {
    // the last b bytes
    if (!number(right, b) || b == 0 || size == 0) return {false, false, 0, 0};
    b = std::min(b, size);
    return {true, true, size - b, b};
  }
  if (!number(left, a) || a >= size) return {false, false, 0, 0};
  if (right.empty()) return {true, true, a, size - a};
  if (!number(right, b) || b < a) return {false, false, 0, 0};
  b = std::min(b, size - 1);
  return {true, true, a, b - a + 1};
}

// One request, from its header to its completion. For a command, the answer is filled
// once, from any thread; the connection waits for it suspended.
struct HttpTransport::Exchange {
  enum class Kind { command, events, renewal };
  Kind kind = Kind::command;
  std::string command;
  std::string body;
  bool dispatched = false;

  std::mutex mutex;
  bool answered = false;
  unsigned status = 0;
  std::string answer;
  MHD_Connection* parked = nullptr;  // set while suspended waiting for the answer

  // An event stream and its connection, which lives as long as the stream's response.
  std::shared_ptr<EventHub::Stream> stream;
  MHD_Connection* connection = nullptr;

  void fill(unsigned s, std::string text) {
    std::lock_guard lock(mutex);
    if (answered) return;
    answered = true;
    status = s;
    answer = std::move(text);
    if (parked != nullptr) MHD_resume_connection(std::exchange(parked, nullptr));
  }
};

// Shared by the copies of one Responder; rejects the request if none of them answered.
struct Responder::State {
  std::shared_ptr<HttpTransport::Exchange> exchange;
  ~State() {
    exchange->fill(MHD_HTTP_UNPROCESSABLE_CONTENT,
                   json::quote("Command " + exchange->command + " did not answer"));
  }
};

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
void Responder::resolve(std::string result_json) const {
  state_->exchange->fill(MHD_HTTP_OK, std::move(result_json));
}
void Responder::reject(std::string failure_json) const {
  state_->exchange->fill(MHD_HTTP_UNPROCESSABLE_CONTENT, std::move(failure_json));
}
void Responder::reject_text(std::string_view text) const { reject(json::quote(text)); }

struct HttpTransport::Callbacks {
  using ExchangeHolder = std::shared_ptr<Exchange>;

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char*, const char* upload, size_t* upload_size,
                               void** context) {
    auto& t = *static_cast<HttpTransport*>(cls);
    if (*context == nullptr) {
      std::string decoded_target;
      bool holds_nul = false;
      {
        std::lock_guard lock(t.peers_mutex_);
        if (auto peer = t.peers_.find(c); peer != t.peers_.end()) {
          peer->second.awaiting_header = false;
          peer->second.used = true;
          decoded_target = std::exchange(peer->second.target_with_nul, {});
          holds_nul = std::exchange(peer->second.holds_nul, false);
        }
      }
      // The server hands the path on as a C string: one that decoded to a NUL is taken
      // whole, so that nothing past the NUL is dropped unseen.
      std::string_view path = url;
      if (!decoded_target.empty()) path = decoded_target;
      return on_header(t, c, path, method, holds_nul, context);
    }
    auto& exchange = *static_cast<ExchangeHolder*>(*context);
    // A renewal carries no body: one that comes with a body ends its connection.
    if (*upload_size > 0 && exchange->kind == Exchange::Kind::renewal) return MHD_NO;
    if (*upload_size > 0) {
      // A body without a length that grows past the limit ends its connection (no answer
      // can be queued while a body is coming in).
      if (exchange->body.size() + *upload_size > ServerLimits::kBodyBytes) return MHD_NO;
      exchange->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    return on_body(t, c, exchange);
  }

  // The header is complete: every check that refuses a request runs here, before any of
  // its body is read, one step after another.
  static MHD_Result on_header(HttpTransport& t, MHD_Connection* c, std::string_view path,
                              std::string_view method, bool holds_nul, void** context) {
    if (header_bytes(c) > ServerLimits::kHeaderBytes) {
      return own_page(t, c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, ServerPage::header_too_large);
    }
    if (header_count(c, MHD_HTTP_HEADER_HOST) > 1) return refuse(c, MHD_HTTP_BAD_REQUEST);
    std::string_view host = header(c, MHD_HTTP_HEADER_HOST);
    if (host != t.host_ip_ && host != t.host_name_) {
      return own_page(t, c, MHD_HTTP_FORBIDDEN, ServerPage::no_access);
    }
    // A path that decoded to a NUL is refused whole, rather than cut there; a command's name
    // is answered as not found.
    if (holds_nul && !path.starts_with(t.invoke_path_)) {
      return refuse(c, MHD_HTTP_BAD_REQUEST);
    }
    // "/s/<hex>/../x" is outside the session: a path of dot segments is refused, never routed.
    if (has_dot_segment(path)) return refuse(c, MHD_HTTP_BAD_REQUEST);
    if (MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "launch") != nullptr) {
      return redeem_launch(t, c, path, method);
    }
    std::optional<std::string_view> route = path_in_session(path, t.session_path_);
    if (!t.gate_ || !route) return own_page(t, c, MHD_HTTP_FORBIDDEN, page_outside_session(path));
    if (*route == kRenewPath) return renew_session(t, c, method, context);
    if (!carries_cookie(cookie_header(c), t.cookie_name_, t.gate_->cookie_value())) {
      return refuse_without_session(t, c, method);
    }
    return route_request(t, c, *route, method, context);
  }

  // A page the server writes itself, in the program's language.
  static MHD_Result own_page(HttpTransport& t, MHD_Connection* c, unsigned status,
                             ServerPage page) {
    const std::optional<std::string> chosen = t.chosen_locale();
    const std::string_view locale = page_locale(chosen, header(c, MHD_HTTP_HEADER_ACCEPT_LANGUAGE));
    return answer(
        c, status, server_page(page, locale), "text/html; charset=utf-8",
        {{"Content-Security-Policy", server_page_policy(page)}, {"X-Frame-Options", "DENY"}});
  }

  // POST SESSION__quorlen__/renew: the page's own request, with the key, gets the session's
  // cookie again as the launch gave it, whether the browser still holds it or not. It is
  // answered once its (empty) body is in: an answer before the body would close the
  // connection the tab keeps.
  static MHD_Result renew_session(HttpTransport& t, MHD_Connection* c, std::string_view method,
                                  void** context) {
    if (method != "POST" || header(c, "Sec-Fetch-Site") != "same-origin" ||
        !secrets_equal(header(c, "Quorlen-Key"), t.app_.bridge_key_)) {
      return refuse(c, MHD_HTTP_FORBIDDEN);
    }
    auto exchange = std::make_shared<Exchange>();
    exchange->kind = Exchange::Kind::renewal;
    *context = std::make_unique<ExchangeHolder>(std::move(exchange)).release();
    return MHD_YES;
  }

  static MHD_Result answer_renewal(HttpTransport& t, MHD_Connection* c) {
    return answer(c, MHD_HTTP_NO_CONTENT, "", "",
                  {{MHD_HTTP_HEADER_SET_COOKIE,
                    session_cookie(t.cookie_name_, t.gate_->cookie_value(), t.session_path_)}});
  }

  // GET /?launch=TOKEN: into the session once per launch, with its cookie.
  static MHD_Result redeem_launch(HttpTransport& t, MHD_Connection* c, std::string_view path,
                                  std::string_view method) {
    if (method == "GET" && path == "/" && t.gate_ &&
        t.gate_->redeem(query(c, "launch"), LaunchGate::Clock::now())) {
      return answer(c, MHD_HTTP_SEE_OTHER, "", "",
                    {{MHD_HTTP_HEADER_LOCATION, t.session_path_},
                     {MHD_HTTP_HEADER_SET_COOKIE,
                      session_cookie(t.cookie_name_, t.gate_->cookie_value(), t.session_path_)}});
    }
    return own_page(t, c, MHD_HTTP_FORBIDDEN, ServerPage::spent_launch);
  }

  // A navigation of the page without the cookie reloads once as the page's own (see
  // kReloadPage); after that, and for anything else, the server's page says how to get in.
  static MHD_Result refuse_without_session(HttpTransport& t, MHD_Connection* c,
                                           std::string_view method) {
    const bool navigation = method == "GET" && header(c, "Sec-Fetch-Mode") == "navigate" &&
                            header(c, "Sec-Fetch-Dest") == "document";
    if (navigation && header(c, "Sec-Fetch-Site") != "same-origin") {
      return answer(c, MHD_HTTP_FORBIDDEN, kReloadPage, "text/html; charset=utf-8",
                    own_page_headers());
    }
    return own_page(t, c, MHD_HTTP_FORBIDDEN,
                    t.acceptor_->refusing_others() ? ServerPage::no_session_refusing_others
                                                   : ServerPage::no_session);
  }

  // The session's routes; path is taken from the session's own "/".
  static MHD_Result route_request(HttpTransport& t, MHD_Connection* c, std::string_view path,
                                  std::string_view method, void** context) {
    const bool get = method == "GET" || method == "HEAD";
    if (method == "POST" && path.starts_with(kInvokePrefix)) {
      return on_command_header(t, c, path.substr(kInvokePrefix.size()), context);
    }
    if (get && path == kBridgePath) {
      // Only this origin's own page: another page's <script src> is same-site at most.
      if (method != "GET" || header(c, "Sec-Fetch-Site") != "same-origin") {
        return refuse(c, MHD_HTTP_FORBIDDEN);
      }
      std::optional<std::string_view> key;
      if (t.gate_->claim_bridge_key()) key = t.app_.bridge_key_;
      return answer(c, MHD_HTTP_OK, bridge_script(key, t.session_path_),
                    "text/javascript; charset=utf-8");
    }
    if (get && path == "/__quorlen__/events") {
      if (!secrets_equal(query(c, "key"), t.app_.bridge_key_)) return refuse(c, MHD_HTTP_FORBIDDEN);
      return open_event_stream(t, c, context);
    }
    if (get && path.starts_with(kAssetPrefix)) {
      if (!secrets_equal(query(c, "key"), t.app_.bridge_key_)) return refuse(c, MHD_HTTP_FORBIDDEN);
      return serve_asset(t, c, path.substr(kAssetPrefix.size()));
    }
    if (!get) return refuse(c, MHD_HTTP_NOT_FOUND);

    auto served = serve_app_path(t.app_.context().assets, path, t.policy_);
    if (!served) return refuse(c, MHD_HTTP_NOT_FOUND);
    Headers headers;
    if (served->policy) {
      const std::optional<std::string> chosen = t.chosen_locale();
      const std::string_view locale =
          page_locale(chosen, header(c, MHD_HTTP_HEADER_ACCEPT_LANGUAGE));
      const bool refusing = t.acceptor_->refusing_others();
      const std::string_view guard_hash[] = {page_load_guard_hash(locale, refusing)};
      headers.emplace_back("Content-Security-Policy",
                           with_script_hashes(*served->policy, guard_hash));
      // No other page, another 127.0.0.1 port's included, may frame this one.
      headers.emplace_back("X-Frame-Options", "DENY");
      served->body = with_page_scripts(std::move(served->body), t.session_path_,
                                       page_load_guard(locale, refusing));
    }
    return answer(c, MHD_HTTP_OK, served->body, served->content_type, headers);
  }

  static MHD_Result on_command_header(HttpTransport& t, MHD_Connection* c, std::string_view command,
                                      void** context) {
    if (!secrets_equal(header(c, "Quorlen-Key"), t.app_.bridge_key_)) {
      return refuse(c, MHD_HTTP_FORBIDDEN);
    }
    if (command.empty()) return refuse(c, MHD_HTTP_NOT_FOUND);
    if (!is_command_name(command)) {
      return answer_json(c, MHD_HTTP_UNPROCESSABLE_CONTENT, json::quote(not_found_text(command)));
    }
    std::string_view length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length.empty()) {
      std::uintmax_t bytes = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bytes);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && bytes > ServerLimits::kBodyBytes)) {
        return refuse(c, MHD_HTTP_CONTENT_TOO_LARGE);
      }
    }
    auto exchange = std::make_shared<Exchange>();
    exchange->command = std::string(command);
    *context = std::make_unique<ExchangeHolder>(std::move(exchange)).release();
    return MHD_YES;
  }

  // The whole body is in (or the connection was resumed with the command's answer).
  static MHD_Result on_body(HttpTransport& t, MHD_Connection* c, const ExchangeHolder& exchange) {
    if (exchange->kind == Exchange::Kind::renewal) return answer_renewal(t, c);
    if (exchange->kind != Exchange::Kind::command) return MHD_NO;
    if (!exchange->dispatched) {
      exchange->dispatched = true;
      if (auto immediate = run_or_dispatch(t, exchange)) {
        return answer_json(c, immediate->first, immediate->second);
      }
    }
    std::lock_guard suspend_lock(t.suspend_mutex_);
    t.suspended_.erase(exchange);
    std::lock_guard lock(exchange->mutex);
    if (exchange->answered) return answer_json(c, exchange->status, exchange->answer);
    // Resumed for shut-down without an answer: the connection ends.
    if (t.stopping_) return MHD_NO;
    exchange->parked = c;
    MHD_suspend_connection(c);
    t.suspended_.insert(exchange);
    return MHD_YES;
  }

  // Answers the checks on the arguments and the shell's own commands at once; hands the
  // program's commands to the dispatcher thread.
  static std::optional<std::pair<unsigned, std::string>> run_or_dispatch(
      HttpTransport& t, const ExchangeHolder& exchange) {
    const std::string& name = exchange->command;
    std::string args = exchange->body.empty() ? std::string("{}") : std::move(exchange->body);
    auto parsed = read_command_arguments(name, args);
    if (!parsed) {
      return std::make_pair(unsigned{MHD_HTTP_UNPROCESSABLE_CONTENT}, std::move(parsed.error()));
    }
    if (Permissions::is_shell_command(name)) {
      if (!t.permissions_.allows(name)) {
        return std::make_pair(unsigned{MHD_HTTP_UNPROCESSABLE_CONTENT},
                              json::quote(not_allowed_text(name)));
      }
      ShellAnswer shell_answer = run_shell_command(t.app_, name, parsed->root());
      return std::make_pair(
          shell_answer.ok ? unsigned{MHD_HTTP_OK} : MHD_HTTP_UNPROCESSABLE_CONTENT,
          std::move(shell_answer.json));
    }

    auto state = std::make_shared<Responder::State>();
    state->exchange = exchange;
    CommandHandler handler = t.app_.handler_;
    Application& app = t.app_;
    HttpTransport* transport = &t;
    bool posted = t.app_.dispatcher_->post([&app, transport, handler, name, args, state]() mutable {
      {
        Responder responder(std::move(state));
        CommandRequest request{name, args};
        bool known = handler != nullptr && handler(app, request, responder);
        if (!known) responder.reject_text(not_found_text(name));
      }
      // A command may have changed the language chosen; the store is the dispatcher's
      // to wait for.
      transport->refresh_chosen_locale();
    });
    if (!posted) {
      return std::make_pair(unsigned{MHD_HTTP_UNPROCESSABLE_CONTENT},
                            json::quote(not_found_text(name)));
    }
    return std::nullopt;
  }

  static MHD_Result open_event_stream(HttpTransport& t, MHD_Connection* c, void** context) {
    auto exchange = std::make_shared<Exchange>();
    exchange->kind = Exchange::Kind::events;
    exchange->connection = c;
    {
      std::lock_guard lock(t.suspend_mutex_);
      if (t.draining_) return MHD_NO;
      exchange->stream = t.events_.open([c] { MHD_resume_connection(c); });
    }
    // The response's own reference, dropped when the server lets the response go.
    auto reader_holder = std::make_unique<ExchangeHolder>(exchange);
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kStreamBlock, &read_stream, reader_holder.get(),
        [](void* cls) { std::unique_ptr<ExchangeHolder>(static_cast<ExchangeHolder*>(cls)); });
    if (response == nullptr) {
      t.events_.close(exchange->stream);
      return MHD_NO;
    }
    reader_holder.release();
    *context = std::make_unique<ExchangeHolder>(exchange).release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    return queue(c, MHD_HTTP_OK, response);
  }

  // Called by the server thread whenever the stream's connection can take more; with
  // nothing pending the connection is suspended until the hub wakes it.
  static ssize_t read_stream(void* cls, uint64_t, char* buffer, size_t max) {
    auto& exchange = *static_cast<ExchangeHolder*>(cls);
    MHD_Connection* c = exchange->connection;
    auto chunk = exchange->stream->read({buffer, max}, [c] { MHD_suspend_connection(c); });
    if (chunk.ended) return MHD_CONTENT_READER_END_OF_STREAM;
    return static_cast<ssize_t>(chunk.bytes);
  }

  static MHD_Result serve_asset(HttpTransport& t, MHD_Connection* c, std::string_view path) {
    AssetScope::Decision decision = t.scope_.check(std::string(path));
    if (decision.verdict == AssetScope::Verdict::forbidden) return refuse(c, MHD_HTTP_FORBIDDEN);
    if (decision.verdict == AssetScope::Verdict::missing) return refuse(c, MHD_HTTP_NOT_FOUND);
    int fd = ::open(decision.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(c, MHD_HTTP_NOT_FOUND);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return refuse(c, MHD_HTTP_NOT_FOUND);
    }
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    ByteRange span = parse_byte_range(header(c, MHD_HTTP_HEADER_RANGE), size);
    if (!span.satisfiable) {
      ::close(fd);
      return answer(c, MHD_HTTP_RANGE_NOT_SATISFIABLE, "", "",
                    {{MHD_HTTP_HEADER_CONTENT_RANGE, "bytes */" + std::to_string(size)}});
    }
    // The response owns fd from here on.
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(span.length, fd, span.first);
    if (response == nullptr) {
      ::close(fd);
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "audio/wav");
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    unsigned status = MHD_HTTP_OK;
    if (span.partial) {
      status = MHD_HTTP_PARTIAL_CONTENT;
      std::string range = "bytes " + std::to_string(span.first) + "-" +
                          std::to_string(span.first + span.length - 1) + "/" + std::to_string(size);
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, range.c_str());
    }
    return queue(c, status, response);
  }

  static void on_completed(void* cls, MHD_Connection* c, void** context,
                           MHD_RequestTerminationCode) {
    auto& t = *static_cast<HttpTransport*>(cls);
    {
      // The next request's header is due within the deadline from now.
      std::lock_guard lock(t.peers_mutex_);
      if (auto peer = t.peers_.find(c); peer != t.peers_.end()) {
        peer->second.awaiting_header = true;
        peer->second.since = Clock::now();
        peer->second.received_before = bytes_received(peer->second.fd).value_or(0);
      }
    }
    if (*context == nullptr) return;
    std::unique_ptr<ExchangeHolder> holder(static_cast<ExchangeHolder*>(*context));
    *context = nullptr;
    const std::shared_ptr<Exchange>& exchange = *holder;
    if (exchange->stream) t.events_.close(exchange->stream);
    {
      std::lock_guard suspend_lock(t.suspend_mutex_);
      t.suspended_.erase(exchange);
    }
    // A late answer must not resume a connection that is gone.
    std::lock_guard lock(exchange->mutex);
    exchange->parked = nullptr;
  }

  // The server's own decoding of the path and the query. A text that decodes to a NUL
  // marks the request, which on_request otherwise sees cut at the NUL; the path of a
  // command is kept whole for its answer.
  static size_t unescape(void* cls, MHD_Connection* c, char* text) {
    auto& t = *static_cast<HttpTransport*>(cls);
    const size_t length = MHD_http_unescape(text);
    std::string_view decoded(text, length);
    if (decoded.find('\0') != std::string_view::npos) {
      std::lock_guard lock(t.peers_mutex_);
      if (auto peer = t.peers_.find(c); peer != t.peers_.end()) {
        peer->second.holds_nul = true;
        if (decoded.starts_with(t.invoke_path_)) {
          peer->second.target_with_nul = std::string(decoded);
        }
      }
    }
    return length;
  }

  // The server library reports a request it is about to answer itself: a request line or
  // header past the memory it has for a connection. That answer would be the library's own
  // text, and malformed; ours goes out first, and the connection is closed under it.
  static void on_library_message(void* cls, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    const std::string_view message(text);
    if (message.find("HTTP response code is 431") == std::string_view::npos &&
        message.find("HTTP response code is 414") == std::string_view::npos) {
      return;
    }
    static_cast<HttpTransport*>(cls)->answer_oversized_headers();
  }

  // The server reports a closed connection before it closes its socket.
  static void on_connection(void* cls, MHD_Connection* c, void**,
                            MHD_ConnectionNotificationCode code) {
    auto& t = *static_cast<HttpTransport*>(cls);
    std::lock_guard lock(t.peers_mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* from =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      std::uint32_t address = 0;
      if (from != nullptr && from->client_addr != nullptr &&
          from->client_addr->sa_family == AF_INET) {
        address = reinterpret_cast<const sockaddr_in*>(from->client_addr)->sin_addr.s_addr;
      }
      if (info != nullptr) {
        Peer peer;
        peer.fd = info->connect_fd;
        peer.address = address;
        peer.since = Clock::now();
        t.peers_[c] = std::move(peer);
        // At a bound with no idle connection to close, the new one goes unread.
        if (!t.make_room(c)) {
          Peer& refused = t.peers_[c];
          ::shutdown(refused.fd, SHUT_RDWR);
          refused.cut = true;
        }
      }
    } else {
      t.peers_.erase(c);
    }
  }
};

HttpTransport::HttpTransport(Application& app)
    : app_(app),
      permissions_(app.context().granted_shell_commands),
      scope_(app.app_data_dir(), app.context().asset_scope.allowed,
             app.context().asset_scope.denied) {}

HttpTransport::~HttpTransport() {
  stop();
  acceptor_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

namespace {

// A socket listening on 127.0.0.1:port (0: an ephemeral port), or -1. SO_REUSEADDR lets a
// later start take the port again while this run's connections on it wait out their time
// (they carry the option of the socket that accepted them); the system still refuses the
// port while anything listens there. An ephemeral port is chosen without the option, so
// that it is one nothing else holds.
int listen_on_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  auto reuse = [&] { return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0; };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if ((port != 0 && !reuse()) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (port == 0 && !reuse()) || ::listen(fd, kListenQueue) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<HttpTransport>> HttpTransport::bind(Application& app, int preferred_port) {
  std::unique_ptr<HttpTransport> t(new HttpTransport(app));
  auto bind_failed = [] { return fail(make_error("shell_bind_failed", "error.generic", false)); };
  if (preferred_port > 0 && preferred_port <= 65535) {
    t->listen_fd_ = listen_on_loopback(preferred_port);
  }
  if (t->listen_fd_ < 0) t->listen_fd_ = listen_on_loopback(0);
  if (t->listen_fd_ < 0) return bind_failed();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(t->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return bind_failed();
  }
  t->port_ = ntohs(address.sin_port);
  t->acceptor_ = std::make_unique<Acceptor>(
      t->listen_fd_, address,
      PeerOwners(
          app.kernel_peer_lookup_ ? app.kernel_peer_lookup_ : KernelPeerLookup(ask_kernel_for_peer),
          app.proc_net_reader_ ? app.proc_net_reader_ : ProcNetReader(read_proc_net)),
      [daemon = &t->daemon_](int fd, const sockaddr_in& client) {
        // The server owns the socket from here on, also when it refuses it.
        MHD_add_connection(*daemon, fd, reinterpret_cast<const sockaddr*>(&client), sizeof client);
      });
  t->host_ip_ = "127.0.0.1:" + std::to_string(t->port_);
  t->host_name_ = "localhost:" + std::to_string(t->port_);
  t->cookie_name_ = "quorlen_" + std::to_string(t->port_);
  t->policy_ = configured_policy(t->origin());
  return t;
}

std::string HttpTransport::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<std::string> HttpTransport::start() {
  std::string token = random_hex(16);
  std::string cookie = random_hex(16);
  std::string session = random_hex(16);
  if (token.empty() || cookie.empty() || session.empty()) {
    return fail(make_error("random_source_failed", "error.generic", false));
  }
  session_path_ = "/s/" + session + "/";
  invoke_path_ = session_path_ + std::string(kInvokePrefix.substr(1));
  gate_ = std::make_unique<LaunchGate>(token, cookie, LaunchGate::Clock::now());
  refresh_chosen_locale();
  // Said before the address, once: a look-up slower than the kernel's, or none at all.
  if (std::optional<std::string> notice = acceptor_->check()) std::cerr << *notice << std::endl;
  // The server's idle timeout counts whole seconds.
  const auto idle = std::chrono::ceil<std::chrono::seconds>(app_.header_deadline());
  const auto deadline = static_cast<unsigned>(std::max<std::chrono::seconds::rep>(1, idle.count()));
  // The acceptor takes the connections and hands the user's own to the server. The bounds
  // are kept as each one starts, by closing idle connections; the server's own limit only
  // caps those still closing on top of them.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
          MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &Callbacks::on_request, this,  //
      MHD_OPTION_CONNECTION_LIMIT, 2 * ServerLimits::kConnections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, ServerLimits::kConnectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, deadline,                   //
      MHD_OPTION_UNESCAPE_CALLBACK, &Callbacks::unescape, this,  //
      MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION,
      &Callbacks::on_connection, this,  //
      MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::on_library_message, this, MHD_OPTION_END);
  if (daemon_ == nullptr) return fail(make_error("shell_start_failed", "error.generic", false));
  keeper_ = std::thread([this] { keep_deadlines(); });
  if (auto started = acceptor_->start(); !started) return fail(started.error());
  return origin() + "/?launch=" + token;
}

Result<std::string> HttpTransport::new_launch() {
  std::string token = random_hex(16);
  if (!gate_ || token.empty()) {
    return fail(make_error("random_source_failed", "error.generic", false));
  }
  gate_->issue(token, LaunchGate::Clock::now());
  return origin() + "/?launch=" + token;
}

void HttpTransport::when_redeemed(std::string_view url, std::function<void()> redeemed) {
  constexpr std::string_view kLaunch = "/?launch=";
  const size_t at = url.find(kLaunch);
  if (!gate_ || at == std::string_view::npos) return;
  gate_->when_redeemed(url.substr(at + kLaunch.size()), std::move(redeemed));
}

void HttpTransport::answer_oversized_headers() {
  const std::string page =
      server_page(ServerPage::header_too_large, page_locale(chosen_locale(), ""));
  const std::string reply =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) +
      "\r\nContent-Security-Policy: " + server_page_policy(ServerPage::header_too_large) +
      "\r\nX-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n\r\n" +
      page;
  std::lock_guard lock(peers_mutex_);
  for (auto& [connection, peer] : peers_) {
    if (!peer.awaiting_header || peer.cut) continue;
    const std::optional<std::uint64_t> received = bytes_received(peer.fd);
    if (!received || *received - peer.received_before <= ServerLimits::kHeaderBytes) continue;
    // The connection has sent nothing of ours yet, and its socket takes a short answer whole;
    // the server then finds it closed and sends nothing more.
    [[maybe_unused]] const ssize_t sent =
        ::send(peer.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(peer.fd, SHUT_RDWR);
    peer.cut = true;
  }
}

void HttpTransport::refresh_chosen_locale() {
  if (!app_.chosen_locale_) return;
  std::optional<std::string> locale = app_.chosen_locale_(app_);
  std::lock_guard lock(locale_mutex_);
  chosen_locale_ = std::move(locale);
}

std::optional<std::string> HttpTransport::chosen_locale() {
  std::lock_guard lock(locale_mutex_);
  return chosen_locale_;
}

void HttpTransport::keep_deadlines() {
  const std::chrono::milliseconds deadline = app_.header_deadline();
  // A connection is cut within a quarter of its deadline after it, at most a second.
  const auto tick = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), deadline / 4);
  auto next_beat = Clock::now() + ServerLimits::kHeartbeat;
  std::unique_lock lock(keeper_mutex_);
  while (!keeper_wake_.wait_for(lock, tick, [this] { return keeper_stop_; })) {
    const auto now = Clock::now();
    {
      std::lock_guard peers_lock(peers_mutex_);
      for (auto& [connection, peer] : peers_) {
        if (!peer.awaiting_header || peer.cut) continue;
        if (now - peer.since < deadline) continue;
        // The server thread sees the end of the connection and closes it; the socket is
        // still open, as the connection is still listed.
        ::shutdown(peer.fd, SHUT_RDWR);
        peer.cut = true;
      }
    }
    if (now >= next_beat) {
      events_.heartbeat();
      next_beat = now + ServerLimits::kHeartbeat;
    }
  }
}

bool HttpTransport::idle(const Peer& peer) const {
  if (peer.cut || !peer.awaiting_header) return false;
  int unread = 0;
  return !(::ioctl(peer.fd, FIONREAD, &unread) == 0 && unread > 0);
}

bool HttpTransport::make_room(MHD_Connection* newcomer) {
  const std::uint32_t address = peers_.at(newcomer).address;
  // The idle connection that has waited longest among the others that match.
  auto oldest_idle = [&](auto matches) {
    Peer* oldest = nullptr;
    for (auto& [connection, peer] : peers_) {
      if (connection == newcomer || !matches(peer) || !idle(peer)) continue;
      if (oldest == nullptr || peer.since < oldest->since) oldest = &peer;
    }
    return oldest;
  };
  // The others that are not cut.
  auto live = [&](auto matches) {
    return static_cast<unsigned>(std::count_if(peers_.begin(), peers_.end(), [&](const auto& p) {
      return p.first != newcomer && !p.second.cut && matches(p.second);
    }));
  };
  auto cut = [](Peer& peer) {
    // The server thread sees the end of the connection and closes it.
    ::shutdown(peer.fd, SHUT_RDWR);
    peer.cut = true;
  };
  auto same_address = [address](const Peer& p) { return p.address == address; };
  auto any = [](const Peer&) { return true; };
  if (live(same_address) >= ServerLimits::kConnectionsPerAddress) {
    Peer* oldest = oldest_idle(same_address);
    if (oldest == nullptr) return false;
    cut(*oldest);
  }
  if (live(any) >= ServerLimits::kConnections) {
    Peer* oldest = oldest_idle(any);
    if (oldest == nullptr) return false;
    cut(*oldest);
  }
  return true;
}

bool HttpTransport::busy(const Peer& peer, Clock::time_point now) const {
  if (peer.cut) return false;
  if (!peer.awaiting_header) return true;
  int unread = 0;
  if (::ioctl(peer.fd, FIONREAD, &unread) == 0 && unread > 0) return true;
  // A connection just opened is about to send its request.
  return !peer.used && now - peer.since < kFreshConnectionGrace;
}

void HttpTransport::drain() {
  const auto until = Clock::now() + app_.drain_deadline();
  // Quiet means quiet at two looks a tick apart: the server thread may hold bytes it read
  // and has not parsed yet.
  std::optional<Clock::time_point> quiet_since;
  bool waiting = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return;
    bool any = false;
    {
      std::lock_guard lock(peers_mutex_);
      for (const auto& [connection, peer] : peers_) {
        if (busy(peer, now)) {
          any = true;
          break;
        }
      }
    }
    if (any) {
      quiet_since.reset();
      if (!std::exchange(waiting, true) && app_.on_draining_) app_.on_draining_();
    } else if (!quiet_since) {
      quiet_since = now;
    } else if (now - *quiet_since >= kDrainTick) {
      return;
    }
    std::this_thread::sleep_for(kDrainTick);
  }
}

void HttpTransport::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (daemon_ == nullptr) return;
  // No new connection: those the system already queued are taken, then the socket goes, so
  // a later one is refused at once.
  acceptor_->stop();
  ::close(listen_fd_);
  listen_fd_ = -1;
  {
    std::lock_guard lock(suspend_mutex_);
    draining_ = true;
  }
  // The streams never end by themselves; the requests already received are answered.
  events_.close_all();
  drain();
  {
    std::lock_guard lock(keeper_mutex_);
    keeper_stop_ = true;
  }
  keeper_wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  {
    // Nothing suspends from here on; every suspended connection is resumed, since the
    // server cannot end while one is.
    std::lock_guard lock(suspend_mutex_);
    stopping_ = true;
    for (const auto& exchange : suspended_) {
      std::lock_guard exchange_lock(exchange->mutex);
      if (exchange->parked != nullptr)
        MHD_resume_connection(std::exchange(exchange->parked, nullptr));
    }
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace quorlen::shell

#include "platform/shell/http_transport.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "platform/shell/app_protocol.h"
#include "platform/shell/content_policy.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_commands.h"
#include "platform/shell/task_pool.h"

namespace quorlen::shell {

namespace {

// Every keep-alive connection, event stream and waiting command holds one thread.
constexpr size_t kServerThreads = 64;
constexpr std::chrono::seconds kHeartbeat{15};
constexpr std::string_view kBridgeTag = "<script src=\"/__quorlen__/bridge.js\"></script>";

void refuse(httplib::Response& res, int status) {
  res.status = status;
  res.set_content(status == 403 ? "Forbidden" : "Not Found", "text/plain; charset=utf-8");
}

// The bridge script goes before the page's own scripts.
std::string with_bridge_tag(std::string html) {
  size_t at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) at = 0;
  html.insert(at, kBridgeTag);
  return html;
}

// What the HTTP side waits on; filled once by a responder.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable ready;
  bool answered = false;
  int status = 0;
  std::string body;

  void fill(int s, std::string b) {
    std::lock_guard lock(mutex);
    if (answered) return;
    answered = true;
    status = s;
    body = std::move(b);
    ready.notify_all();
  }
};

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

// Shared by the copies of one Responder; rejects the request if none of them answered.
struct Responder::State {
  std::shared_ptr<AnswerSlot> slot;
  std::string command;
  ~State() { slot->fill(422, json::quote("Command " + command + " did not answer")); }
};

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
void Responder::resolve(std::string result_json) const {
  state_->slot->fill(200, std::move(result_json));
}
void Responder::reject(std::string failure_json) const {
  state_->slot->fill(422, std::move(failure_json));
}
void Responder::reject_text(std::string_view text) const { reject(json::quote(text)); }

HttpTransport::HttpTransport(Application& app)
    : app_(app),
      server_(std::make_unique<httplib::Server>()),
      permissions_(app.context().granted_shell_commands),
      scope_(app.app_data_dir(), app.context().asset_scope.allowed,
             app.context().asset_scope.denied) {}

HttpTransport::~HttpTransport() { stop(); }

Result<std::unique_ptr<HttpTransport>> HttpTransport::bind(Application& app) {
  std::unique_ptr<HttpTransport> t(new HttpTransport(app));
  t->server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  t->port_ = t->server_->bind_to_any_port("127.0.0.1");
  if (t->port_ <= 0) return fail(make_error("shell_bind_failed", "error.generic", false));
  t->cookie_name_ = "quorlen_" + std::to_string(t->port_);
  t->policy_ = configured_policy(t->origin());
  t->install_routes();
  return t;
}

std::string HttpTransport::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<std::string> HttpTransport::start() {
  std::string token = random_hex(16);
  std::string cookie = random_hex(16);
  if (token.empty() || cookie.empty()) {
    return fail(make_error("random_source_failed", "error.generic", false));
  }
  gate_ = std::make_unique<LaunchGate>(token, cookie, LaunchGate::Clock::now());
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  return origin() + "/?launch=" + token;
}

void HttpTransport::stop() {
  if (stopped_) return;
  stopped_ = true;
  events_.close_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

void HttpTransport::serve_asset(const std::string& path, const std::string& range,
                                httplib::Response& res) {
  AssetScope::Decision decision = scope_.check(path);
  if (decision.verdict == AssetScope::Verdict::forbidden) return refuse(res, 403);
  if (decision.verdict == AssetScope::Verdict::missing) return refuse(res, 404);
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(decision.file, ec);
  if (ec) return refuse(res, 404);
  auto file = std::make_shared<std::ifstream>(decision.file, std::ios::binary);
  if (!*file) return refuse(res, 404);

  ByteRange span = parse_byte_range(range, size);
  if (!span.satisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  res.status = 200;
  if (span.partial) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                        std::to_string(span.first + span.length - 1) + "/" +
                                        std::to_string(size));
  }
  res.set_header("Accept-Ranges", "bytes");
  std::uintmax_t first = span.first;
  res.set_content_provider(static_cast<size_t>(span.length), "audio/wav",
                           [file, first](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buffer[64 * 1024];
                             file->clear();
                             file->seekg(static_cast<std::streamoff>(first + offset));
                             while (length > 0) {
                               size_t step = std::min(length, sizeof buffer);
                               file->read(buffer, static_cast<std::streamsize>(step));
                               std::streamsize got = file->gcount();
                               if (got <= 0) return false;
                               if (!sink.write(buffer, static_cast<size_t>(got))) return false;
                               length -= static_cast<size_t>(got);
                             }
                             return true;
                           });
}

void HttpTransport::install_routes() {
  httplib::Server& s = *server_;
  const std::string host_ip = "127.0.0.1:" + std::to_string(port_);
  const std::string host_name = "localhost:" + std::to_string(port_);

  s.set_pre_routing_handler([this, host_ip, host_name](const httplib::Request& req,
                                                       httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    std::string host = req.get_header_value("Host");
    if (host != host_ip && host != host_name) {
      refuse(res, 403);
      return R::Handled;
    }
    if (req.has_param("launch")) {
      if (req.method == "GET" && req.path == "/" && gate_ &&
          gate_->redeem(req.get_param_value("launch"), LaunchGate::Clock::now())) {
        res.status = 303;
        res.set_header("Location", "/");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Set-Cookie", cookie_name_ + "=" + gate_->cookie_value() +
                                         "; HttpOnly; SameSite=Strict; Path=/");
        return R::Handled;
      }
      refuse(res, 403);
      return R::Handled;
    }
    std::string cookies;
    for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
      if (!cookies.empty()) cookies += "; ";
      cookies += req.get_header_value("Cookie", i);
    }
    if (!gate_ || !secrets_equal(cookie_value_of(cookies, cookie_name_), gate_->cookie_value())) {
      refuse(res, 403);
      return R::Handled;
    }
    // Assets are answered here, where the server applies no range logic of its own.
    constexpr std::string_view kAssetPrefix = "/__quorlen__/asset/";
    if ((req.method == "GET" || req.method == "HEAD") && req.path.starts_with(kAssetPrefix)) {
      // The range is answered by serve_asset alone. The request object is the server's own
      // mutable one; clearing its parsed ranges keeps the server from slicing the body again.
      const_cast<httplib::Request&>(req).ranges.clear();
      serve_asset(req.path.substr(kAssetPrefix.size()), req.get_header_value("Range"), res);
      return R::Handled;
    }
    return R::Unhandled;
  });

  s.Get("/__quorlen__/bridge.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(bridge_script(app_.bridge_key_), "text/javascript; charset=utf-8");
  });

  s.Get("/__quorlen__/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = events_.open();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t, httplib::DataSink& sink) {
          auto event = stream->next(std::chrono::steady_clock::now() + kHeartbeat);
          if (stream->closed()) {
            sink.done();
            return true;
          }
          std::string text = event ? format_sse_event(event->name, event->payload_json)
                                   : std::string(": heartbeat\n\n");
          return sink.write(text.data(), text.size());
        },
        [this, stream](bool) { events_.close(stream); });
  });

  // The server percent-decodes header values, and the Z85 alphabet holds "%": compare
  // the received key with the key as the server hands it over.
  const std::string key_as_received = httplib::detail::decode_url(app_.bridge_key_, false);
  s.Post(R"(/__quorlen__/invoke/(.+))",
         [this, key_as_received](const httplib::Request& req, httplib::Response& res) {
           std::string key = req.get_header_value("Quorlen-Key");
           if (!secrets_equal(key, key_as_received)) return refuse(res, 403);
           std::string name = req.matches[1].str();
           auto answer = [&res](int status, std::string body) {
             res.status = status;
             res.set_content(std::move(body), "application/json");
           };

           std::string args = req.body.empty() ? std::string("{}") : req.body;
           nlohmann::json parsed = nlohmann::json::parse(args, nullptr, false);
           if (parsed.is_discarded() || !parsed.is_object()) {
             return answer(422, json::quote("invalid args for command `" + name +
                                            "`: the arguments are not a JSON object"));
           }

           if (Permissions::is_shell_command(name)) {
             if (!permissions_.allows(name))
               return answer(422, json::quote(not_allowed_text(name)));
             ShellAnswer shell_answer = run_shell_command(app_, name, parsed);
             return answer(shell_answer.ok ? 200 : 422, std::move(shell_answer.json));
           }

           auto slot = std::make_shared<AnswerSlot>();
           auto state = std::make_shared<Responder::State>();
           state->slot = slot;
           state->command = name;
           CommandHandler handler = app_.handler_;
           Application& app = app_;
           bool posted = app_.dispatcher_->post([&app, handler, name, args, state]() mutable {
             Responder responder(std::move(state));
             CommandRequest request{name, args};
             bool known = handler != nullptr && handler(app, request, responder);
             if (!known) responder.reject_text(not_found_text(name));
           });
           if (!posted) return answer(422, json::quote(not_found_text(name)));
           state.reset();
           std::unique_lock lock(slot->mutex);
           slot->ready.wait(lock, [&] { return slot->answered; });
           answer(slot->status, slot->body);
         });

  s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    auto served = serve_app_path(app_.context().assets, req.path, policy_);
    if (!served) return refuse(res, 404);
    if (served->policy) {
      res.set_header("Content-Security-Policy", *served->policy);
      res.set_header("Cache-Control", "no-store");
      served->body = with_bridge_tag(std::move(served->body));
    }
    res.set_content(std::move(served->body), served->content_type);
  });
}

}  // namespace quorlen::shell

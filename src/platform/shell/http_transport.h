#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/app_error.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/events.h"
#include "platform/shell/launch_gate.h"
#include "platform/shell/permissions.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace quorlen::shell {

class Application;

// The part of a file a Range header asks for. A missing, foreign-unit or multi-part header
// asks for the whole file; satisfiable is false for a range that lies outside the file or
// cannot be read.
struct ByteRange {
  bool satisfiable = true;
  bool partial = false;
  std::uintmax_t first = 0;
  std::uintmax_t length = 0;
};
ByteRange parse_byte_range(std::string_view header, std::uintmax_t size);

// The shell's one transport: an HTTP server on 127.0.0.1. Every request must name the
// server by Host; every request but the launch one must carry the session cookie; command
// requests must also carry the bridge key.
class HttpTransport {
 public:
  // Binds an ephemeral port. *app must outlive the transport.
  static Result<std::unique_ptr<HttpTransport>> bind(Application& app);
  ~HttpTransport();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  EventHub& events() { return events_; }

  // Starts answering requests and returns the launch address.
  Result<std::string> start();
  void stop();

 private:
  explicit HttpTransport(Application& app);
  void install_routes();
  // Answers GET /__quorlen__/asset/<path>: 403 outside the scope, 404 for a missing file.
  void serve_asset(const std::string& path, const std::string& range, httplib::Response& res);

  Application& app_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
  std::string cookie_name_;
  std::unique_ptr<LaunchGate> gate_;
  Permissions permissions_;
  AssetScope scope_;
  std::string policy_;
  EventHub events_;
  bool stopped_ = false;
};

}  // namespace quorlen::shell

#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "platform/shell/shell.h"

namespace quorlen::shell {

namespace {

// The helpers the front end uses, all under the session's path (base): invoke (POST to
// __quorlen__/invoke/NAME with the key),
// listen (one shared event stream), convertFileSrc (asset addresses); events and assets
// carry the key in their query. invoke's options {keepalive: true} let a request outlive
// the page (a flush at pagehide) while the keepalive bodies on their way stay within the
// browser's 64 KiB; a larger one goes as a plain request. The key comes only with the
// first load after the launch:
// the page keeps it for its reloads in sessionStorage, which no other origin can read.
// Dropped files are kept from navigating the window away.
constexpr std::string_view kHelpers = R"JS(
  "use strict";
  var bridge = window.__QUORLEN_BRIDGE__;
  var stored = "quorlen.bridgeKey";
  try {
    if (bridge.key !== null) window.sessionStorage.setItem(stored, bridge.key);
    else bridge.key = window.sessionStorage.getItem(stored);
  } catch (e) {}
  function keyQuery() {
    return "?key=" + encodeURIComponent(bridge.key === null ? "" : bridge.key);
  }
  var keepaliveLimit = 65536;
  var keepaliveBytes = 0;
  bridge.invoke = function (command, args, options) {
    var body = JSON.stringify(args === undefined ? {} : args);
    var init = {
      method: "POST",
      headers: { "Quorlen-Key": bridge.key, "Content-Type": "application/json" },
      body: body,
      credentials: "same-origin",
    };
    var kept = 0;
    if (options && options.keepalive) {
      var bytes = new TextEncoder().encode(body).length;
      if (keepaliveBytes + bytes <= keepaliveLimit) {
        kept = bytes;
        keepaliveBytes += bytes;
        init.keepalive = true;
      }
    }
    function release() {
      keepaliveBytes -= kept;
      kept = 0;
    }
    return fetch(base + "__quorlen__/invoke/" + encodeURIComponent(command), init).then(function (response) {
      return response.text().then(function (text) {
        release();
        var value = null;
        if (text !== "") {
          try { value = JSON.parse(text); } catch (e) { value = text; }
        }
        if (response.status === 200) return value;
        throw value;
      });
    }).catch(function (reason) {
      release();
      throw reason;
    });
  };
  var source = null;
  var nextId = 1;
  function stream() {
    if (source === null) source = new EventSource(base + "__quorlen__/events" + keyQuery());
    return source;
  }
  bridge.listen = function (event, handler) {
    var id = nextId++;
    function deliver(message) {
      var payload = null;
      try { payload = JSON.parse(message.data); } catch (e) { payload = message.data; }
      handler({ event: event, id: id, payload: payload });
    }
    stream().addEventListener(event, deliver);
    return Promise.resolve(function () { stream().removeEventListener(event, deliver); });
  };
  bridge.convertFileSrc = function (path) {
    return window.location.origin + base + "__quorlen__/asset/" + encodeURIComponent(path) + keyQuery();
  };
  window.addEventListener("dragover", function (e) { e.preventDefault(); });
  window.addEventListener("drop", function (e) { e.preventDefault(); });
})
)JS";

}  // namespace

std::string bridge_script(std::optional<std::string_view> bridge_key,
                          std::string_view session_path) {
  json::Writer w;
  w.begin_object().member("key", bridge_key).member("os", "linux").end_object();
  std::string out = "window.__QUORLEN_BRIDGE__ = " + w.take() + ";\n";
  // The session's path is ours: "/s/" and hex digits, nothing a script would read otherwise.
  out += "(function (base) {";
  out += kHelpers;
  out += "(\"" + std::string(session_path) + "\");\n";
  return out;
}

}  // namespace quorlen::shell

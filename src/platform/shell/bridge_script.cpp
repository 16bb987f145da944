#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "platform/shell/shell.h"

namespace quorlen::shell {

namespace {

// The helpers the front end uses, all under the session's path (base): invoke (POST to
// __quorlen__/invoke/NAME with the key; refused for want of the cookie, it renews the cookie
// and calls once more, else fails with session_lost),
// listen (one shared event stream), convertFileSrc (asset addresses); events and assets
// carry the key in their query. For a refused asset the page calls renew; for a refused
// stream renew, then reopenEvents, which opens the stream again with every listener it had.
// invoke's options {keepalive: true} let a request outlive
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
  var sessionLost = {
    code: "session_lost",
    messageKey: "error.sessionLost",
    remediation: null,
    retryable: false,
    safeDetails: null,
  };
  // Sets the session's cookie again, as the launch did: other pages' cookies may have pushed
  // it out of the browser. True once the program has.
  function renew() {
    return fetch(base + "__quorlen__/renew", {
      method: "POST",
      headers: { "Quorlen-Key": bridge.key === null ? "" : bridge.key },
      credentials: "same-origin",
    }).then(function (response) { return response.status === 204; }, function () { return false; });
  }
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
    var address = base + "__quorlen__/invoke/" + encodeURIComponent(command);
    // A call refused for want of the cookie renews it and is made once more.
    return fetch(address, init).then(function (response) {
      if (response.status !== 403) return response;
      return renew().then(function (renewed) {
        if (!renewed) throw sessionLost;
        return fetch(address, init);
      });
    }).then(function (response) {
      if (response.status === 403) throw sessionLost;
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
  var listeners = [];
  function stream() {
    if (source === null) {
      source = new EventSource(base + "__quorlen__/events" + keyQuery());
      listeners.forEach(function (l) { source.addEventListener(l.event, l.deliver); });
    }
    return source;
  }
  bridge.listen = function (event, handler) {
    var id = nextId++;
    function deliver(message) {
      var payload = null;
      try { payload = JSON.parse(message.data); } catch (e) { payload = message.data; }
      handler({ event: event, id: id, payload: payload });
    }
    var listener = { event: event, deliver: deliver };
    stream().addEventListener(event, deliver);
    listeners.push(listener);
    return Promise.resolve(function () {
      listeners = listeners.filter(function (l) { return l !== listener; });
      stream().removeEventListener(event, deliver);
    });
  };
  bridge.renew = renew;
  bridge.reopenEvents = function () {
    if (source !== null) source.close();
    source = null;
    stream();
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

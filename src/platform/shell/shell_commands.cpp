/*
 * Answers shell commands by comparing the full command name against a fixed chain and returning a
 * success flag with JSON text. Arguments are checked before anything happens, so a refused call
 * emits no event and uses up no listener id. Error answers are JSON as well, each a single quoted
 * string. The one piece of state kept between calls is the listener id counter.
 */
#include "platform/shell/shell_commands.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "platform/shell/permissions.h"
#include "platform/shell/shell.h"

namespace quorlen::shell {

namespace {

ShellAnswer ok(std::string json) { return {true, std::move(json)}; }

// Both views are copied into strings so that they can be joined with +.
ShellAnswer missing_key(std::string_view name, std::string_view key) {
  std::string command(name);
  std::string k(key);
  return {false, json::quote("invalid args `" + k + "` for command `" + command + "`: command " +
                             command + " missing required key " + k)};
}

ShellAnswer not_string(std::string_view name, std::string_view key) {
  std::string command(name);
  std::string k(key);
  return {false, json::quote("invalid args `" + k + "` for command `" + command +
                             "`: invalid type: expected a string")};
}

// Atomic, so that two listens at the same moment still get different ids.
std::atomic<long long> next_listener_id{1};

}  // namespace

ShellAnswer run_shell_command(Application& app, std::string_view name, const nlohmann::json& args) {
  const WindowConfig& window = app.context().window;
  if (name == "shell:event.listen") {
    // args is const, and nlohmann's const operator[] must not be given an absent key, so
    // contains() goes first. It answers false for anything but an object, so null or array args
    // also end as a missing key.
    if (!args.contains("event")) return missing_key(name, "event");
    if (!args["event"].is_string()) return not_string(name, "event");
    // The first listen answers 1 and the next 2. The event name is checked but not recorded.
    return ok(std::to_string(next_listener_id++));
  }
  if (name == "shell:event.unlisten") {
    if (!args.contains("event")) return missing_key(name, "event");
    return ok("null");
  }
  if (name == "shell:event.emit" || name == "shell:event.emit_to") {
    // The target is checked first, so an emit_to with neither key names the target in its error.
    if (name == "shell:event.emit_to" && !args.contains("target"))
      return missing_key(name, "target");
    if (!args.contains("event")) return missing_key(name, "event");
    if (!args["event"].is_string()) return not_string(name, "event");
    // dump() keeps the payload as JSON text: a string payload stays in quotes, and an absent one
    // becomes null.
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    // One window: every target reaches the page.
    app.emit(args["event"].get<std::string>(), payload);
    return ok("null");
  }
  if (name == "shell:window.inner_size") {
    json::Writer w;
    w.begin_object().member("width", window.width).member("height", window.height).end_object();
    return ok(w.take());
  }
  if (name == "shell:window.is_maximized") return ok("false");
  if (name == "shell:window.is_focused") return ok("true");
  if (name == "shell:window.title") return ok(json::quote(window.title));
  // The browser window keeps its own size: the toggle has nothing to change.
  if (name == "shell:window.toggle_maximize") return ok("null");
  return {false, json::quote(not_found_text(name))};
}

}  // namespace quorlen::shell

#include "platform/shell/command_arguments.h"

#include <optional>

#include "common/json_text.h"
#include "common/json_writer.h"
#include "platform/shell/permissions.h"

namespace quorlen::shell {

namespace {

constexpr size_t kMaxJsonDepth = 512;

// The top-level key of args under which a text (a key or a string, at any depth) holds a
// NUL; none when no text does.
std::optional<std::string> key_holding_nul(const json::Value& args) {
  auto holds = [](const json::Value& value, auto& self) -> bool {
    if (value.is_string()) {
      return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    }
    if (value.is_array()) {
      for (const auto& item : value) {
        if (self(item, self)) return true;
      }
    }
    if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        if (key.find('\0') != std::string::npos || self(item, self)) return true;
      }
    }
    return false;
  };
  for (const auto& [key, value] : args.items()) {
    if (key.find('\0') != std::string::npos || holds(value, holds)) return key;
  }
  return std::nullopt;
}

}  // namespace

std::expected<json::Document, std::string> read_command_arguments(std::string_view command,
                                                                  std::string_view args_json) {
  const std::string name(command);
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(
        json::quote("invalid args for command `" + name + "`: " + std::string(reason)));
  };
  auto invalid_key = [&](std::string_view key, std::string_view reason) {
    return std::unexpected(json::quote("invalid args `" + std::string(key) + "` for command `" +
                                       name + "`: " + std::string(reason)));
  };
  if (json_deeper_than(args_json, kMaxJsonDepth)) {
    return invalid("the arguments are nested more than 512 levels deep");
  }
  auto parsed = json::Document::parse(args_json);
  if (!parsed || !parsed->root().is_object()) return invalid("the arguments are not a JSON object");
  if (const auto* repeated = parsed->repeated_keys(parsed->root()); repeated != nullptr) {
    return invalid_key(repeated->front(), json::duplicate_field(repeated->front()));
  }
  // The shell's commands read their texts as they stand.
  if (Permissions::is_shell_command(command)) {
    if (std::optional<std::string> key = key_holding_nul(parsed->root())) {
      return invalid_key(*key, "a text holds a NUL character");
    }
  }
  return std::move(*parsed);
}

}  // namespace quorlen::shell

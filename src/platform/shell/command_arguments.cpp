#include "platform/shell/command_arguments.h"

#include <optional>
#include <string>

#include "common/json_text.h"
#include "common/json_writer.h"
#include "platform/shell/permissions.h"

namespace quorlen::shell {

namespace {

constexpr size_t kMaxJsonDepth = 512;

// The top-level key of the arguments under which a text (a key or a string, at any depth)
// holds a NUL, read from the text as sent: a member that the parse drops (the second of a
// repeated key) is read too. None when no text does.
class NulFinder {
 public:
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool string(string_t& text) { return check(text); }
  bool key(string_t& name) {
    if (depth_ == 1) member_ = name;
    return check(name);
  }
  bool start_object(std::size_t) {
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  const std::optional<std::string>& found() const { return found_; }

 private:
  // Stops the walk at the first NUL.
  bool check(const string_t& text) {
    if (text.find('\0') == string_t::npos) return true;
    found_ = member_;
    return false;
  }

  std::size_t depth_ = 0;
  std::string member_;
  std::optional<std::string> found_;
};

std::optional<std::string> key_holding_nul(std::string_view args_json) {
  NulFinder finder;
  try {
    json::Value::sax_parse(args_json.begin(), args_json.end(), &finder,
                           json::Value::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;  // the parse already read this text
  }
  return finder.found();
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
    if (std::optional<std::string> key = key_holding_nul(args_json)) {
      return invalid_key(*key, "a text holds a NUL character");
    }
  }
  return std::move(*parsed);
}

}  // namespace quorlen::shell

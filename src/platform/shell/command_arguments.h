#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json_reader.h"

namespace quorlen::shell {

// Reads the arguments the page sent with command: a JSON object nested at most 512 levels
// deep (deeper is refused before anything walks it), no key of it given twice (whether the
// command reads it or not), and for the shell's own commands no text in it (a key, a string,
// in a member the command ignores too) holding a NUL. The parsed arguments, or the
// invalid-arguments text, as a JSON string, that answers the command.
std::expected<json::Document, std::string> read_command_arguments(std::string_view command,
                                                                  std::string_view args_json);

}  // namespace quorlen::shell

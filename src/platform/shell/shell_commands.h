#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace quorlen::shell {

class Application;

struct ShellAnswer {
  bool ok = false;
  std::string json;
};

// Runs one granted shell command ("shell:event.emit", "shell:window.inner_size", ...).
// The caller has checked the permission.
ShellAnswer run_shell_command(Application& app, std::string_view name, const nlohmann::json& args);

}  // namespace quorlen::shell

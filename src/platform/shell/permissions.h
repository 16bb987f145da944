#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorlen::shell {

// Shell commands are named "shell:<service>.<command>". The page may call only those
// granted; every other shell command, and every dialog and opener command, is refused.
class Permissions {
 public:
  explicit Permissions(std::vector<std::string> granted);

  static bool is_shell_command(std::string_view name);
  bool allows(std::string_view shell_command) const;

 private:
  std::vector<std::string> granted_;
};

// "Command <name> not allowed by ACL"
std::string not_allowed_text(std::string_view name);
// "Command <name> not found"
std::string not_found_text(std::string_view name);

}  // namespace quorlen::shell

/*
 * Checks shell command names against a granted list and words the texts that refuse a command,
 * each quoting the name as given.
 */
#include "platform/shell/permissions.h"

#include <algorithm>

namespace quorlen::shell {

Permissions::Permissions(std::vector<std::string> granted) : granted_(std::move(granted)) {}

bool Permissions::is_shell_command(std::string_view name) { return name.starts_with("shell:"); }

// Only an exact match counts: there are no wildcards, and an empty list allows nothing.
bool Permissions::allows(std::string_view shell_command) const {
  return std::find(granted_.begin(), granted_.end(), shell_command) != granted_.end();
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace quorlen::shell

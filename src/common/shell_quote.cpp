/*
 * Puts text in single quotes for a POSIX shell: o'b becomes 'o'\''b', and empty text becomes ''.
 */
#include "common/shell_quote.h"

namespace quorlen {

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace quorlen

#pragma once

#include <string>
#include <string_view>

namespace quorlen {

// text as one word of a POSIX shell command line: in single quotes, each quote
// inside written '\''. Any bytes, a line break included, come back unchanged.
std::string shell_quoted(std::string_view text);

}  // namespace quorlen

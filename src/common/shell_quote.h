#pragma once

#include <string>
#include <string_view>

namespace quorlen {

// text as one word of a POSIX shell command line: in single quotes, each
// quote in it as '\''. Every path a printed command names goes through it.
std::string shell_quote(std::string_view text);

}  // namespace quorlen

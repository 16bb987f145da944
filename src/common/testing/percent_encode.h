#pragma once

#include <string>
#include <string_view>

namespace quorlen::testing {

// text with every byte but ASCII letters, digits, "-", "_", "." and "~" as
// %XX (upper-case hex): one path segment or query value of a request.
std::string percent_encode(std::string_view text);

}  // namespace quorlen::testing

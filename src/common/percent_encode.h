#pragma once

#include <string>
#include <string_view>

namespace quorlen {

// text with every byte but ASCII letters, digits, "-", "_", "." and "~" and the
// bytes of also_plain as %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view also_plain = {});

}  // namespace quorlen

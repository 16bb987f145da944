#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string base64_encode(std::string_view bytes);

// The bytes of text in canonical standard Base64 only: length a multiple of
// four, padding exactly where the length needs it, unused bits of the last
// symbol zero, nothing else (no white space). None for anything else.
std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace quorlen

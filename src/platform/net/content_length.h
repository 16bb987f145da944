#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorlen::platform {

// What the Content-Length headers of one answer declare. A value may be a
// list ("10, 10"); a conflict is any two items that differ, an empty item or
// one that is no decimal length: libcurl takes the first number of the first
// header, so such a body cannot be told apart from what follows it.
struct DeclaredLength {
  bool conflict = false;
  std::optional<std::uint64_t> length;  // none without the header (or with a conflict)
};

DeclaredLength declared_length(std::span<const std::string_view> values);

}  // namespace quorlen::platform

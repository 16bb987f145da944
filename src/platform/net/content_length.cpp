/*
 * Reduces all Content-Length values to one length, stopping with a conflict at the first bad item.
 */
#include "platform/net/content_length.h"

#include <charconv>

#include "common/ascii_text.h"

namespace quorlen::platform {

DeclaredLength declared_length(std::span<const std::string_view> values) {
  DeclaredLength declared;
  auto conflict = [] { return DeclaredLength{true, std::nullopt}; };
  for (std::string_view value : values) {
    while (true) {
      const std::size_t comma = value.find(',');
      const std::string_view item = trim_http_space(value.substr(0, comma));
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), length);
      // The end check refuses "10x", where from_chars stops after 10; a number too large for 64
      // bits sets error. "10," leaves an empty last item, which is a conflict too.
      if (item.empty() || error != std::errc() || end != item.data() + item.size() ||
          (declared.length && *declared.length != length)) {
        return conflict();
      }
      declared.length = length;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return declared;
}

}  // namespace quorlen::platform

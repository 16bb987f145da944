#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::provider {

// An absolute URL of a special scheme (http, https, ws, wss, ftp) parsed the way
// the WHATWG URL Standard parses it. Only what the endpoint checks need is kept.
struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string username;  // percent-encoded as parsed
  std::string password;
  std::string host;                     // ASCII serialised host (domain, IPv4 or [IPv6])
  std::optional<std::uint16_t> port;    // absent when empty or the scheme's default
  std::string path;                     // serialised, always begins with "/"
  std::optional<std::string> query;     // without "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;  // without "#"

  // scheme://[user[:password]@]host[:port]path[?query][#fragment]
  std::string serialize() const;
};

// Parses text as an absolute URL; nullopt when the standard parser would fail.
// URLs of non-special schemes are refused as well (none is ever accepted here).
std::optional<Url> parse_url(std::string_view text);

// Resolves a relative reference (no scheme or authority) against base by the rules
// of RFC 3986 section 5.2; the base's query and fragment are not carried over.
Url resolve_reference(const Url& base, std::string_view reference);

}  // namespace quorlen::provider

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/provider/url.h"

namespace quorlen::provider {

// Where a request goes and as whom: the parts of an address as libcurl
// names them.
struct RequestAuthority {
  std::string scheme;
  std::optional<std::string> user;  // present, maybe empty, after any "@"
  std::optional<std::string> password;
  std::string host;
  std::string port;  // the scheme's default when none is written
};

// Whether a and b are one authority: every part alike, the host in any
// letter case or, an IPv6 address, in any of its forms.
bool same_authority(const RequestAuthority& a, const RequestAuthority& b);

// The address of a request as parse_url reads text, when libcurl's own
// parser reads one authority (same_authority) from text and from the parsed
// form's serialize(), and it is the parsed form's own; none when either
// parser fails or the two read it apart (a "\" before an "@", an "@" with
// nothing before it, a blank in the authority, an empty password after a
// ":"), and none for port 0. Only serialize() of the result is handed to
// libcurl, never text itself.
std::optional<Url> read_request_url(std::string_view text);

// reference (a redirect's Location, absolute or not) resolved against base by
// libcurl, then read as read_request_url reads it.
std::optional<Url> resolve_request_url(std::string_view base, std::string_view reference);

}  // namespace quorlen::provider

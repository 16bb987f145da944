#pragma once

#include <optional>
#include <string_view>

#include "infrastructure/provider/url.h"

namespace quorlen::provider {

// The address of a request as parse_url reads text, when libcurl's own parser
// reads the same scheme, user, password, host and port both from text and
// from the parsed form's serialize(); none when either parser fails or the
// two read it apart (a "\" before an "@", an "@" with nothing before it, a
// blank in the authority). Only serialize() of the result is handed to
// libcurl, never text itself.
std::optional<Url> read_request_url(std::string_view text);

// reference (a redirect's Location, absolute or not) resolved against base by
// libcurl, then read as read_request_url reads it.
std::optional<Url> resolve_request_url(std::string_view base, std::string_view reference);

}  // namespace quorlen::provider

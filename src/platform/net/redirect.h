#pragma once

#include <curl/curl.h>

#include <optional>
#include <string_view>

#include "common/app_error.h"

namespace quorlen::platform {

// 301, 302, 303, 307 and 308: an answer that points elsewhere.
bool is_redirect_status(long status);

// A redirect the program does not follow (another host, plain http, past
// the limit, a user name or password in its address): most often the
// network itself answering, as the sign-in page of a hotel or office network
// does. Retryable.
AppError network_redirected_error();

// 407 (a proxy) and 511 (the network): a sign-in is asked before anything
// goes through. Retryable once signed in.
bool is_sign_in_status(long status);
AppError network_sign_in_error();

// 304 and 421: an answer to some other request or connection than the one
// sent (nothing is ever asked conditionally); 101, a switch to another
// protocol nobody asked for, even as an interim head. Retryable.
bool is_unusable_status(long status);
AppError network_answer_unusable_error();

// The status of an HTTP status line ("HTTP/1.1 101 Switching Protocols"), as
// a header callback sees it; 0 when the line names none.
long status_line_code(std::string_view line);

// The address a Location header line carries, as a header callback sees the
// line ("Location: /next\r\n"): the value between blanks, or none when the
// line holds a bare line break (a carriage return or line feed other than
// its closing CRLF), where one reader ends the header and another does not.
std::optional<std::string_view> location_value(std::string_view line);

// The error of a status that says the network, not the server, answered, or
// that the answer was meant for another request; none for any other status.
std::optional<AppError> network_status_error(long status);

// The status a proxy refused the transfer's tunnel with (its answer to
// CONNECT, anything but 2xx), or 0 when no tunnel was asked or it was opened.
// Such a transfer has no answer of the server's own.
long refused_tunnel_status(CURL* handle);

}  // namespace quorlen::platform

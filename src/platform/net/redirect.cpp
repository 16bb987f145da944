/*
 * Sorts HTTP statuses and single header lines into the cases where the network, not the server,
 * may have answered, and builds a retryable error for each. network_status_error covers sign-in
 * and unusable statuses only; a redirect gives none there, so callers test it with
 * is_redirect_status. A refused tunnel is read from the curl handle instead, after the transfer.
 */
#include "platform/net/redirect.h"

#include <charconv>

#include "common/ascii_text.h"

namespace quorlen::platform {

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

AppError network_redirected_error() {
  return make_error("network_redirected", "error.networkRedirected", true);
}

bool is_sign_in_status(long status) { return status == 407 || status == 511; }

AppError network_sign_in_error() {
  return make_error("network_sign_in_required", "error.networkSignIn", true);
}

bool is_unusable_status(long status) { return status == 101 || status == 304 || status == 421; }

AppError network_answer_unusable_error() {
  return make_error("network_answer_unusable", "error.networkAnswerUnusable", true);
}

std::optional<std::string_view> location_value(std::string_view line) {
  if (!is_header_named(line, "location") || !line.ends_with("\r\n")) return std::nullopt;
  line.remove_suffix(2);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  // 9 is the length of "location:", so "Location: /next" leaves " /next" to trim.
  return trim_http_space(line.substr(9));
}

long status_line_code(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view digits = line.substr(space + 1, 3);
  long code = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // All the characters taken must be digits: "HTTP/1.1 101 X" gives 101, while "1x1" stops at the
  // x and gives 0.
  return error == std::errc() && end == digits.data() + digits.size() ? code : 0;
}

std::optional<AppError> network_status_error(long status) {
  if (is_sign_in_status(status)) return network_sign_in_error();
  if (is_unusable_status(status)) return network_answer_unusable_error();
  return std::nullopt;
}

long refused_tunnel_status(CURL* handle) {
  long status = 0;
  // curl reports 0 when no proxy answered a CONNECT, and that passes through the next line
  // unchanged.
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &status) != CURLE_OK) return 0;
  return status >= 200 && status <= 299 ? 0 : status;
}

}  // namespace quorlen::platform

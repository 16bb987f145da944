/*
 * Accepts an http or https address only when this program's parser and libcurl agree on where it
 * leads. The text is parsed, then libcurl reads both the original text and the serialized form,
 * and the scheme, user, password, host and port of all readings must match. Relative references
 * are first resolved by libcurl and then pass the same check.
 */
#include "infrastructure/provider/request_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "common/ascii_text.h"

namespace quorlen::provider {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// libcurl allocates the text, so it is copied and then released with curl_free. A missing part and
// a failed read both come back as nullopt.
std::optional<std::string> part_of(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<RequestAuthority> authority_of(CURLU* url) {
  auto scheme = part_of(url, CURLUPART_SCHEME);
  auto host = part_of(url, CURLUPART_HOST);
  auto port = part_of(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return RequestAuthority{*scheme, part_of(url, CURLUPART_USER), part_of(url, CURLUPART_PASSWORD),
                          *host, *port};
}

// How libcurl reads text as an absolute address.
std::optional<RequestAuthority> curl_reading(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return authority_of(url.get());
}

// Hosts are names in any letter case, or IPv6 addresses in any of their forms.
bool same_host(std::string_view a, std::string_view b) {
  if (equals_ignoring_ascii_case(a, b)) return true;
  if (a.size() < 2 || b.size() < 2 || a.front() != '[' || b.front() != '[') return false;
  std::array<unsigned char, 16> first{}, second{};
  // inet_pton takes no brackets, so they are cut off. Comparing the 16 bytes makes "[::1]" equal
  // to "[0:0:0:0:0:0:0:1]".
  const std::string inner_a(a.substr(1, a.size() - 2)), inner_b(b.substr(1, b.size() - 2));
  return inet_pton(AF_INET6, inner_a.c_str(), first.data()) == 1 &&
         inet_pton(AF_INET6, inner_b.c_str(), second.data()) == 1 && first == second;
}

// The parsed form as its parts, the way libcurl names them.
RequestAuthority ours(const Url& url) {
  RequestAuthority out;
  out.scheme = url.scheme;
  // With only a password present, the user is an empty string and not absent; same_authority
  // treats those two as different.
  if (!url.username.empty() || !url.password.empty()) out.user = url.username;
  if (!url.password.empty()) out.password = url.password;
  out.host = url.host;
  // Without a port the scheme's default is used. "80" can stand for everything but https because
  // read_request_url lets only http and https through.
  out.port = url.port ? std::to_string(*url.port) : url.scheme == "https" ? "443" : "80";
  return out;
}

}  // namespace

bool same_authority(const RequestAuthority& a, const RequestAuthority& b) {
  return a.scheme == b.scheme && a.user == b.user && a.password == b.password &&
         same_host(a.host, b.host) && a.port == b.port;
}

std::optional<Url> read_request_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http")) return std::nullopt;
  // Port 0 names no service: a connection to it is never tried.
  if (url->port == 0) return std::nullopt;
  auto as_written = curl_reading(std::string(text));
  auto as_sent = curl_reading(url->serialize());
  // as_sent is the link between the two comparisons: it must match the text as typed and also the
  // parser's own parts.
  if (!as_written || !as_sent || !same_authority(*as_written, *as_sent) ||
      !same_authority(*as_sent, ours(*url))) {
    return std::nullopt;
  }
  return url;
}

std::optional<Url> resolve_request_url(std::string_view base, std::string_view reference) {
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto resolved = part_of(url.get(), CURLUPART_URL);
  if (!resolved) return std::nullopt;
  return read_request_url(*resolved);
}

}  // namespace quorlen::provider

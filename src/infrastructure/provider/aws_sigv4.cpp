/*
 * Signs a JSON request with AWS Signature Version 4 and returns it ready to send. sign_aws_request
 * writes the request in canonical form, hashes that into the string to sign, and keys the final
 * HMAC with the result of aws_signing_key. The server rebuilds the same text from what it
 * receives, so each signed header must be sent with exactly the value signed here.
 */
#include "infrastructure/provider/aws_sigv4.h"

#include <time.h>

#include <array>

#include "common/hashing.h"
#include "common/percent_encode.h"
#include "infrastructure/provider/url.h"

namespace quorlen::provider {
namespace {

constexpr std::string_view kService = "polly";
constexpr std::string_view kContentType = "application/json";

// Keeps the raw 32 bytes, not hex, because each derived key feeds the next HMAC in binary; the
// explicit size preserves zero bytes.
std::string mac_text(const Sha256Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string format_utc(const std::tm& tm, const char* format) {
  std::array<char, 32> buffer{};
  size_t n = std::strftime(buffer.data(), buffer.size(), format, &tm);
  return std::string(buffer.data(), n);
}

}  // namespace

std::string aws_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service) {
  // The order date, region, service, fixed suffix is part of the scheme and must match the scope
  // string, so a key holds for one day, region and service.
  std::string key = mac_text(hmac_sha256("AWS4" + std::string(secret), date));
  key = mac_text(hmac_sha256(key, region));
  key = mac_text(hmac_sha256(key, service));
  return mac_text(hmac_sha256(key, "aws4_request"));
}

Result<HttpRequest> sign_aws_request(std::string_view method, std::string_view url,
                                     std::string_view body, const SecretMaterial& material,
                                     std::string_view region, std::time_t now) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return fail(validation_error("endpoint"));
  std::string host = parsed->host;
  // The port is signed only if the URL names one. No Host header is set below, so the HTTP client
  // must send this same value.
  if (parsed->port) host += ":" + std::to_string(*parsed->port);

  std::tm tm{};
  if (gmtime_r(&now, &tm) == nullptr) return fail(validation_error("time"));
  // Both strings come from one time value, so the day in the scope matches the timestamp even at
  // midnight.
  const std::string amz_date = format_utc(tm, "%Y%m%dT%H%M%SZ");
  const std::string date = format_utc(tm, "%Y%m%d");

  const bool with_token = material.session_token && !material.session_token->empty();
  // Names must be lower case and in alphabetical order, in the same sequence as signed_headers;
  // the token's name sorts last, so appending it keeps the order.
  std::string canonical_headers = "content-type:" + std::string(kContentType) + "\n" +
                                  "host:" + host + "\n" + "x-amz-date:" + amz_date + "\n";
  std::string signed_headers = "content-type;host;x-amz-date";
  if (with_token) {
    canonical_headers += "x-amz-security-token:" + *material.session_token + "\n";
    signed_headers += ";x-amz-security-token";
  }

  // Path and query go in as the URL has them, so the caller must already have encoded and sorted
  // them. The headers end in a newline of their own, and the one added here makes the required
  // blank line.
  const std::string canonical_request = std::string(method) + "\n" + parsed->path + "\n" +
                                        parsed->query.value_or("") + "\n" + canonical_headers +
                                        "\n" + signed_headers + "\n" + sha256_hex(body);
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(kService) + "/aws4_request";
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);

  if (!material.secret) return fail(validation_error("secret"));
  const std::string key = aws_signing_key(*material.secret, date, region, kService);
  const std::string signature = to_hex(hmac_sha256(key, string_to_sign));
  const std::string authorization = "AWS4-HMAC-SHA256 Credential=" + material.credential + "/" +
                                    scope + ", SignedHeaders=" + signed_headers +
                                    ", Signature=" + signature;

  HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.header("Content-Type", std::string(kContentType));
  request.header("x-amz-date", amz_date);
  request.header("Authorization", authorization, true);
  if (with_token) request.header("x-amz-security-token", *material.session_token, true);
  // An empty body is left off the request, but its hash is still part of the signature.
  if (!body.empty()) request.body = std::string(body);
  return request;
}

std::string aws_uri_encode(std::string_view text) { return percent_encode(text); }

}  // namespace quorlen::provider

#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "infrastructure/provider/provider_http.h"
#include "infrastructure/provider/secret_material.h"

namespace quorlen::provider {

// Signs a Polly request with AWS Signature Version 4 (service "polly") and
// answers it ready to send: Content-Type, x-amz-date, Authorization and, with
// a non-empty session token, x-amz-security-token, in this order. The URL's
// path and query enter the signature exactly as written, so a query must
// already be in its canonical encoding (aws_uri_encode). now is the one
// clock reading for both date forms. Fails with field "endpoint" for a URL
// without a host and "secret" without a secret key; nothing is sent.
Result<HttpRequest> sign_aws_request(std::string_view method, std::string_view url,
                                     std::string_view body, const SecretMaterial& material,
                                     std::string_view region, std::time_t now);

// The signing key of one day, region and service: the HMAC chain from
// "AWS4" + secret over date (YYYYMMDD), region, service and "aws4_request".
std::string aws_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service);

// A-Z a-z 0-9 "-" "_" "." "~" kept, every other byte %XX in upper case.
std::string aws_uri_encode(std::string_view text);

}  // namespace quorlen::provider

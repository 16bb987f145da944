#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/update/update_status.h"
#include "platform/net/network_seam.h"

namespace quorlen::update {

// Why a network check failed; each kind is recorded as its code.
enum class UpdateErrorKind {
  kNetworkUnavailable,  // no answer: connection, TLS, the time budget, a failed body read
  kServiceUnavailable,  // no client, or a final status outside 200..299
  kResponseInvalid,     // bad endpoint or final URL, Content-Length values that differ, a
                        // body too long or not a valid answer
  kNetworkRedirected,   // a redirect not followed: elsewhere, plain http, credentials, port 0,
                        // a Location with a bare line break, past the limit
  kNetworkSignIn,       // 407 or 511: a proxy or the network asks for a sign-in
  kAnswerUnusable,      // 304 or 421: an answer to another request or connection; an
                        // interim 101 nobody asked for
};

// "UPDATE_NETWORK_UNAVAILABLE", "UPDATE_SERVICE_UNAVAILABLE", "UPDATE_RESPONSE_INVALID",
// "UPDATE_NETWORK_REDIRECTED", "UPDATE_NETWORK_SIGN_IN", "UPDATE_ANSWER_UNUSABLE".
std::string_view update_error_code(UpdateErrorKind kind);

inline constexpr std::size_t kMaxUpdateBody = 262144;
inline constexpr std::chrono::milliseconds kUpdateBudget{15000};
// A cached status younger than this answers an automatic check.
inline constexpr std::int64_t kUpdateCacheSeconds = 86400;

// The URL's normalised text when it is https on host (ASCII letters compared
// without regard to case) without a user name or password; port, path, query
// and fragment are not checked.
std::optional<std::string> validate_download_url(std::string_view text, std::string_view host);

// Whether to follow a redirect to target after requested (every URL asked
// for so far, the first included): only while at most two were asked for,
// and only to https on host with no user name or password, read alike by our
// parser and libcurl's and not to port 0 (read_request_url).
bool update_redirect_policy(std::string_view target, const std::vector<std::string>& requested,
                            std::string_view host);

// The longest latestVersion taken.
inline constexpr std::size_t kMaxLatestVersion = 64;

// The status an answer stands for, or why it is refused (always the invalid
// kind): latestVersion, when given, is a version as the check compares it
// (ASCII letters, digits, ".", "-" and "+" only, a digit first), at most
// kMaxLatestVersion bytes.
// checked_at is the lastCheckedAt text to record.
std::expected<UpdateStatus, UpdateErrorKind> interpret_update_response(
    const UpdateApiResponse& response, std::string_view host, std::string_view checked_at);

// The error status of a failed check made at checked_at.
UpdateStatus update_error_status(UpdateErrorKind kind, std::string_view checked_at);

// What a check runs against. Only tests set a seam.
struct UpdateCheckContext {
  std::filesystem::path data_root;
  std::string endpoint;                 // https URL without a query
  std::string host;                     // the update host
  std::function<std::int64_t()> clock;  // Unix ms
  std::optional<platform::NetworkSeam> seam;
  std::chrono::milliseconds budget = kUpdateBudget;
};

// One check, the caller holding the one-permit gate. An automatic check
// (manual false) answers a cached status younger than a day (or dated in the
// future) unchanged; otherwise the service is asked, and its outcome, an
// error status included, is cached and answered. Never fails.
UpdateStatus run_update_check(const UpdateCheckContext& context, bool manual);

// The context of the program's own update service.
UpdateCheckContext default_update_context(const std::filesystem::path& data_root,
                                          std::function<std::int64_t()> clock,
                                          std::optional<platform::NetworkSeam> seam);

}  // namespace quorlen::update

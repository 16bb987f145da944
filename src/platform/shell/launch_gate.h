#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::shell {

// The one-time launch tokens of the printed addresses and the session cookie they buy.
class LaunchGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTokenLifetime{60};

  // token: 32 lower-case hex characters; cookie_value: the secret the cookie carries.
  LaunchGate(std::string token, std::string cookie_value, Clock::time_point issued_at);

  // Adds the token of a new launch, valid once for its own lifetime from issued_at. Spent
  // and expired tokens are forgotten.
  void issue(std::string token, Clock::time_point issued_at);
  // True once per token: for a token issued, within its lifetime. Any later call with it is
  // false. Runs what when_redeemed gave for that token.
  bool redeem(std::string_view token, Clock::time_point now);
  // Runs done once token is redeemed (at once when it already was); done is dropped
  // unrun when the token is unknown or expires unredeemed.
  void when_redeemed(std::string_view token, std::function<void()> done);
  // True for the first call after each successful redeem: the one load of the bridge
  // script that may carry the key (the cookie alone must never yield it).
  bool claim_bridge_key();

  const std::string& cookie_value() const { return cookie_value_; }

 private:
  struct Launch {
    std::string token;
    Clock::time_point issued_at;
    bool spent = false;
    std::vector<std::function<void()>> redeemed = {};
  };

  std::mutex mutex_;
  std::vector<Launch> launches_;
  std::string cookie_value_;
  bool key_pending_ = false;
};

// Constant-time comparison of two texts of equal length (false when lengths differ).
bool secrets_equal(std::string_view a, std::string_view b);

// 2*bytes lower-case hex characters from the random source; empty on failure.
std::string random_hex(size_t bytes);

// Every value of cookie name in a Cookie header ("a=1; b=2"), in the header's order.
std::vector<std::string_view> cookie_values_of(std::string_view header, std::string_view name);

// Whether any value of cookie name in a Cookie header is value (another page can set one of
// the name beside it).
bool carries_cookie(std::string_view header, std::string_view name, std::string_view value);

// The session's cookie: HttpOnly, SameSite=Strict, host-only (no Domain) and only for the
// session's path, so no page of another port or path is sent it or can replace it.
std::string session_cookie(std::string_view name, std::string_view value,
                           std::string_view session_path);

// A request's path from the session's own "/" ("/s/<hex>/a" is "/a"); none outside
// session_path ("/s/<hex>/").
std::optional<std::string_view> path_in_session(std::string_view path,
                                                std::string_view session_path);

}  // namespace quorlen::shell

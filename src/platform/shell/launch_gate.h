#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace quorlen::shell {

// The one-time launch token of the printed address and the session cookie it buys.
class LaunchGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTokenLifetime{60};

  // token: 32 lower-case hex characters; cookie_value: the secret the cookie carries.
  LaunchGate(std::string token, std::string cookie_value, Clock::time_point issued_at);

  // True once: for the right token, within its lifetime. Any later call is false.
  bool redeem(std::string_view token, Clock::time_point now);
  // True for the first call after each successful redeem: the one load of the bridge
  // script that may carry the key (the cookie alone must never yield it).
  bool claim_bridge_key();

  const std::string& cookie_value() const { return cookie_value_; }

 private:
  std::mutex mutex_;
  std::string token_;
  std::string cookie_value_;
  Clock::time_point issued_at_;
  bool spent_ = false;
  bool key_pending_ = false;
};

// Constant-time comparison of two texts of equal length (false when lengths differ).
bool secrets_equal(std::string_view a, std::string_view b);

// 2*bytes lower-case hex characters from the random source; empty on failure.
std::string random_hex(size_t bytes);

// Finds the value of cookie name in a Cookie header ("a=1; b=2").
std::string_view cookie_value_of(std::string_view header, std::string_view name);

}  // namespace quorlen::shell

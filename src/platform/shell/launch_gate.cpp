#include "platform/shell/launch_gate.h"

#include <utility>
#include <vector>

#include "common/hashing.h"
#include "common/uuid.h"

namespace quorlen::shell {

LaunchGate::LaunchGate(std::string token, std::string cookie_value, Clock::time_point issued_at)
    : token_(std::move(token)), cookie_value_(std::move(cookie_value)), issued_at_(issued_at) {}

bool LaunchGate::redeem(std::string_view token, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (spent_ || token_.empty()) return false;
  if (now < issued_at_ || now - issued_at_ > kTokenLifetime) return false;
  if (!secrets_equal(token, token_)) return false;
  spent_ = true;
  key_pending_ = true;
  return true;
}

bool LaunchGate::claim_bridge_key() {
  std::lock_guard lock(mutex_);
  return std::exchange(key_pending_, false);
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string random_hex(size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (!fill_random(buffer.data(), buffer.size())) return {};
  return to_hex(buffer);
}

std::string_view cookie_value_of(std::string_view header, std::string_view name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    start = end + 1;
  }
  return {};
}

}  // namespace quorlen::shell

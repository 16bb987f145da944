/*
 * Trades one-time launch tokens for a session and holds the secret, cookie and path helpers around
 * that. A launch comes in through the constructor or issue, a hook is tied to it by when_redeemed,
 * and redeem spends it, which lets claim_bridge_key say yes once. One mutex guards the launches
 * and the pending key, while hooks run outside it. A hook must be tied after its token is issued,
 * or it is dropped.
 */
#include "platform/shell/launch_gate.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/hashing.h"
#include "common/uuid.h"

namespace quorlen::shell {

LaunchGate::LaunchGate(std::string token, std::string cookie_value, Clock::time_point issued_at)
    : cookie_value_(std::move(cookie_value)) {
  // An empty token, as random_hex gives on failure, adds no launch; redeem would match it with an
  // empty one.
  if (!token.empty()) launches_.push_back({std::move(token), issued_at});
}

void LaunchGate::issue(std::string token, Clock::time_point issued_at) {
  std::lock_guard lock(mutex_);
  std::erase_if(launches_, [&](const Launch& l) {
    return l.spent || issued_at < l.issued_at || issued_at - l.issued_at > kTokenLifetime;
  });
  launches_.push_back({std::move(token), issued_at});
}

bool LaunchGate::redeem(std::string_view token, Clock::time_point now) {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(launches_.begin(), launches_.end(), [&](const Launch& l) {
      return !l.spent && now >= l.issued_at && now - l.issued_at <= kTokenLifetime &&
             secrets_equal(token, l.token);
    });
    if (it == launches_.end()) return false;
    // The spent launch stays listed until the next issue, so when_redeemed can still tell it from
    // an unknown one.
    it->spent = true;
    // A flag, not a count: two redeems before a claim yield one key.
    key_pending_ = true;
    done = std::move(it->redeemed);
  }
  // Run without the lock, so a hook may call the gate again without a deadlock.
  for (auto& run : done) run();
  return true;
}

void LaunchGate::when_redeemed(std::string_view token, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(launches_.begin(), launches_.end(),
                           [&](const Launch& l) { return l.token == token; });
    if (it == launches_.end()) return;
    if (!it->spent) {
      it->redeemed.push_back(std::move(done));
      return;
    }
  }
  done();
}

bool LaunchGate::claim_bridge_key() {
  std::lock_guard lock(mutex_);
  return std::exchange(key_pending_, false);
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length, so the time taken does not tell where the
  // first one lies.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string random_hex(size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (!fill_random(buffer.data(), buffer.size())) return {};
  return to_hex(buffer);
}

std::vector<std::string_view> cookie_values_of(std::string_view header, std::string_view name) {
  std::vector<std::string_view> values;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      values.push_back(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return values;
}

bool carries_cookie(std::string_view header, std::string_view name, std::string_view value) {
  // The comparison stands left of the ||, as a match already found would otherwise skip it.
  bool found = false;
  // Every value is compared, in constant time, whichever matches.
  for (std::string_view v : cookie_values_of(header, name))
    found = secrets_equal(v, value) || found;
  return found;
}

std::string session_cookie(std::string_view name, std::string_view value,
                           std::string_view session_path) {
  return std::string(name) + "=" + std::string(value) +
         "; HttpOnly; SameSite=Strict; Path=" + std::string(session_path);
}

std::optional<std::string_view> path_in_session(std::string_view path,
                                                std::string_view session_path) {
  if (session_path.empty() || !path.starts_with(session_path)) return std::nullopt;
  // Keeps the closing slash of session_path, which must end in one: "/s/ab/" has 6 characters, so
  // "/s/ab/x" is cut at 5 and gives "/x".
  return path.substr(session_path.size() - 1);
}

}  // namespace quorlen::shell

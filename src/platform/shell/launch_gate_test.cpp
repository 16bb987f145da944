/*
 * Tests the launch gate, the random hex and the cookie header parser. The gate takes its times as
 * arguments, so the tests count on from one t0 and need no sleep to reach a token's end. Redeems,
 * key claims and hooks are checked in the order a launch goes through them, over a first and a
 * second launch.
 */
#include "platform/shell/launch_gate.h"

#include <gtest/gtest.h>

namespace quorlen::shell {
namespace {

using namespace std::chrono_literals;
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(LaunchGate, TokenIsValidOnce) {
  auto t0 = LaunchGate::Clock::now();
  LaunchGate gate(kToken, "cookie", t0);
  // Differs from the token in its last character only; the failed try leaves the real token
  // unspent.
  EXPECT_FALSE(gate.redeem("0123456789abcdef0123456789abcdee", t0 + 1s));
  EXPECT_TRUE(gate.redeem(kToken, t0 + 1s));
  EXPECT_FALSE(gate.redeem(kToken, t0 + 2s));
}

TEST(LaunchGate, TheKeyGoesOnlyToTheFirstLoadAfterTheExchange) {
  auto t0 = LaunchGate::Clock::now();
  LaunchGate gate(kToken, "cookie", t0);
  EXPECT_FALSE(gate.claim_bridge_key());
  EXPECT_FALSE(gate.redeem("0123456789abcdef0123456789abcdee", t0 + 1s));
  EXPECT_FALSE(gate.claim_bridge_key());
  ASSERT_TRUE(gate.redeem(kToken, t0 + 1s));
  EXPECT_TRUE(gate.claim_bridge_key());
  EXPECT_FALSE(gate.claim_bridge_key());
}

TEST(LaunchGate, TokenExpiresAfterSixtySeconds) {
  auto t0 = LaunchGate::Clock::now();
  LaunchGate late(kToken, "cookie", t0);
  EXPECT_FALSE(late.redeem(kToken, t0 + 61s));
  LaunchGate in_time(kToken, "cookie", t0);
  // The limit itself still counts: 60 s passes where 61 s fails.
  EXPECT_TRUE(in_time.redeem(kToken, t0 + 60s));
}

TEST(LaunchGate, RandomHexHasTheAskedLength) {
  std::string a = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 16 random bytes are equal with a chance of 1 in 2^128.
  EXPECT_NE(a, random_hex(16));
}

TEST(LaunchGate, ANewLaunchHasItsOwnTokenAndRunsItsRedeemHook) {
  auto t0 = LaunchGate::Clock::now();
  LaunchGate gate(kToken, "cookie", t0);
  ASSERT_TRUE(gate.redeem(kToken, t0 + 1s));
  EXPECT_TRUE(gate.claim_bridge_key());
  const std::string second = "fedcba9876543210fedcba9876543210";
  // Issuing also forgets the first token, spent by now, so the redeem below finds it unknown.
  gate.issue(second, t0 + 100s);
  int removed = 0;
  gate.when_redeemed(second, [&] { ++removed; });
  EXPECT_FALSE(gate.redeem(kToken, t0 + 101s));
  // A refused redeem runs no hook, not even that of the launch still waiting.
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(gate.redeem(second, t0 + 101s));
  EXPECT_EQ(removed, 1);
  // The new launch gives the key again, once.
  EXPECT_TRUE(gate.claim_bridge_key());
  EXPECT_FALSE(gate.claim_bridge_key());
  EXPECT_FALSE(gate.redeem(second, t0 + 102s));
  // A hook for a token already redeemed runs at once.
  gate.when_redeemed(second, [&] { ++removed; });
  EXPECT_EQ(removed, 2);
}

TEST(CookieValue, FindsEveryValueOfTheNamedCookie) {
  using Values = std::vector<std::string_view>;
  EXPECT_EQ(cookie_values_of("a=1; quorlen_80=xyz; b=2", "quorlen_80"), Values{"xyz"});
  EXPECT_EQ(cookie_values_of("quorlen_80=x; quorlen_80=real", "quorlen_80"), (Values{"x", "real"}));
  // The name must match up to the equals sign, so a longer name with the same beginning gives
  // nothing.
  EXPECT_EQ(cookie_values_of("quorlen_800=xyz", "quorlen_80"), Values{});
  EXPECT_EQ(cookie_values_of("", "quorlen_80"), Values{});
}

}  // namespace
}  // namespace quorlen::shell

/*
 * Pins the policy text word for word, then checks where the hashes land in it, feeding the output
 * of configured_policy() to with_script_hashes() as input.
 */
#include "platform/shell/content_policy.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorlen::shell {
namespace {

TEST(ContentPolicy, ComposesElevenDirectivesNamingTheAssetOrigin) {
  EXPECT_EQ(configured_policy("http://127.0.0.1:4711"),
            "default-src 'self'; img-src 'self' data: asset: http://127.0.0.1:4711; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'; "
            "media-src 'self' blob: asset: http://127.0.0.1:4711; font-src 'self'; "
            "object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'self'");
}

TEST(ContentPolicy, AddsHashesToTheScriptDirectiveOnly) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  std::string policy = with_script_hashes(configured_policy("http://127.0.0.1:1"), hashes);
  // Both hashes, with the quotes they were given, stand in their order after 'self' and before the
  // "; " of the next directive.
  EXPECT_NE(policy.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; connect-src 'self'"),
            std::string::npos);
  // The first "sha256" of the whole text is the one inside the first hash, so no earlier directive
  // got one.
  EXPECT_EQ(policy.find("sha256"), policy.find("'sha256-AAA='") + 1);
  // Without a script-src directive the policy comes back unchanged; none is added.
  EXPECT_EQ(with_script_hashes("default-src 'self'", hashes), "default-src 'self'");
}

}  // namespace
}  // namespace quorlen::shell

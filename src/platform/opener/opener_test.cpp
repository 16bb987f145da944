/*
 * Checks which addresses and paths the opener turns away, without starting xdg-open: the table
 * goes through is_openable_url alone, and the open_url and open_path calls use input refused
 * before any process runs.
 */
#include "platform/opener/opener.h"

#include <gtest/gtest.h>

namespace quorlen::opener {
namespace {

TEST(Opener, AcceptsOnlyWebMailAndTelephoneAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org/docs", true},
      {"HTTP://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:+15550100", true},
      {"file:///etc/passwd", false},
      {"--help", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://a\nb", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Names the address in a failure, which would otherwise show just two booleans.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_openable_url(c.url), c.ok);
  }
  auto refused = open_url("file:///etc/passwd");
  // Ends the test here on success, since error() may be read only from a failed result.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "opener_refused");
}

TEST(Opener, RefusesARelativeOrMissingPath) {
  EXPECT_FALSE(open_path("relative/file.wav"));
  EXPECT_FALSE(open_path("/nonexistent/quorlen/file.wav"));
}

}  // namespace
}  // namespace quorlen::opener

/*
 * Checks URL parsing by comparing serialised results with expected text, and reference resolution
 * against a base at the root. The table test covers accepted and refused input alike; the other
 * two tests look at optional parts and at dot segments.
 */
#include "infrastructure/provider/url.h"

#include <gtest/gtest.h>

namespace quorlen::provider {
namespace {

TEST(Url, ParsesLikeTheUrlStandard) {
  struct Case {
    const char* input;
    const char* serialized;  // nullptr: the parse fails
  };
  // The literal with the UTF-8 host is split in two because a hex escape takes every hex digit
  // that follows, and the "c" of "cher" would join it. Neighbouring rows often differ in one
  // detail, such as ports 443, 0443 and 65536.
  const Case cases[] = {
      {"https://example.com", "https://example.com/"},
      {"  \t https://example.com/a \x01", "https://example.com/a"},
      {"ht\ttps://exa\nmple.com/p\rath", "https://example.com/path"},
      {"HTTPS://EXAMPLE.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com", "https://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:0443/", "https://example.com/"},
      {"https://example.com:/", "https://example.com/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"https://example.com:65536/", nullptr},
      {"https://example.com:4a3/", nullptr},
      {"https://@example.com/", "https://example.com/"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://example.com./", "https://example.com./"},
      {"https://exa mple.com/", nullptr},
      {"https:///", nullptr},
      {"https://a/b/../c/./d", "https://a/c/d"},
      {"https://a/%2e%2E/x", "https://a/x"},
      {"https://a/?", "https://a/?"},
      {"https://a/#f", "https://a/#f"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://256.256.256.256/", nullptr},
      {"https://[::1]:443/", "https://[::1]/"},
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"https://[ABCD:0001::]/", "https://[abcd:1::]/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://[1:0:2:3:4:5:6:7]/", "https://[1:0:2:3:4:5:6:7]/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      {"https://[1:2:3]/", nullptr},
      {"https://[1::2::3]/", nullptr},
      {"https://[:]/", nullptr},
      {"https://[:1::]/", nullptr},
      {"https://[1:]/", nullptr},
      {"https://[12345::]/", nullptr},
      {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"https://[::1.2.3]/", nullptr},
      {"https://[::1.2.3.04]/", nullptr},
      {"https://[::1.2.3.256]/", nullptr},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr},
      {"mailto:x@example.com", nullptr},
      {"no scheme", nullptr},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.serialized == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when url holds a
      // value to dereference.
      EXPECT_FALSE(url.has_value()) << url->serialize();
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->serialize(), c.serialized);
    }
  }
}

// Serialised text cannot show everything here: the empty user name before "@" disappears from it,
// so the fields are read directly.
TEST(Url, KeepsEmptyUserAndMarksGivenQueryAndFragment) {
  auto url = parse_url("https://@host.example/?#");
  // Stops the test before url is dereferenced.
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->username.empty());
  EXPECT_TRUE(url->query.has_value());
  EXPECT_TRUE(url->fragment.has_value());
  EXPECT_FALSE(parse_url("https://host.example/")->query.has_value());
}

TEST(Url, ResolvesRelativeReferencesAgainstARootBase) {
  auto base = parse_url("https://host.example/?q=1#f");
  ASSERT_TRUE(base);
  base->path = "/";
  // The colon sits in the path and must not be taken for the end of a scheme. The base's query and
  // fragment must be gone from the result.
  EXPECT_EQ(resolve_reference(*base, "v1/text:synthesize").serialize(),
            "https://host.example/v1/text:synthesize");
  EXPECT_EQ(resolve_reference(*base, "a/../b/./c").serialize(), "https://host.example/b/c");
  // Two steps up from the root remain at the root.
  EXPECT_EQ(resolve_reference(*base, "../../x").serialize(), "https://host.example/x");
}

}  // namespace
}  // namespace quorlen::provider

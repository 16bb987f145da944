#include "infrastructure/provider/request_url.h"

#include <gtest/gtest.h>

namespace quorlen::provider {
namespace {

TEST(RequestUrl, OnlyAnAddressBothParsersReadAlikeIsHandedOnAndAsSerialized) {
  struct Case {
    const char* text;
    const char* handed;          // nullptr: refused
    const char* base = nullptr;  // text is a redirect's Location against it
  };
  const Case cases[] = {
      {"https://quorlen.example/api?x=1#f", "https://quorlen.example/api?x=1#f"},
      // Our parser ends the authority at "\", libcurl at the "/" after the "@".
      {"https://quorlen.example\\@other.example/x", nullptr},
      {"https://quorlen.example:443\\@other.example/x", nullptr},
      {"https://quorlen.example\\@quorlen.example/x", nullptr},
      {"https://quorlen.example\\x", nullptr},
      // An empty user part: no name for us, an empty one libcurl sends.
      {"https://@quorlen.example/x", nullptr},
      {"https://:@quorlen.example/x", nullptr},
      // An empty password: one libcurl sends after the name, none for us.
      {"https://user:@quorlen.example/x", nullptr},
      // Read alike; the redirect rules refuse any user.
      {"https://user:pass@quorlen.example/x", "https://user:pass@quorlen.example/x"},
      {"https://quorlen.example%5C@other.example/x", "https://quorlen.example%5C@other.example/x"},
      {"https://quorlen%2Eexample/x", "https://quorlen.example/x"},
      {"https://other.example%40quorlen.example/x", nullptr},
      {"https://other.example%2Fquorlen.example/x", nullptr},
      // Blanks we would drop and libcurl refuses.
      {"https://quorlen.ex\tample/x", nullptr},
      {"https://quorlen.example\n/x", nullptr},
      {"https://quorlen.example\r\n@other.example/x", nullptr},
      {"https://quorlen.example /x", nullptr},
      {"https://quorlen.example/a b", nullptr},
      {"HTTPS://QUORLEN.EXAMPLE/x", "https://quorlen.example/x"},
      {"https://quorlen.example:0443/x", "https://quorlen.example/x"},
      {"https://quorlen.example:8443/x", "https://quorlen.example:8443/x"},
      {"https://quorlen.example:0/x", nullptr},
      {"https://quorlen.example:000/x", nullptr},
      {"//quorlen.example:0/x", nullptr, "https://quorlen.example/a/b"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"https://[0:0::1]/x", "https://[::1]/x"},
      {"https://0x7f.1/x", "https://127.0.0.1/x"},
      {"https://quorlen.example./x", "https://quorlen.example./x"},
      {"https://quorlen.example/a\\b", "https://quorlen.example/a/b"},
      {"https:quorlen.example/x", nullptr},
      {"https:\\\\other.example/x", nullptr},
      {"https://b\xC3\xBC"
       "cher.example/x",
       nullptr},
      {"ftp://quorlen.example/x", nullptr},
      {"not an address", nullptr},
      {"/r2", "https://quorlen.example/r2", "https://quorlen.example/a/b"},
      {"//other.example/x", "https://other.example/x", "https://quorlen.example/a/b"},
      {"\\\\other.example/x", "https://quorlen.example/a///other.example/x",
       "https://quorlen.example/a/b"},
      {"https://quorlen.example\\@other.example/x", nullptr, "https://quorlen.example/a/b"},
      {"https://@quorlen.example/x", nullptr, "https://quorlen.example/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.base ? std::string(" from ") + c.base : ""));
    auto url = c.base ? resolve_request_url(c.base, c.text) : read_request_url(c.text);
    if (c.handed == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->serialize(), c.handed);
    }
  }
}

// No address read by libcurl 7.88 and by our parser differs in its scheme,
// port or password alone, so each part is held here as it is compared.
TEST(RequestUrl, OneAuthorityIsAlikeInEveryPart) {
  const RequestAuthority base{"https", "user", "secret", "quorlen.example", "443"};
  auto with = [&](auto change) {
    RequestAuthority changed = base;
    change(changed);
    return changed;
  };
  struct Case {
    const char* name;
    RequestAuthority other;
    bool same;
  };
  const Case cases[] = {
      {"itself", base, true},
      {"the host in capitals", with([](auto& a) { a.host = "QUORLEN.Example"; }), true},
      {"another scheme", with([](auto& a) { a.scheme = "http"; }), false},
      {"another user", with([](auto& a) { a.user = "other"; }), false},
      {"no user", with([](auto& a) { a.user.reset(); }), false},
      {"another password", with([](auto& a) { a.password = "other"; }), false},
      {"an empty password", with([](auto& a) { a.password = ""; }), false},
      {"no password", with([](auto& a) { a.password.reset(); }), false},
      {"another host", with([](auto& a) { a.host = "other.example"; }), false},
      {"another port", with([](auto& a) { a.port = "8443"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_authority(base, c.other), c.same);
    EXPECT_EQ(same_authority(c.other, base), c.same);
  }
  auto at = [](const char* host) {
    return RequestAuthority{"https", std::nullopt, std::nullopt, host, "443"};
  };
  EXPECT_TRUE(same_authority(at("[::1]"), at("[0:0::1]")));
  EXPECT_FALSE(same_authority(at("[::1]"), at("[::2]")));
}

}  // namespace
}  // namespace quorlen::provider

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

}  // namespace
}  // namespace quorlen::provider

#include "infrastructure/database/split_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorlen::database {
namespace {

TEST(SplitTextAt, SplitsByCharactersAndTrims) {
  struct Case {
    std::string text;
    std::uint64_t index;
    std::optional<std::pair<std::string, std::string>> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"ab", 1, std::pair<std::string, std::string>{"a", "b"}},
      {"ab", 0, std::nullopt},
      {"ab", 2, std::nullopt},
      {"ab", 99, std::nullopt},
      // Two five-letter words with two two-byte letters: the index counts characters.
      {"héllo wörld", 6, std::pair<std::string, std::string>{"héllo", "wörld"}},
      {"héllo wörld", 5, std::pair<std::string, std::string>{"héllo", "wörld"}},
      {"a ", 1, std::nullopt},
      // No-break space and ideographic space are white space too.
      {"one\xC2\xA0\xE3\x80\x80two", 4, std::pair<std::string, std::string>{"one", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.index));
    auto result = split_text_at(c.text, c.index);
    if (c.expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), validation_error("transcript_split"));
    }
  }
}

}  // namespace
}  // namespace quorlen::database

#include "common/shell_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace quorlen {
namespace {

// The shell itself reads each quoted text back as the one word it was.
TEST(ShellQuoteTest, BashReadsEveryTextBackAsOneWord) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "it's",
      "'",
      "''\\'",
      "a b\tc",
      "$HOME `id` $(id) \"x\" !1 *?[a]~ ; & | < > #",
      "line\nbreak",
      std::string("\xff\xfe not utf-8"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const platform::ProcessOutput run =
        platform::run_process({"bash", "-c", "printf '%s|' " + shell_quoted(text) + " end"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.standard_output, text + "|end|");
  }
  EXPECT_EQ(shell_quoted("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace quorlen

/*
 * Passes quoted words through a real shell and compares what it prints with the original text,
 * then pins one exact quoted form.
 */
#include "common/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quorlen {
namespace {

// What /bin/sh makes of the quoted word: the text, byte for byte.
std::string as_the_shell_reads(const std::string& word) {
  // The word is an argument to %s, not the format, so percent signs and backslashes in it print as
  // they are and no newline is added.
  const std::string command = "printf '%s' " + word;
  FILE* shell = ::popen(command.c_str(), "r");
  if (shell == nullptr) return "<no shell>";
  std::string out;
  char block[256];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, shell)) > 0;) {
    out.append(block, got);
  }
  ::pclose(shell);
  return out;
}

TEST(ShellQuote, TheShellReadsBackTheTextItself) {
  const std::string texts[] = {
      "/home/ann/QuorlenData",
      "/home/o'brien/Quorlen Data",
      "''",
      "a'\\''b",
      "$HOME `id` \"x\" * ? ; & | > < ( ) #!",
      "-n",
      "",
      "line\nbreak\ttab",
      std::string("\xff\xfe not utf-8"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(as_the_shell_reads(shell_quote(text)), text);
  }
  // The round trip would accept other valid quotings too, so this fixes the form.
  EXPECT_EQ(shell_quote("o'b"), "'o'\\''b'");
}

}  // namespace
}  // namespace quorlen

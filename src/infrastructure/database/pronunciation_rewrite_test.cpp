/*
 * Feeds rewrite_text fixed entry lists and texts and compares the whole output, with no database
 * behind it. One table covers order of trial, case folding and byte boundaries, and its rows share
 * no state. A second test drives the output to the character limit and then past it.
 */
#include "infrastructure/database/pronunciation_rewrite.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorlen::database {
namespace {

PronunciationEntry entry(std::string source, std::string replacement, bool case_sensitive) {
  PronunciationEntry e;
  // Must come before source is moved from on the next line, or the id would be taken from a
  // moved-from string.
  e.id = source;
  e.source = std::move(source);
  e.replacement = std::move(replacement);
  e.scope = "global";
  e.case_sensitive = case_sensitive;
  return e;
}

TEST(PronunciationRewrite, RewritesByTable) {
  struct Case {
    const char* name;
    std::vector<PronunciationEntry> entries;  // in the order of trial
    std::string text;
    std::string expected;
  };
  // In "ababa" the source "aba" matches at byte 0 and the scan goes on at byte 3, where "ba" is
  // too short to match, so the result is "Xba".
  const std::vector<Case> cases = {
      {"inside words, any case",
       {entry("cat", "dog", false)},
       "Concatenate CAT",
       "Condogenate dog"},
      {"empty text", {entry("cat", "dog", false)}, "", ""},
      {"no entries", {}, "Concatenate", "Concatenate"},
      {"longer source tried first wins",
       {entry("New York", "NYC", false), entry("New", "Old", false)},
       "New York New",
       "NYC Old"},
      {"first entry in order wins", {entry("ab", "1", false), entry("ab", "2", false)}, "ab", "1"},
      {"case-sensitive leaves other case alone",
       {entry("AI", "A.I.", true)},
       "AI ai Ai",
       "A.I. ai Ai"},
      {"replacement not rescanned", {entry("a", "aa", false)}, "aXa", "aaXaa"},
      {"matches consume their span", {entry("aba", "X", false)}, "ababa", "Xba"},
      {"greek final sigma folds",
       {entry("ΟΔΟΣ", "road", false)},
       "οδος οδοσ ΟΔΟΣ",
       "road οδοσ road"},
      {"full lower-case of non-ASCII",
       {entry("ÄPFEL", "apples", false)},
       "äpfel Äpfel",
       "apples apples"},
      {"different byte length never matches",
       {entry("k", "x", false)},
       "\xE2\x84\xAA k",  // KELVIN SIGN lower-cases to k but is three bytes
       "\xE2\x84\xAA x"},
      {"equal-length non-ASCII sources tried in turn",
       {entry("ÄB", "1", false), entry("ÄC", "2", false)},
       "äc äb",
       "2 1"},
      {"multi-byte characters copied whole", {entry("b", "c", false)}, "äbü", "äcü"},
      {"span must end on a character boundary", {entry("a\xC3", "X", true)}, "aä", "aä"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = rewrite_text(c.entries, c.text);
    // Ends the whole test on failure, because the result is dereferenced next; a mere mismatch
    // lets the later rows run.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(PronunciationRewrite, OutputCapCountsCharacters) {
  // 1,000,000 characters, each rewritten to two: exactly at the cap.
  std::string text(1'000'000, 'a');
  std::vector<PronunciationEntry> doubling = {entry("a", "ää", true)};
  auto at_cap = rewrite_text(doubling, text);
  ASSERT_TRUE(at_cap.has_value());
  // A limit counted in bytes would have refused this output.
  EXPECT_EQ(at_cap->size(), 4'000'000u);  // two-byte characters

  // Now 1,000,001 characters double to 2,000,002, past the limit of 2,000,000.
  text += 'a';
  auto over = rewrite_text(doubling, text);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), validation_error("pronunciation_output"));
}

}  // namespace
}  // namespace quorlen::database

/*
 * Runs the pronunciation store against the fixture's database. Entries go in through plain SQL,
 * past validate_pronunciation, and are then listed or applied through the public functions;
 * candidates for validation are never inserted. Several entries are set up so that just one
 * sorting rule can explain the expected text, so changing a length or an updated_at value may
 * empty a case of its meaning.
 */
#include "infrastructure/database/pronunciation_store.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class PronunciationStoreTest : public testing::StoreTest {
 protected:
  // Inserts an entry; updated_at orders entries of equal source length.
  void add(const std::string& id, const std::string& source, const std::string& replacement,
           const std::string& scope_and_more, std::int64_t updated_at = 1) {
    // The arguments are pasted between quotes as they are, so they must not contain a single
    // quote. scope_and_more fills five columns at once, from scope to case_sensitive, and needs
    // its own quotes.
    exec(
        "INSERT INTO pronunciations(id, source, replacement, scope, project_id, locale, "
        "engine_id, case_sensitive, created_at, updated_at) VALUES ('" +
        id + "', '" + source + "', '" + replacement + "', " + scope_and_more + ", 1, " +
        std::to_string(updated_at) + ")");
  }
  std::string rewrite(const std::string& text, const std::string& locale = "en-US",
                      const std::string& engine = "azure") {
    auto out = rewrite_with_pronunciations(db(), "p1", locale, engine, text);
    // A failure comes back as its code in angle brackets, so a comparison shows the error instead
    // of reading a missing value.
    return out ? *out : "<" + out.error().code + ">";
  }
};

// scope, project_id, locale, engine_id, case_sensitive
constexpr char kGlobalAnyCase[] = "'global', NULL, NULL, NULL, 0";

// No project is inserted here, and the rewrite needs none: it only compares the given id with
// those of the entries.
TEST_F(PronunciationStoreTest, EmptyTableListsNothingAndKeepsText) {
  EXPECT_TRUE(list_pronunciations(db()).value().empty());
  EXPECT_EQ(rewrite("Concatenate CAT"), "Concatenate CAT");
}

TEST_F(PronunciationStoreTest, AppliesEntriesByScopeLocaleEngineAndOrder) {
  insert_project("p1");
  insert_project("p2");
  add("cat", "cat", "dog", kGlobalAnyCase);
  // Added before "New York" with the same updated_at, so only the order by length lets the longer
  // source win.
  add("new", "New", "Old", kGlobalAnyCase);
  add("newyork", "New York", "NYC", kGlobalAnyCase);
  // Newer than the project entry (9 against 1), which still has to win: scope outranks age.
  add("g-same", "same", "global", kGlobalAnyCase, 9);
  add("p-same", "same", "project", "'project', 'p1', NULL, NULL, 0", 1);
  add("g-old", "twin", "older", kGlobalAnyCase, 1);
  add("g-new", "twin", "newer", kGlobalAnyCase, 2);
  add("other-project", "zed", "ZED", "'project', 'p2', NULL, NULL, 0");
  add("ai", "AI", "A.I.", "'global', NULL, NULL, NULL, 1");
  add("locale", "loc", "LOC", "'global', NULL, 'en-US', NULL, 0");
  add("mac", "mac", "MAC", "'global', NULL, NULL, 'macos-native-tts', 0");
  // The query selects this entry when the Windows engine is asked for, and the filter after it
  // drops it, so "win" stays unchanged.
  add("win", "win", "WIN", "'global', NULL, NULL, 'windows-native-tts', 0");

  struct Case {
    std::string text, locale, engine, expected;
  };
  // The "en-us" row shows that locales are compared with regard to case: the entry is stored for
  // "en-US" and does not apply.
  const std::vector<Case> cases = {
      {"Concatenate CAT", "en-US", "azure", "Condogenate dog"},
      {"New York New", "en-US", "azure", "NYC Old"},
      {"same twin", "en-US", "azure", "project newer"},
      {"zed", "en-US", "azure", "zed"},
      {"AI ai", "en-US", "azure", "A.I. ai"},
      {"loc", "en-US", "azure", "LOC"},
      {"loc", "en-us", "azure", "loc"},
      {"loc", "de-DE", "azure", "loc"},
      {"mac", "en-US", "macos-native-tts", "MAC"},
      {"mac", "en-US", "azure", "mac"},
      {"cat", "en-US", "macos-native-tts", "dog"},
      {"win", "en-US", "windows-native-tts", "win"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.locale + " " + c.engine);
    EXPECT_EQ(rewrite(c.text, c.locale, c.engine), c.expected);
  }
}

TEST_F(PronunciationStoreTest, OutputOverTheCapFails) {
  add("x", "x", std::string(500, 'y'), "'global', NULL, NULL, NULL, 1");
  // 4001 matches of 500 characters each make 2,000,500, over the limit of 2,000,000; the 4000
  // below make exactly 2,000,000 and pass.
  auto out = rewrite_with_pronunciations(db(), "p1", "en", "azure", std::string(4001, 'x'));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), validation_error("pronunciation_output"));
  EXPECT_EQ(
      rewrite_with_pronunciations(db(), "p1", "en", "azure", std::string(4000, 'x')).value().size(),
      2'000'000u);
}

TEST_F(PronunciationStoreTest, ListsTheFiveHundredNewest) {
  // Makes 501 rows, e0 to e500, with updated_at running from 1000 to 1500. The newest 500 are e500
  // down to e1, so e0 is the one left out.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO pronunciations(id, source, replacement, scope, case_sensitive, created_at, "
      "updated_at) SELECT 'e' || i, 's', 'r', 'global', i % 2, 1, 1000 + i FROM n");
  auto listed = list_pronunciations(db());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 500u);
  EXPECT_EQ(listed->front().id, "e500");
  EXPECT_EQ(listed->back().id, "e1");
  EXPECT_EQ(listed->front(), (PronunciationEntry{"e500", "s", "r", "global", std::nullopt,
                                                 std::nullopt, std::nullopt, false}));
  // The second entry is e499, whose odd number stored case_sensitive as 1; the first, e500, got 0.
  EXPECT_TRUE((*listed)[1].case_sensitive);
}

TEST_F(PronunciationStoreTest, ValidatesCandidates) {
  insert_project("active");
  insert_project("trashed", "tts_document", "trashed");
  // The replacement is fixed to a valid "r", so the fields a case passes in decide its outcome.
  auto candidate = [](std::string source, std::string scope, std::optional<std::string> project,
                      std::optional<std::string> locale = std::nullopt,
                      std::optional<std::string> engine = std::nullopt) {
    return AddPronunciationRequest{
        std::move(source), "r",  std::move(scope), std::move(project), std::move(locale),
        std::move(engine), false};
  };
  struct Case {
    const char* name;
    AddPronunciationRequest candidate;
    const char* field;  // empty: accepted
  };
  const std::string five_hundred_chars(500, 'a');
  // Holds 1000 bytes but 500 characters, so it is accepted only if the limit counts characters.
  std::string five_hundred_two_byte;
  for (int i = 0; i < 500; ++i) five_hundred_two_byte += "é";
  const std::vector<Case> cases = {
      {"single space", candidate(" ", "global", std::nullopt), ""},
      {"500 characters", candidate(five_hundred_chars, "global", std::nullopt), ""},
      {"500 two-byte characters", candidate(five_hundred_two_byte, "global", std::nullopt), ""},
      {"501 characters", candidate(five_hundred_chars + "a", "global", std::nullopt),
       "pronunciation"},
      {"empty source", candidate("", "global", std::nullopt), "pronunciation"},
      {"capital scope", candidate("a", "Global", std::nullopt), "pronunciation"},
      {"project without id", candidate("a", "project", std::nullopt), "pronunciation_scope"},
      {"global with id", candidate("a", "global", "active"), "pronunciation_scope"},
      {"bad locale", candidate("a", "global", std::nullopt, "en_US"), "locale"},
      {"cloud engine", candidate("a", "global", std::nullopt, "en-US", "azure"),
       "pronunciation_engine"},
      {"windows engine", candidate("a", "global", std::nullopt, "en-US", "windows-native-tts"), ""},
      {"active project", candidate("a", "project", "active", std::nullopt, "macos-native-tts"), ""},
      {"trashed project", candidate("a", "project", "trashed"), "project"},
      {"missing project", candidate("a", "project", "nope"), "project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_pronunciation(db(), c.candidate);
    if (*c.field == 0) {
      // The streamed part runs only when the expectation fails, so error() is not read on a result
      // that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error().code;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), validation_error(c.field));
    }
  }
  // The helper offers no way to vary the replacement, so it is emptied after the candidate is
  // built.
  AddPronunciationRequest empty_replacement = candidate("a", "global", std::nullopt);
  empty_replacement.replacement.clear();
  EXPECT_EQ(validate_pronunciation(db(), empty_replacement).error(),
            validation_error("pronunciation"));
}

}  // namespace
}  // namespace quorlen::database

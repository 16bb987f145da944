/*
 * Runs the pronunciation commands against the fixture's database and checks both the answer and
 * the stored rows with direct SQL. A clock held in the fixture gives each write a known time, so
 * the tests can tell creation from update and check the order of rules. Refused requests are
 * judged by the field named in their error and by the table staying as it was.
 */
#include "ipc/pronunciation_commands.h"

#include <gtest/gtest.h>

#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

using testing::field_of;

// A rule that passes with its default scope; cases spoil one part of it at a time.
AddPronunciationRequest rule(std::string source, std::string scope = "global") {
  return {std::move(source), "replacement", std::move(scope), std::nullopt, std::nullopt,
          std::nullopt,      false};
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class PronunciationCommandsTest : public testing::StateTest {
 protected:
  PronunciationCommandsTest() {
    // The clock reads now_ at each call, so a test moves time by assigning to it.
    state().clock = [this] { return now_; };
  }
  std::int64_t now_ = 1000;
};

TEST_F(PronunciationCommandsTest, AddChecksTheRuleFirstAndStoresNothingOnFailure) {
  add_project("live");
  add_project("binned", "trashed");
  struct Case {
    const char* name;
    AddPronunciationRequest request;
    const char* field;  // empty: accepted
  };
  // Takes the rule by value and returns the changed copy, which lets a case be written as one
  // expression.
  auto with = [](AddPronunciationRequest r, auto change) {
    change(r);
    return r;
  };
  // The length limit counts characters, not bytes: 500 times "é" is 1000 bytes and passes, while
  // 501 is refused. The scope cases show that a project scope needs a project and a global scope
  // must not have one.
  const Case cases[] = {
      {"500 two-byte characters", rule(repeat("é", 500)), ""},
      {"501 two-byte characters", rule(repeat("é", 501)), "pronunciation"},
      {"one space", rule(" "), ""},
      {"empty replacement", with(rule("a"), [](auto& r) { r.replacement.clear(); }),
       "pronunciation"},
      {"scope Global", rule("a", "Global"), "pronunciation"},
      {"project scope without project", rule("a", "project"), "pronunciation_scope"},
      {"global scope with project", with(rule("a"), [](auto& r) { r.project_id = "live"; }),
       "pronunciation_scope"},
      {"trashed project", with(rule("a", "project"), [](auto& r) { r.project_id = "binned"; }),
       "project"},
      {"active project", with(rule("a", "project"), [](auto& r) { r.project_id = "live"; }), ""},
      {"bad locale", with(rule("a"), [](auto& r) { r.locale = "en_US"; }), "locale"},
      {"empty locale", with(rule("a"), [](auto& r) { r.locale = ""; }), "locale"},
      {"azure", with(rule("a"), [](auto& r) { r.engine_id = "azure"; }), "pronunciation_engine"},
      {"other platform's engine",
       with(rule("a"), [](auto& r) { r.engine_id = "windows-native-tts"; }), ""},
  };
  // Grows only with accepted cases, so the count at the end of each round shows that a refused
  // rule left no row.
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = add_pronunciation(state(), c.request);
    if (c.field[0] == '\0') {
      ASSERT_TRUE(added.has_value()) << added.error().code;
      ++stored;
      EXPECT_EQ(added->source, c.request.source);
      // Reads the row back, because the answer alone is only an echo of the request.
      EXPECT_EQ(text("SELECT source FROM pronunciations WHERE id = '" + added->id + "'"),
                c.request.source);
    } else {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(field_of(added.error()), c.field);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM pronunciations"), stored);
  }
}

TEST_F(PronunciationCommandsTest, AnswerEchoesTheRequestWithTheNewId) {
  auto added = add_pronunciation(state(), rule("Quorlen"));
  ASSERT_TRUE(added.has_value());
  // A UUID in its usual text form has 36 characters, hyphens included.
  EXPECT_EQ(added->id.size(), 36u);
  EXPECT_EQ(serialize_pronunciation_json(*added),
            R"({"id":")" + added->id +
                R"(","source":"Quorlen","replacement":"replacement","scope":"global",)"
                R"("projectId":null,"locale":null,"engineId":null,"caseSensitive":false})");
  // Both times come from the one clock value of the insert, 1000 here.
  EXPECT_EQ(count("SELECT created_at FROM pronunciations"), 1000);
  EXPECT_EQ(count("SELECT updated_at FROM pronunciations"), 1000);
}

TEST_F(PronunciationCommandsTest, UpdateKeepsCreationTimeAndMovesRuleToTheFront) {
  auto first = add_pronunciation(state(), rule("first"));
  now_ = 2000;
  auto second = add_pronunciation(state(), rule("second"));
  ASSERT_TRUE(first && second);
  // The rules were written at 1000 and 2000. Updating the first at 3000 makes it the newest by
  // updated_at, while its created_at must still be 1000.
  now_ = 3000;
  auto changed = rule("first again");
  changed.locale = "ms-MY";
  auto updated = update_pronunciation(state(), {first->id, changed});
  ASSERT_TRUE(updated.has_value()) << updated.error().code;
  EXPECT_EQ(updated->id, first->id);
  EXPECT_EQ(updated->locale, "ms-MY");
  EXPECT_EQ(count("SELECT created_at FROM pronunciations WHERE id = '" + first->id + "'"), 1000);
  EXPECT_EQ(text("SELECT id FROM pronunciations ORDER BY updated_at DESC LIMIT 1"), first->id);
  EXPECT_EQ(text("SELECT source FROM pronunciations WHERE id = '" + first->id + "'"),
            "first again");
}

TEST_F(PronunciationCommandsTest, UpdateAndDeleteNeedAnExistingRuleAndAValidId) {
  auto added = add_pronunciation(state(), rule("gone"));
  ASSERT_TRUE(added.has_value());
  ASSERT_TRUE(delete_pronunciation(state(), {added->id}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pronunciations"), 0);

  // The id is well formed but its row is gone, so the error names "pronunciation" and not
  // "identifier".
  auto again = delete_pronunciation(state(), {added->id});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(field_of(again.error()), "pronunciation");
  auto update = update_pronunciation(state(), {added->id, rule("x")});
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(field_of(update.error()), "pronunciation");

  // These ids fail the format check itself, before the database is asked.
  for (const char* id : {"", "a b", "../x"}) {
    auto bad_delete = delete_pronunciation(state(), {id});
    ASSERT_FALSE(bad_delete.has_value());
    EXPECT_EQ(field_of(bad_delete.error()), "identifier") << id;
    // The id is checked before the rule, which would fail too.
    auto bad_update = update_pronunciation(state(), {id, rule("")});
    ASSERT_FALSE(bad_update.has_value());
    EXPECT_EQ(field_of(bad_update.error()), "identifier") << id;
  }
}

}  // namespace
}  // namespace quorlen::ipc

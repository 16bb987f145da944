/*
 * Exercises the event store on the fixture's database: which metadata an insert takes, how a page
 * reads back, where the cursors lead and how an unreadable row shows. Events enter in two ways.
 * The insert helper goes through the checks of insert_history_event, while raw SQL serves the
 * tests that need chosen ids or metadata those checks would refuse. The rows are then read back
 * with list_history_page or counted with plain queries.
 */
#include "infrastructure/database/history.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

using HistoryTest = testing::StoreTest;

// Takes the lock that insert_history_event expects its caller to hold and gives it back on return.
// No transaction is opened here, so each accepted event stands on its own.
Result<void> insert(Database& db, std::string_view type, std::optional<std::string_view> entity,
                    std::string_view metadata, std::int64_t at) {
  auto guard = lock_database(db);
  if (!guard) return fail(guard.error());
  return insert_history_event(**guard, type, entity, metadata, at);
}

TEST_F(HistoryTest, MetadataForms) {
  struct Case {
    std::string metadata;
    bool stored;
  };
  const std::string kPad(2048 - 8, 'x');  // {"a":"..."} is 8 bytes plus the padding
  // The two padded texts sit on either side of the limit, at 2048 and 2049 bytes. A number
  // followed by a string under the same key is refused although the last value is a string, so the
  // check covers repeated members too. The last case puts text behind a zero byte, which must not
  // end the parse early.
  const Case cases[] = {
      {"{}", true},
      {R"({"count":"3","retryable":"true"})", true},
      {" \t\n{\"a\":\"b\"}\r\n", true},
      {R"({"a":"\u00e9\n"})", true},
      {"{\"a\":\"" + kPad + "\"}", true},
      {"{\"a\":\"" + kPad + "x\"}", false},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{}", false},
      {R"(["a"])", false},
      {R"("a")", false},
      {R"({"a":1})", false},
      {R"({"a":true})", false},
      {R"({"a":null})", false},
      {R"({"a":{"b":"c"}})", false},
      {R"({"a":["b"]})", false},
      {R"({"a":1,"a":"b"})", false},
      {R"({"a":"b"} x)", false},
      {R"({"a":"b"}{})", false},
      {std::string(R"({"a":"b"})") + std::string("\0 junk", 6), false},
  };
  // Guards the padding arithmetic: with a shorter text the limit itself would go untested.
  ASSERT_EQ(cases[4].metadata.size(), 2048u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    auto done = insert(db(), "project_renamed", "p1", c.metadata, 5);
    if (c.stored) {
      ASSERT_TRUE(done.has_value()) << done.error().code;
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), validation_error("history"));
    }
  }
  // Five cases are marked as stored, so the refused ones left no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 5);
}

TEST_F(HistoryTest, RepeatedKeyIsStoredByteForByteAndReadsItsLastValue) {
  const std::string metadata = R"( {"b":"1","a":"x","b":"2"} )";
  ASSERT_TRUE(insert(db(), "job_retried", "j1", metadata, 10).has_value());
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events"), metadata);
  auto page = list_history_page(db(), std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].safe_metadata,
            (std::map<std::string, std::string>{{"a", "x"}, {"b", "2"}}));
  EXPECT_EQ(page->items[0].event_type, "job_retried");
  EXPECT_EQ(page->items[0].entity_id, "j1");
  EXPECT_EQ(page->items[0].created_at, 10);
  EXPECT_EQ(page->items[0].id.size(), 36u);
}

TEST_F(HistoryTest, EventWithoutEntityStoresNull) {
  ASSERT_TRUE(insert(db(), "completed_jobs_cleared", std::nullopt, R"({"count":"2"})", 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE entity_id IS NULL"), 1);
  auto page = list_history_page(db(), std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->items.at(0).entity_id.has_value());
}

TEST_F(HistoryTest, LimitMustBeOneToHundred) {
  // Just below the range, just above it, and the largest value the type can hold.
  for (std::uint16_t limit : {0, 101, 65535}) {
    auto page = list_history_page(db(), std::nullopt, std::nullopt, limit);
    ASSERT_FALSE(page.has_value()) << limit;
    EXPECT_EQ(page.error(), validation_error("history_limit"));
  }
  EXPECT_TRUE(list_history_page(db(), std::nullopt, std::nullopt, 1).has_value());
  EXPECT_TRUE(list_history_page(db(), std::nullopt, std::nullopt, 100).has_value());
}

TEST_F(HistoryTest, PagesNewestFirstWithTimeCursor) {
  // Three events at 100 (ids a, b, c), one at 200, one at 50.
  exec(
      "INSERT INTO history_events VALUES ('a','t',NULL,'{}',100),('c','t',NULL,'{}',100),"
      "('b','t',NULL,'{}',100),('d','t',NULL,'{}',200),('e','t',NULL,'{}',50)");
  auto ids = [](const HistoryPage& page) {
    std::string out;
    for (const auto& e : page.items) out += e.id;
    return out;
  };
  auto first = list_history_page(db(), std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(first.has_value());
  // Time decides first, so d at 200 leads. Among the events at 100 the larger id comes first,
  // whatever the insert order a, c, b.
  EXPECT_EQ(ids(*first), "dc");
  EXPECT_EQ(first->next_before, 100);
  EXPECT_EQ(first->next_before_id, "c");

  // The time cursor alone skips the events that share the last item's time.
  auto by_time = list_history_page(db(), first->next_before, std::nullopt, 2);
  ASSERT_TRUE(by_time.has_value());
  EXPECT_EQ(ids(*by_time), "e");
  // One item is less than the limit of 2, so the page is not full and carries no cursor.
  EXPECT_FALSE(by_time->next_before.has_value());
  EXPECT_FALSE(by_time->next_before_id.has_value());

  // With the id cursor the next page continues inside the same millisecond.
  auto second = list_history_page(db(), first->next_before, first->next_before_id, 2);
  ASSERT_TRUE(second.has_value());
  // At time 100 only ids below c remain, so b and a fill the page. Its cursor becomes 100 with a,
  // from which the third page reaches e.
  EXPECT_EQ(ids(*second), "ba");
  auto third = list_history_page(db(), second->next_before, second->next_before_id, 2);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(ids(*third), "e");

  // A page ending exactly at the oldest event still carries a cursor.
  auto all = list_history_page(db(), std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids(*all), "dcbae");
  EXPECT_EQ(all->next_before, 50);
  auto after = list_history_page(db(), all->next_before, all->next_before_id, 5);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->items.empty());
  EXPECT_FALSE(after->next_before.has_value());
}

TEST_F(HistoryTest, UnreadableStoredMetadataFailsOnlyThePagesThatReachIt) {
  // The metadata of b is valid JSON but no object, and raw SQL puts it there because an insert
  // would refuse it.
  exec(
      "INSERT INTO history_events VALUES ('a','t',NULL,'{}',300),('b','t',NULL,'42',200),"
      "('c','t',NULL,'{}',100)");
  auto newest = list_history_page(db(), std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(newest.has_value());
  auto reaching = list_history_page(db(), std::nullopt, std::nullopt, 2);
  ASSERT_FALSE(reaching.has_value());
  EXPECT_EQ(reaching.error().code, "history_metadata_invalid");
  EXPECT_FALSE(reaching.error().retryable);
  // The time bound is exclusive, so starting at 200 steps over b, and c at 100 still reads.
  auto older = list_history_page(db(), 200, std::nullopt, 5);
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->items.size(), 1u);
}

// The pairs are given out of order; the std::map has sorted them before the writer sees them.
TEST(HistoryMetadata, WriterSortsByKey) {
  EXPECT_EQ(write_history_metadata({{"retryable", "true"}, {"completedUnits", "3"}}),
            R"({"completedUnits":"3","retryable":"true"})");
  EXPECT_EQ(write_history_metadata({}), "{}");
}

}  // namespace
}  // namespace quorlen::database

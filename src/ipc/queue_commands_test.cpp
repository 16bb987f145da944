#include "ipc/queue_commands.h"

#include <gtest/gtest.h>

#include <set>

#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

using testing::field_of;

class QueueCommandsTest : public testing::StateTest {
 protected:
  QueueCommandsTest() {
    state().clock = [this] { return now_; };
  }
  void add_job(const std::string& id, const std::string& status, int position) {
    exec(
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
        "effective_settings_json, created_at, updated_at) VALUES ('" +
        id + "', NULL, 'job', 'tts_synthesis', '" + status + "', 'local', '{}', 1, 1)");
    exec("INSERT INTO job_queue_order(job_id, position, updated_at) VALUES ('" + id + "', " +
         std::to_string(position) + ", 1)");
  }
  std::int64_t position(const std::string& id) {
    return count("SELECT position FROM job_queue_order WHERE job_id = '" + id + "'");
  }
  std::int64_t events(const std::string& type) {
    return count("SELECT COUNT(*) FROM history_events WHERE event_type = '" + type + "'");
  }
  void add_event(const std::string& id, std::int64_t at) {
    exec(
        "INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at) "
        "VALUES ('" +
        id + "', 'project_created', NULL, '{}', " + std::to_string(at) + ")");
  }

  std::int64_t now_ = 5000;
};

TEST_F(QueueCommandsTest, MovesSkipJobsThatAreNotQueued) {
  add_job("q1", "queued", 0);
  add_job("run", "running", 1);
  add_job("q2", "queued", 2);
  add_job("done", "completed", 3);
  add_job("q3", "queued", 4);

  struct Case {
    const char* id;
    MoveDirection direction;
    std::map<std::string, std::int64_t> positions;  // after the move
    int reorder_events;                             // in total so far
  };
  const Case cases[] = {
      {"q2", MoveDirection::kUp, {{"q1", 2}, {"q2", 0}, {"q3", 4}, {"run", 1}}, 1},
      {"q2", MoveDirection::kUp, {{"q1", 2}, {"q2", 0}, {"q3", 4}}, 1},  // already first
      {"q1", MoveDirection::kDown, {{"q1", 4}, {"q3", 2}, {"done", 3}}, 2},
      {"q1", MoveDirection::kDown, {{"q1", 4}, {"q3", 2}}, 2},  // already last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.direction == MoveDirection::kUp ? " up" : " down"));
    auto jobs = move_job(state(), {c.id, c.direction});
    ASSERT_TRUE(jobs.has_value()) << jobs.error().code;
    EXPECT_EQ(jobs->size(), 5u);
    for (const auto& [id, expected] : c.positions) EXPECT_EQ(position(id), expected) << id;
    EXPECT_EQ(events("job_reordered"), c.reorder_events);
  }
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'job_reordered' ORDER BY rowid LIMIT 1"),
            R"({"direction":"up"})");
  EXPECT_EQ(count("SELECT updated_at FROM job_queue_order WHERE job_id = 'q2'"), 5000);

  for (const char* id : {"run", "done", "missing"}) {
    auto refused = move_job(state(), {id, MoveDirection::kUp});
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(field_of(refused.error()), "job") << id;
  }
}

TEST_F(QueueCommandsTest, ClearingHidesFinishedJobsOnceWithOneEvent) {
  add_job("done", "completed", 0);
  add_job("stopped", "cancelled", 1);
  add_job("broken", "failed", 2);
  add_job("waiting", "queued", 3);

  auto first = clear_completed_jobs(state());
  ASSERT_TRUE(first.has_value());
  std::set<std::string> visible;
  for (const auto& job : *first) visible.insert(job.id);
  EXPECT_EQ(visible, (std::set<std::string>{"broken", "waiting"}));
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'completed_jobs_cleared'"),
            R"({"count":"2"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE event_type = "
                  "'completed_jobs_cleared' AND entity_id IS NULL"),
            1);

  now_ = 9000;
  auto second = clear_completed_jobs(state());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(events("completed_jobs_cleared"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_jobs WHERE hidden_at = 5000"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 4);
}

TEST_F(QueueCommandsTest, HistoryPagesWithinOneMillisecondGiveEachEventOnce) {
  for (const char* id : {"e1", "e2", "e3", "e4", "e5"}) add_event(id, 7000);
  add_event("old", 10);
  std::vector<std::string> seen;
  HistoryPageRequest request{std::nullopt, 2, std::nullopt};
  for (int page = 0; page < 10; ++page) {
    auto listed = list_history(state(), request);
    ASSERT_TRUE(listed.has_value());
    for (const auto& event : listed->items) seen.push_back(event.id);
    if (!listed->next_before) break;
    request.before = listed->next_before;
    request.before_id = listed->next_before_id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"e5", "e4", "e3", "e2", "e1", "old"}));
}

TEST_F(QueueCommandsTest, FullPageAnswersCursorAndNextPageIsEmpty) {
  for (int i = 0; i < 100; ++i) add_event("ev" + std::to_string(1000 + i), 100 + i);
  auto page = list_history(state(), {std::nullopt, 100, std::nullopt});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->items.size(), 100u);
  EXPECT_EQ(page->next_before, 100);
  auto next = list_history(state(), {page->next_before, 100, std::nullopt});
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->items.empty());
  EXPECT_EQ(next->next_before, std::nullopt);
  EXPECT_EQ(serialize_history_page(*next), R"({"items":[],"nextBefore":null,"nextBeforeId":null})");

  for (std::uint16_t limit : {0, 101}) {
    auto refused = list_history(state(), {std::nullopt, limit, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(field_of(refused.error()), "history_limit");
  }
}

TEST_F(QueueCommandsTest, ClearHistoryDeletesAllAndRecordsNothing) {
  add_event("a", 1);
  add_event("b", 2);
  ASSERT_TRUE(clear_history(state()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 0);
  auto page = list_history(state(), {std::nullopt, 50, std::nullopt});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_before, std::nullopt);
}

}  // namespace
}  // namespace quorlen::ipc

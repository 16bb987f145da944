/*
 * Runs the queue and history commands against a test store and checks their answers, the rows left
 * behind, the history events and the progress events. One fixture writes rows directly with SQL,
 * which is enough for moving, clearing and paging. A second one builds on it and queues jobs
 * through the store, because a retry needs a stored input. Time comes from a settable clock, so
 * tests can tell rows a command has touched from seeded ones. Several tests walk a table of cases
 * over one shared store, so their cases build on each other and must stay in order.
 */
#include "ipc/queue_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "app/testing/manual_app_handle.h"
#include "infrastructure/database/job_payload.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

using testing::field_of;

// Gives each test a store with a controlled clock, plus helpers that write and read rows without
// going through the commands under test.
class QueueCommandsTest : public testing::StateTest {
 protected:
  QueueCommandsTest() {
    // The clock reads now_ at each call, so a test moves time on just by assigning it.
    state().clock = [this] { return now_; };
  }
  // Adds a job and its queue row but no stored input, so such a job can be moved or hidden but not
  // retried. The values are pasted into the SQL text and must not contain a quote.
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
  // The caller picks the id and the time, which lets tests build events that share a timestamp.
  void add_event(const std::string& id, std::int64_t at) {
    exec(
        "INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at) "
        "VALUES ('" +
        id + "', 'project_created', NULL, '{}', " + std::to_string(at) + ")");
  }

  // Differs from the 1 that seeded rows carry, so a row stamped by a command stands out.
  std::int64_t now_ = 5000;
};

// Jobs queued through the store, then put into the status under test.
class JobTransitionsTest : public QueueCommandsTest {
 protected:
  JobTransitionsTest() {
    add_project("p1");
    // One job per status; each has its stored input and a queue row.
    seed("queued", "queued", false, 0);
    // The seeding order fixes the queue positions: "queued" gets 0 and "cancelled" gets 5. The
    // last argument is the retry count, so "failed-retryable" starts with 3.
    seed("running", "running", false, 1);
    seed("completed", "completed", false, 2);
    seed("failed-retryable", "failed", true, 3);
    seed("failed-final", "failed", false, 4);
    seed("cancelled", "cancelled", false, 5);
  }

  // Queues a real job, then overwrites its state with SQL. It is a separate void function because
  // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow.
  void seed(const std::string& id, const std::string& status, bool retryable, int retries) {
    SynthesisRequest request;
    request.project_id = "p1";
    request.text = "Hello.";
    request.voice_id = "macos-native-tts:Alex";
    request.engine_id = "macos-native-tts";
    request.rate = request.volume = 1.0f;
    database::JobSummary job;
    job.id = id;
    job.project_id = "p1";
    job.label = "Seed";
    job.total_units = 3;
    job.updated_at = 1;
    ASSERT_TRUE(database::enqueue_synthesis_job(state().database_handle, job, "{}", request));
    // 2 of 3 units done and an error code on failed jobs give the commands something to clear, so
    // a reset to 0 or to no error can be seen.
    exec("UPDATE jobs SET status = '" + status + "', completed_units = 2, retryable = " +
         (retryable ? "1" : "0") + ", error_code = " + (status == "failed" ? "'boom'" : "NULL") +
         ", retry_count = " + std::to_string(retries) + " WHERE id = '" + id + "'");
  }

  // An unknown job reads as an empty string, so comparing before and after also works for
  // "missing".
  std::string status(const std::string& id) {
    return text("SELECT status FROM jobs WHERE id = '" + id + "'").value_or("");
  }
  // The ids of the job-progress events so far, in order.
  std::vector<std::string> progress_ids() {
    std::vector<std::string> ids;
    for (const auto& [name, payload] : app_->events()) {
      // Also fails the test when an event of another name has been sent.
      EXPECT_EQ(name, "job-progress");
      ids.push_back(nlohmann::json::parse(payload)["id"]);
    }
    return ids;
  }

  // Built after the base fixture and before the constructor's body seeds the jobs, so
  // shared_state() is ready and the handle sees the same state as the tests.
  std::shared_ptr<app::testing::ManualAppHandle> app_ =
      std::make_shared<app::testing::ManualAppHandle>(shared_state());
};

TEST_F(JobTransitionsTest, CancelMovesQueuedAndRunningJobsOnly) {
  // Only "running" gets a flag. The other cases show that cancelling works, or is refused, without
  // one.
  auto flag = make_cancel_flag();
  (*state().cancel_flags.lock())->emplace("running", flag);
  struct Case {
    const char* id;
    const char* code;  // empty: cancelled
  };
  // The order matters: the second "queued" case is refused because the first has already cancelled
  // that job.
  const Case cases[] = {
      {"queued", ""},
      {"queued", "invalid_job_transition"},  // a second cancel
      {"running", ""},
      {"completed", "invalid_job_transition"},
      {"failed-retryable", "invalid_job_transition"},
      {"cancelled", "invalid_job_transition"},
      {"missing", "validation_failed"},
  };
  std::vector<std::string> reported;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string before = status(c.id);
    auto cancelled = cancel_job(app_, state(), {c.id});
    if (c.code[0] == '\0') {
      ASSERT_TRUE(cancelled.has_value()) << cancelled.error().code;
      EXPECT_EQ(cancelled->status, JobStatus::kCancelled);
      EXPECT_EQ(cancelled->completed_units, 0);
      EXPECT_FALSE(cancelled->retryable);
      reported.push_back(c.id);
    } else {
      ASSERT_FALSE(cancelled.has_value());
      EXPECT_EQ(cancelled.error().code, c.code);
      // Only the unknown job is a validation error, and it must name the field.
      if (cancelled.error().code == "validation_failed") {
        EXPECT_EQ(field_of(cancelled.error()), "job");
      }
      EXPECT_EQ(status(c.id), before);
    }
    // Compared after every case, so a refused cancel that still sent an event is caught at the
    // case that caused it.
    EXPECT_EQ(progress_ids(), reported);
  }
  EXPECT_TRUE(flag->cancelled());
  // One event for each of the two successful cancels, "queued" and "running"; the refusals add
  // none.
  EXPECT_EQ(events("job_cancelled"), 2);
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'job_cancelled' AND entity_id = 'queued'"),
            R"({"completedUnits":"0","retryable":"false"})");
  EXPECT_EQ(app_->run_queued(), 0);  // cancelling starts no worker
}

TEST_F(JobTransitionsTest, CancelAnswersTheRegistryLockFailureBeforeTouchingTheStore) {
  (*state().cancel_flags.lock()).poison();
  auto cancelled = cancel_job(app_, state(), {"queued"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, "job_lock_failed");
  EXPECT_TRUE(cancelled.error().retryable);
  // The registry lock comes first in cancel_job, so its failure returns while the job is still
  // queued and before an event is sent.
  EXPECT_EQ(status("queued"), "queued");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(JobTransitionsTest, RetryQueuesFailedRetryableJobsLastAndCountsEachRetry) {
  struct Case {
    const char* id;
    const char* code;  // empty: queued again
  };
  // The last two cases belong together: the first retry queues the job and clears its retryable
  // mark, so the same call is refused the second time.
  const Case cases[] = {
      {"failed-final", "job_not_retryable"},     {"cancelled", "job_not_retryable"},
      {"queued", "job_not_retryable"},           {"completed", "job_not_retryable"},
      {"missing", "validation_failed"},          {"failed-retryable", ""},
      {"failed-retryable", "job_not_retryable"},  // queued now, and not retryable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto retried = retry_job(app_, state(), {c.id});
    if (c.code[0] != '\0') {
      ASSERT_FALSE(retried.has_value());
      EXPECT_EQ(retried.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(retried.has_value()) << retried.error().code;
    EXPECT_EQ(retried->status, JobStatus::kQueued);
    EXPECT_EQ(retried->completed_units, 0);
    EXPECT_EQ(retried->error_code, std::nullopt);
    EXPECT_FALSE(retried->retryable);
    // The job was seeded with 3 retries, and this one makes 4.
    EXPECT_EQ(retried->retry_count, 4);
    EXPECT_EQ(retried->queue_position, 6);  // one past every position ever given
    EXPECT_EQ(retried->updated_at, now_);
  }
  // Just one event in total, so the refused cases reported nothing.
  EXPECT_EQ(progress_ids(), std::vector<std::string>{"failed-retryable"});
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'job_retried'"),
            R"({"retryCount":"4"})");
  // The successful retry has marked the worker as started.
  EXPECT_TRUE(state().job_worker_started.load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE event_type = 'job_retried'"), 1);

  // Again after the next failure: one more retry, last again.
  exec("UPDATE jobs SET status = 'failed', retryable = 1 WHERE id = 'failed-retryable'");
  now_ = 6000;
  auto again = retry_job(app_, state(), {"failed-retryable"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->retry_count, 5);
  // The highest position is now the job's own 6, so the next is 7, even though the job was already
  // last.
  EXPECT_EQ(again->queue_position, 7);
}

TEST_F(JobTransitionsTest, RetryNeedsTheStoredInput) {
  // The job stays failed and retryable, so it passes the status check and the retry stops at the
  // payload.
  exec("DELETE FROM job_inputs WHERE job_id = 'failed-retryable'");
  auto missing = retry_job(app_, state(), {"failed-retryable"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "job_payload_missing");
  EXPECT_EQ(status("failed-retryable"), "failed");
  // Still the position from seeding, so the refusal came before the job was moved to the end.
  EXPECT_EQ(position("failed-retryable"), 3);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(state().job_worker_started.load());
}

TEST_F(QueueCommandsTest, MovesSkipJobsThatAreNotQueued) {
  // Queued jobs sit at 0, 2 and 4, with a running one at 1 and a completed one at 3 between them,
  // so each move has a job to skip.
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
  // Each case starts from the positions the previous one left. Moving q2 up from 2 skips "run" at
  // 1 and swaps with q1 at 0. Moving q1 down from 2 then skips "done" at 3 and swaps with q3 at 4,
  // leaving q1 at 4 and q3 at 2.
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
    // The answer lists all the jobs, not only the queued ones.
    EXPECT_EQ(jobs->size(), 5u);
    for (const auto& [id, expected] : c.positions) EXPECT_EQ(position(id), expected) << id;
    EXPECT_EQ(events("job_reordered"), c.reorder_events);
  }
  // The events share one timestamp, so rowid is used to pick the first one written.
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'job_reordered' ORDER BY rowid LIMIT 1"),
            R"({"direction":"up"})");
  EXPECT_EQ(count("SELECT updated_at FROM job_queue_order WHERE job_id = 'q2'"), 5000);

  // A job that is not queued and one that does not exist are refused in the same way, because the
  // position lookup finds no row for either.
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
  // Failed jobs stay visible, since only completed and cancelled ones count as finished.
  EXPECT_EQ(visible, (std::set<std::string>{"broken", "waiting"}));
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'completed_jobs_cleared'"),
            R"({"count":"2"})");
  // The event stands for several jobs at once, so it names no entity.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE event_type = "
                  "'completed_jobs_cleared' AND entity_id IS NULL"),
            1);

  // A later time shows whether the second clearing rewrites anything. Both rows must keep
  // hidden_at 5000, and no second event may appear.
  now_ = 9000;
  auto second = clear_completed_jobs(state());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(events("completed_jobs_cleared"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_jobs WHERE hidden_at = 5000"), 2);
  // Hiding deletes nothing: all four jobs are still stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 4);
}

TEST_F(QueueCommandsTest, HistoryPagesWithinOneMillisecondGiveEachEventOnce) {
  // Five events share a timestamp, so the time alone cannot say where a page ended. With pages of
  // two, a cursor without the id would lose or repeat some of them.
  for (const char* id : {"e1", "e2", "e3", "e4", "e5"}) add_event(id, 7000);
  add_event("old", 10);
  std::vector<std::string> seen;
  HistoryPageRequest request{std::nullopt, 2, std::nullopt};
  // The bound ends the loop even if the cursor stops advancing. Six events at two a page need far
  // fewer rounds than ten.
  for (int page = 0; page < 10; ++page) {
    auto listed = list_history(state(), request);
    ASSERT_TRUE(listed.has_value());
    for (const auto& event : listed->items) seen.push_back(event.id);
    if (!listed->next_before) break;
    // Both parts of the cursor must be carried over together: the time, and the id that breaks
    // ties within it.
    request.before = listed->next_before;
    request.before_id = listed->next_before_id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"e5", "e4", "e3", "e2", "e1", "old"}));
}

TEST_F(QueueCommandsTest, FullPageAnswersCursorAndNextPageIsEmpty) {
  // The times run from 100 to 199. A page of 100, newest first, therefore ends at the event of
  // time 100, which becomes the cursor.
  for (int i = 0; i < 100; ++i) add_event("ev" + std::to_string(1000 + i), 100 + i);
  auto page = list_history(state(), {std::nullopt, 100, std::nullopt});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->items.size(), 100u);
  EXPECT_EQ(page->next_before, 100);
  // A full page answers a cursor even when nothing is left, so the end shows only on the next
  // page, which is empty and has none.
  auto next = list_history(state(), {page->next_before, 100, std::nullopt});
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->items.empty());
  EXPECT_EQ(next->next_before, std::nullopt);
  EXPECT_EQ(serialize_history_page(*next), R"({"items":[],"nextBefore":null,"nextBeforeId":null})");

  // The values just outside the accepted range; 100 itself passed above.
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
  // A count of 0 also shows that the clearing left no event about itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 0);
  auto page = list_history(state(), {std::nullopt, 50, std::nullopt});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_before, std::nullopt);
}

}  // namespace
}  // namespace quorlen::ipc

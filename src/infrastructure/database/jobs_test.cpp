/*
 * Runs the job queries and status changes against a store with the real schema. A test puts rows
 * in with plain SQL, calls the function under test, then reads the tables back with SQL, so it
 * sees what was committed and not just what was answered. Failures are staged in SQLite itself, by
 * triggers that refuse or skip a write, to show that a status, its history event and its artifact
 * row change together or not at all. The tests reuse ids such as j1, so each needs a store of its
 * own.
 */
#include "infrastructure/database/jobs.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class JobsTest : public testing::StoreTest {
 protected:
  // A job row, with a queue row unless position is none.
  void insert_job(const std::string& id, const std::string& status,
                  std::optional<std::int64_t> position, std::int64_t updated_at = 100,
                  std::int64_t completed = 0, std::int64_t total = 10) {
    // project_id is NULL, so no project row is needed for the foreign key. error_code, retryable
    // and retry_count are left to their column defaults. The values are joined into the SQL text
    // unescaped, so an id or status must not contain a quote.
    exec(
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, completed_units, "
        "total_units, effective_settings_json, created_at, updated_at) VALUES ('" +
        id + "', NULL, 'Label', 'tts_synthesis', '" + status + "', 'cloud', " +
        std::to_string(completed) + ", " + std::to_string(total) + ", '{}', 1, " +
        std::to_string(updated_at) + ")");
    // Tests for presence, not for zero: position 0 still makes a queue row. The job row has to
    // exist first because the queue row refers to it.
    if (position) {
      exec("INSERT INTO job_queue_order VALUES ('" + id + "', " + std::to_string(*position) +
           ", 1)");
    }
  }

  // The fallback is no legal status, so a missing job cannot pass for a stored one.
  std::string status_of(const std::string& id) {
    return text("SELECT status FROM jobs WHERE id = '" + id + "'").value_or("(none)");
  }

  // Counts over all jobs, so a test that creates several events of one type gets their sum.
  std::int64_t events(const std::string& type) {
    return count("SELECT COUNT(*) FROM history_events WHERE event_type = '" + type + "'");
  }
};

// Statuses as the stored texts, since a transition compares the text in the row with this list
// before it decodes anything into the target's enumeration.
constexpr std::string_view kQueued[] = {"queued"};
constexpr std::string_view kRunning[] = {"running"};
constexpr std::string_view kQueuedOrRunning[] = {"queued", "running"};

TEST_F(JobsTest, SummaryReadsEveryColumn) {
  insert_job("j1", "failed", 7, 555, 3, 9);
  exec(
      "UPDATE jobs SET error_code = 'provider_timeout', retryable = 1, retry_count = 2, "
      "project_id = NULL WHERE id = 'j1'");
  auto job = get_job_summary(db(), "j1");
  ASSERT_TRUE(job.has_value());
  // The integers 3, 9, 2, 7 and 555 all differ, so two columns read in the wrong order would break
  // the equality. The initialisers follow the field order of JobSummary.
  EXPECT_EQ(*job,
            (JobSummary{"j1", std::nullopt, "Label", JobKind::kTtsSynthesis, JobStatus::kFailed,
                        EngineLocation::kCloud, 3, 9, "provider_timeout", true, 2, 7, 555}));
  auto missing = get_job_summary(db(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), validation_error("job"));
}

// Each row tests one sorting rule. The running job has the highest position, 9, yet comes first
// because status outranks position. The two completed jobs share position 1, so their update
// times, 200 before 100, decide. Both hidden jobs sit at position 0 and would show up early in
// their groups if the filter failed.
TEST_F(JobsTest, ListOrderHiddenJobsAndQueueScan) {
  insert_job("done-old", "completed", 1, 100);
  insert_job("done-new", "completed", 1, 200);
  insert_job("queued-2", "queued", 5);
  insert_job("queued-1", "queued", 2);
  insert_job("queued-norow", "queued", std::nullopt);
  insert_job("running", "running", 9);
  insert_job("hidden", "cancelled", 0);
  insert_job("hidden-queued", "queued", 0);
  exec("INSERT INTO hidden_jobs VALUES ('hidden', 1), ('hidden-queued', 1)");

  auto jobs = list_jobs(db());
  ASSERT_TRUE(jobs.has_value());
  std::vector<std::string> ids;
  for (const auto& j : *jobs) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"running", "queued-norow", "queued-1", "queued-2",
                                           "done-new", "done-old"}));
  EXPECT_EQ(jobs->at(1).queue_position, 0);

  // queued-norow is listed above but missing here, because this scan needs a queue row;
  // hidden-queued has one and is left out for being hidden.
  auto queued = list_queued_job_ids(db());
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, (std::vector<std::string>{"queued-1", "queued-2"}));

  EXPECT_TRUE(get_job_summary(db(), "hidden").has_value());
}

TEST_F(JobsTest, UnknownStoredStatusFailsTheWholeList) {
  insert_job("good", "queued", 1);
  // The CHECK on jobs.status would refuse the next row, so it is off for that one insert. "Queued"
  // differs from a legal text only in case, which shows that decoding is exact and that one bad
  // row fails the list instead of being skipped.
  exec("PRAGMA ignore_check_constraints = ON");
  insert_job("bad", "Queued", 2);
  exec("PRAGMA ignore_check_constraints = OFF");
  auto jobs = list_jobs(db());
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().code, "database_enum_invalid");
  EXPECT_FALSE(jobs.error().retryable);
}

TEST_F(JobsTest, TransitionWritesStatusAndEvent) {
  insert_job("j1", "running", 0, 100, 4, 10);
  // The row holds 4 completed units and the call passes 0: a transition writes the number as given
  // and may lower it, unlike update_job_progress.
  auto done = transition_job_status(db(), "j1", kQueuedOrRunning, JobStatus::kCancelled, 0,
                                    std::nullopt, false);
  ASSERT_TRUE(done.has_value()) << done.error().code;
  auto job = get_job_summary(db(), "j1");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->status, JobStatus::kCancelled);
  EXPECT_EQ(job->completed_units, 0);
  EXPECT_GT(job->updated_at, 100);
  // Numbers and booleans are stored as JSON strings in the event's metadata.
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'job_cancelled' AND entity_id = 'j1'"),
            R"({"completedUnits":"0","retryable":"false"})");

  insert_job("j2", "running", 1);
  ASSERT_TRUE(
      transition_job_status(db(), "j2", kRunning, JobStatus::kFailed, 0, "provider_timeout", true));
  EXPECT_EQ(text("SELECT error_code FROM jobs WHERE id = 'j2'"), "provider_timeout");
  EXPECT_EQ(count("SELECT retryable FROM jobs WHERE id = 'j2'"), 1);
  EXPECT_EQ(events("job_failed"), 1);
}

TEST_F(JobsTest, TransitionFromAWrongStateChangesNothing) {
  insert_job("j1", "completed", 0, 100, 10, 10);
  auto refused =
      transition_job_status(db(), "j1", kQueued, JobStatus::kRunning, 0, std::nullopt, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), make_error("invalid_job_transition", "error.generic", false));
  EXPECT_EQ(status_of("j1"), "completed");
  // An unchanged update time shows that the row was not written at all, which the status alone
  // would not prove.
  EXPECT_EQ(count("SELECT updated_at FROM jobs WHERE id = 'j1'"), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 0);

  auto missing =
      transition_job_status(db(), "nope", kQueued, JobStatus::kRunning, 0, std::nullopt, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), validation_error("job"));
}

TEST_F(JobsTest, TransitionWhoseCompareAndSetChangesNoRowFails) {
  insert_job("j1", "running", 0);
  // Stands in for a change between the read and the write: the update matches nothing.
  exec("CREATE TEMP TRIGGER skip_update BEFORE UPDATE ON jobs BEGIN SELECT RAISE(IGNORE); END;");
  // RAISE(IGNORE) makes SQLite skip the row without an error. The read still finds "running", so
  // the state check passes and only the number of changed rows can reveal the lost update.
  auto lost =
      transition_job_status(db(), "j1", kRunning, JobStatus::kCompleted, 10, std::nullopt, false);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), validation_error("job"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 0);
}

TEST_F(JobsTest, TransitionRollsBackWhenItsEventCannotBeStored) {
  insert_job("j1", "queued", 0);
  // From here on a history insert fails, so the status change made in the same transaction has to
  // be undone.
  break_history();
  auto failed =
      transition_job_status(db(), "j1", kQueued, JobStatus::kRunning, 0, std::nullopt, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "database_operation_failed");
  EXPECT_EQ(status_of("j1"), "queued");
}

TEST_F(JobsTest, CompletionAndArtifactCommitTogether) {
  insert_job("j1", "running", 0, 100, 3, 10);
  // An earlier attempt's row, as a kill before this change could leave it.
  exec(
      "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
      "created_at) VALUES ('old', 'j1', 'audio', 'projects/p/generated/j1.wav', 4, 1)");
  const AudioArtifactFile file{"new", "projects/p/generated/j1.wav", 44, std::string(64, 'a')};

  // The event cannot be stored: neither the row nor the status changes.
  break_history();
  auto failed = complete_job_with_artifact(db(), "j1", file);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "database_operation_failed");
  EXPECT_EQ(status_of("j1"), "running");
  EXPECT_EQ(text("SELECT id FROM job_artifacts WHERE job_id = 'j1'"), "old");
  EXPECT_EQ(count("SELECT completed_units FROM jobs WHERE id = 'j1'"), 3);

  // The file cannot be put in place: the same.
  exec("DROP TRIGGER refuse_history");
  // History can be written again, so place is the only step that fails. Its own error must come
  // back unchanged, and the new row and status written before it must be rolled back. The lambda
  // names Result<void> to give the return type the callback needs.
  auto unplaced = complete_job_with_artifact(db(), "j1", file,
                                             [] { return Result<void>(fail(filesystem_error())); });
  ASSERT_FALSE(unplaced.has_value());
  EXPECT_EQ(unplaced.error(), filesystem_error());
  EXPECT_EQ(status_of("j1"), "running");
  EXPECT_EQ(text("SELECT id FROM job_artifacts WHERE job_id = 'j1'"), "old");
}

TEST_F(JobsTest, ARetriedJobsCompletionReplacesItsArtifactRow) {
  insert_job("j1", "running", 0, 100, 3, 10);
  exec(
      "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
      "created_at) VALUES ('old', 'j1', 'audio', 'projects/p/generated/j1.wav', 4, 1)");
  const AudioArtifactFile file{"new", "projects/p/generated/j1.wav", 44, std::string(64, 'a')};
  int placed = 0;
  auto place = [&placed] {
    ++placed;
    return Result<void>();
  };
  ASSERT_TRUE(complete_job_with_artifact(db(), "j1", file, place).has_value());
  EXPECT_EQ(placed, 1);
  EXPECT_EQ(status_of("j1"), "completed");
  EXPECT_EQ(count("SELECT completed_units FROM jobs WHERE id = 'j1'"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_artifacts WHERE job_id = 'j1'"), 1);
  // Joining with || gives NULL if any part is NULL, so this also proves that the digest was
  // stored. No WHERE is needed, as the count above found the job's single row and no other job has
  // one yet.
  EXPECT_EQ(text("SELECT id || ' ' || byte_size || ' ' || sha256 FROM job_artifacts"),
            "new 44 " + std::string(64, 'a'));
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'job_completed' AND entity_id = 'j1'"),
            R"({"completedUnits":"10","retryable":"false"})");

  // A job that is no longer running (cancelled meanwhile) gets no row.
  insert_job("j2", "cancelled", 1);
  auto refused =
      complete_job_with_artifact(db(), "j2", {"x", "projects/p/generated/j2.wav", 1, ""}, place);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), validation_error("job"));
  EXPECT_EQ(placed, 1);  // its file is never put in place
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_artifacts WHERE job_id = 'j2'"), 0);
  EXPECT_EQ(status_of("j2"), "cancelled");
}

TEST_F(JobsTest, ProgressMovesForwardWithinTheTotalOfARunningJob) {
  insert_job("j1", "running", 0, 100, 2, 5);
  insert_job("q1", "queued", 1, 100, 0, 5);
  struct Case {
    const char* id;
    std::int64_t units;
    bool accepted;
  };
  // The cases run in order on the same row, which starts at 2 of 5. After 3 is accepted, 3 again
  // passes as no step back, while 2 is refused; before the first case it would have passed. 6
  // exceeds the total, and 5 just reaches it. A queued job and an unknown id give the same
  // "progress" error.
  const Case cases[] = {
      {"j1", 3, true},   {"j1", 3, true}, {"j1", 2, false}, {"j1", 6, false},
      {"j1", -1, false}, {"j1", 5, true}, {"q1", 1, false}, {"nope", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.units));
    auto job = update_job_progress(db(), c.id, c.units);
    if (c.accepted) {
      ASSERT_TRUE(job.has_value()) << job.error().code;
      EXPECT_EQ(job->completed_units, c.units);
      EXPECT_GT(job->updated_at, 100);
    } else {
      ASSERT_FALSE(job.has_value());
      EXPECT_EQ(job.error(), validation_error("progress"));
    }
  }
  // 5 is the last accepted value, so the refused calls left nothing behind.
  EXPECT_EQ(count("SELECT completed_units FROM jobs WHERE id = 'j1'"), 5);
  EXPECT_EQ(count("SELECT completed_units FROM jobs WHERE id = 'q1'"), 0);
}

TEST_F(JobsTest, RecoveryFailsRunningJobsAsRetryable) {
  // Finding no running job is a success with 0, not an error.
  auto none = recover_interrupted_jobs(db());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);

  insert_job("r1", "running", 0, 300);
  insert_job("r2", "running", 1, 200);
  insert_job("q1", "queued", 2, 100);
  auto found = recover_interrupted_jobs(db());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, 2);
  for (const char* id : {"r1", "r2"}) {
    auto job = get_job_summary(db(), id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status, JobStatus::kFailed);
    EXPECT_EQ(job->error_code, "app_interrupted");
    EXPECT_TRUE(job->retryable);
  }
  EXPECT_EQ(status_of("q1"), "queued");
  // Recovery has its own event type, and its metadata holds retryable alone, without the completed
  // units that a transition records.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE event_type = "
                  "'job_recovered_as_failed' AND safe_metadata_json = '{\"retryable\":\"true\"}'"),
            2);
}

TEST_F(JobsTest, RecoveryRollsBackEntirelyWhenAnEventFails) {
  insert_job("r1", "running", 0);
  break_history();
  auto failed = recover_interrupted_jobs(db());
  ASSERT_FALSE(failed.has_value());
  // Still running, so a later recovery can find the job again.
  EXPECT_EQ(status_of("r1"), "running");
}

}  // namespace
}  // namespace quorlen::database

/*
 * Checks both halves of a progress write together: the count kept in the jobs table and the events
 * recorded by a manual handle. The handle shares the fixture's state, so the SQL queries read what
 * the call under test wrote.
 */
#include "ipc/job_progress.h"

#include <gtest/gtest.h>

#include "app/testing/manual_app_handle.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

class JobProgressTest : public testing::StateTest {
 protected:
  JobProgressTest() : app(std::make_shared<app::testing::ManualAppHandle>(shared_state())) {
    // With three units in total, units_before 2 is the highest value the store can accept.
    exec(
        "INSERT INTO jobs(id, label, kind, status, engine_location, total_units, "
        "effective_settings_json, created_at, updated_at) VALUES ('j1', 'Job', "
        "'tts_synthesis', 'running', 'local', 3, '{}', 1, 1)");
  }
  std::shared_ptr<app::testing::ManualAppHandle> app;
};

TEST_F(JobProgressTest, WritesThenEmitsTheStoredSummary) {
  ASSERT_TRUE(advance_job_progress({app, "j1"}, 1).has_value());
  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "job-progress");
  EXPECT_NE(events[0].second.find(R"("id":"j1",)"), std::string::npos) << events[0].second;
  // Matched as text, so the order of the JSON fields counts too; units_before 1 is stored as 2.
  EXPECT_NE(events[0].second.find(R"("status":"running","engineLocation":"local",)"
                                  R"("completedUnits":2,"totalUnits":3,)"),
            std::string::npos)
      << events[0].second;
  EXPECT_EQ(count("SELECT completed_units FROM jobs WHERE id = 'j1'"), 2);

  // The same count again is accepted and announced again.
  ASSERT_TRUE(advance_job_progress({app, "j1"}, 1).has_value());
  EXPECT_EQ(app->events().size(), 2u);
}

TEST_F(JobProgressTest, ARefusedWriteEmitsNothing) {
  ASSERT_TRUE(advance_job_progress({app, "j1"}, 2).has_value());
  // The job stands at 3 of 3 here: 0 would write 1 and 3 would write 4.
  const std::int64_t refused[] = {0, 3};  // going down, past the total
  for (std::int64_t before : refused) {
    auto done = advance_job_progress({app, "j1"}, before);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), validation_error("progress"));
  }
  // A job cancelled while a unit was being made.
  exec("UPDATE jobs SET status = 'cancelled' WHERE id = 'j1'");
  // Count 3 again would be accepted for a running job, so the status alone causes this refusal.
  EXPECT_FALSE(advance_job_progress({app, "j1"}, 2).has_value());
  EXPECT_EQ(app->events().size(), 1u);
  auto missing = report_job_progress({app, "missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), validation_error("progress"));
}

}  // namespace
}  // namespace quorlen::ipc

/*
 * Does nothing when no state was ever managed; otherwise the worker stops first, because it shares
 * the database handle.
 */
#include "app/teardown.h"

#include "application/app_state.h"
#include "infrastructure/database/database.h"
#include "ipc/job_worker.h"

namespace quorlen::app {

void teardown_application(shell::Application& app) {
  auto state = app.state<application::AppState>();
  if (!state) return;
  ipc::stop_job_worker(*state);
  database::close_database(state->database_handle);
}

}  // namespace quorlen::app

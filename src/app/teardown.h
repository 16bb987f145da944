#pragma once

#include "platform/shell/shell.h"

namespace quorlen::app {

// The teardown step: stops the job worker, then closes the store's connection, so that the
// store is one file again when the process ends.
void teardown_application(shell::Application& app);

}  // namespace quorlen::app

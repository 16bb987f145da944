#pragma once

#include "common/app_error.h"
#include "platform/shell/shell.h"

namespace quorlen::app {

// The setup step: runs once after the port is bound and before the address is printed.
Result<void> setup_application(shell::Application& app);

}  // namespace quorlen::app

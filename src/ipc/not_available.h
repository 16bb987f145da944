#pragma once

#include "common/app_error.h"

namespace quorlen::ipc {

// The answer of a command whose work this build does not have yet:
// "command_not_available", "error.generic", not retryable, nothing else.
inline AppError command_not_available() {
  return make_error("command_not_available", "error.generic", false);
}

}  // namespace quorlen::ipc

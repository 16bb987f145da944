#pragma once

#include "platform/shell/context.h"

namespace quorlen::app {

// The compiled-in configuration: identity, the window "main", the asset scope, the
// granted shell commands, the embedded front end and the window icon. No input, no
// failure of its own.
shell::ApplicationContext make_application_context();

// Runs on the context thread of main and returns the context.
shell::ApplicationContext build_generated_context();

}  // namespace quorlen::app

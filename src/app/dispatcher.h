#pragma once

#include <memory>

#include "application/app_handle.h"
#include "platform/shell/shell.h"

namespace quorlen::app {

// Runs the program's command named by request.name and answers through responder
// (inline for a call command, from app.spawn / app.spawn_blocking for a task command).
// Returns false, leaving the responder unused, for a name that is not a program command.
bool dispatch_command(shell::Application& app, const shell::CommandRequest& request,
                      shell::Responder responder);

// The command handler main registers: hands every checked request to dispatch_command.
bool invoke_handler(shell::Application& app, const shell::CommandRequest& request,
                    shell::Responder responder);

// The application handle over app (its run time, events and managed state),
// for work started outside a command, such as the job worker at setup.
std::shared_ptr<application::AppHandle> make_app_handle(shell::Application& app);

}  // namespace quorlen::app

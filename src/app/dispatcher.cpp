#include "app/dispatcher.h"

namespace quorlen::app {

bool dispatch_command(shell::Application&, const shell::CommandRequest&, shell::Responder) {
  // No program command is registered yet.
  return false;
}

bool invoke_handler(shell::Application& app, const shell::CommandRequest& request,
                    shell::Responder responder) {
  return dispatch_command(app, request, std::move(responder));
}

}  // namespace quorlen::app

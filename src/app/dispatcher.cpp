/*
 * Carries a shell request to the program's commands. dispatch_command packs the request's name and
 * arguments, an application handle and an answer callback into one CommandCall, and dispatch_call
 * decides whether the name is known; its bool goes back to the caller unchanged. The handle keeps
 * no state of its own and forwards each call to the shell application.
 */
#include "app/dispatcher.h"

#include <memory>
#include <utility>

#include "app/command_call.h"
#include "app/command_dispatch.h"
#include "application/app_handle.h"

namespace quorlen::app {
namespace {

// The shell's application as handlers and tasks see it.
class ShellAppHandle : public application::AppHandle {
 public:
  explicit ShellAppHandle(shell::Application& app) : app_(app) {}

  void spawn(Job job) override { app_.spawn(std::move(job)); }
  void spawn_blocking(Job job) override { app_.spawn_blocking(std::move(job)); }
  void emit(std::string_view event, std::string_view payload_json) override {
    app_.emit(event, payload_json);
  }
  // Looked up by type on each call and not kept in the handle.
  std::shared_ptr<application::AppState> state() const override {
    return app_.state<application::AppState>();
  }
  dialog::DialogService& dialog() override { return app_.dialog(); }

 private:
  shell::Application& app_;  // lives for the whole run
};

}  // namespace

std::shared_ptr<application::AppHandle> make_app_handle(shell::Application& app) {
  return std::make_shared<ShellAppHandle>(app);
}

bool dispatch_command(shell::Application& app, const shell::CommandRequest& request,
                      shell::Responder responder) {
  // Owns the responder from here on. The lambda is not mutable, so resolve and reject run on a
  // const Responder; a failure's json travels the same way as a result's.
  auto answer = [responder = std::move(responder)](bool ok, std::string json) {
    if (ok) {
      responder.resolve(std::move(json));
    } else {
      responder.reject(std::move(json));
    }
  };
  return dispatch_call(std::make_unique<CommandCall>(request.name, request.args_json,
                                                     make_app_handle(app), std::move(answer)));
}

bool invoke_handler(shell::Application& app, const shell::CommandRequest& request,
                    shell::Responder responder) {
  return dispatch_command(app, request, std::move(responder));
}

}  // namespace quorlen::app

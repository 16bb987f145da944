#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "app/dispatcher.h"
#include "app/generated_context.h"
#include "app/setup.h"
#include "app/teardown.h"
#include "platform/dialog/dialog.h"
#include "platform/shell/shell.h"
#include "platform/shell/z85.h"

namespace {

// Building the whole configuration as one value needs more stack than the main thread has.
constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<quorlen::shell::ApplicationContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = quorlen::app::build_generated_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
  }
  return nullptr;
}

}  // namespace

int main() {
  using namespace quorlen;

  std::optional<std::string> key = shell::make_bridge_key();
  if (!key) fatal("the system random source failed");

  shell::Builder builder(*key);
  builder.dialog_service(dialog::make_dialog_service());
  builder.setup(&app::setup_application);
  builder.teardown(&app::teardown_application);
  builder.invoke_handler(&app::invoke_handler);
  builder.chosen_locale(&app::stored_locale);
  // A start listens on the port of the last run when it is free, so that an address kept
  // from it reaches this program's own pages.
  builder.keep_port_in("QuorlenData/listen-port");

  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::string message =
        std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc);
    fatal(message.c_str());
  }
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated context failed during its creation");

  auto app = builder.build(std::move(*job.context));
  if (!app) {
    // The error's own text is not shown.
    std::fputs("Quorlen failed to start.\n", stderr);
    return 1;
  }
  (*app)->run();
}

#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "application/app_state.h"
#include "platform/dialog/dialog.h"

namespace quorlen::application {

// The running application as command handlers, tasks and the job worker see
// it: the asynchronous run time, events to the window and the managed state.
// It outlives every job it runs; tasks keep a shared reference to it.
class AppHandle {
 public:
  using Job = std::function<void()>;

  virtual ~AppHandle() = default;

  // Runs job on the run time's worker threads; returns at once.
  virtual void spawn(Job job) = 0;
  // Runs job on the separate pool for work that blocks (dialogs, processes,
  // transcription, large files); returns at once.
  virtual void spawn_blocking(Job job) = 0;
  // Sends an event with a JSON payload to the window. Thread-safe.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // The managed state; null until setup has built it.
  virtual std::shared_ptr<AppState> state() const = 0;
  // The file and message dialogs. Every call blocks: use it on the blocking pool.
  virtual dialog::DialogService& dialog() = 0;
};

}  // namespace quorlen::application

#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/command_call.h"
#include "app/command_dispatch.h"
#include "application/app_handle.h"

namespace quorlen::app::testing {

// An application handle whose run time only queues jobs; the test runs them
// when it chooses, so task timing is deterministic.
class ManualAppHandle : public application::AppHandle {
 public:
  explicit ManualAppHandle(std::shared_ptr<application::AppState> state)
      : state_(std::move(state)) {}

  void spawn(Job job) override { queue(std::move(job)); }
  void spawn_blocking(Job job) override { queue(std::move(job)); }
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  std::shared_ptr<application::AppState> state() const override { return state_; }
  // Dialogs fail as unavailable until a test sets its own service.
  dialog::DialogService& dialog() override { return *dialog_; }
  void set_dialog(std::unique_ptr<dialog::DialogService> service) { dialog_ = std::move(service); }

  // The events emitted so far, as (name, payload JSON), in order.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Runs queued jobs, including those they queue, until none is left.
  int run_queued() {
    int ran = 0;
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return ran;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++ran;
    }
  }

 private:
  void queue(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }

  std::shared_ptr<application::AppState> state_;
  std::unique_ptr<dialog::DialogService> dialog_ =
      dialog::make_unavailable_dialog_service(dialog::DialogUnavailableCause::no_display);
  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Every answer one call received.
struct AnswerLog {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> answers;

  AnswerFn sink() {
    return [this](bool ok, std::string json) {
      std::lock_guard lock(mutex);
      answers.emplace_back(ok, std::move(json));
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

struct Invocation {
  bool known = false;
  std::shared_ptr<AnswerLog> log = std::make_shared<AnswerLog>();
};

// Dispatches one call with args (none: a raw-bytes payload).
inline Invocation invoke(const std::shared_ptr<application::AppHandle>& app, std::string name,
                         std::optional<std::string> args) {
  Invocation result;
  auto log = result.log;
  result.known = dispatch_call(
      std::make_unique<CommandCall>(std::move(name), std::move(args), app, log->sink()));
  return result;
}

}  // namespace quorlen::app::testing

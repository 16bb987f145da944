#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_handle.h"
#include "common/app_error.h"
#include "common/json_reader.h"

namespace quorlen::app {

// Delivers the one answer of a call: ok with the result JSON, or a failure
// with its JSON (an error object or a JSON string).
using AnswerFn = std::function<void(bool ok, std::string json)>;

// One command call, owned by the dispatcher or the task it moved into. It is
// answered at most once; later answers are dropped.
class CommandCall : public std::enable_shared_from_this<CommandCall> {
 public:
  // args_json: the arguments object as JSON text, or none for a call whose
  // payload was raw bytes.
  CommandCall(std::string name, std::optional<std::string> args_json,
              std::shared_ptr<application::AppHandle> app, AnswerFn answer);
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  const std::string& name() const { return name_; }
  application::AppHandle& app() const { return *app_; }
  const std::shared_ptr<application::AppHandle>& app_ptr() const { return app_; }

  // The argument `key` read as T. On failure the call is rejected with the
  // shell's invalid-arguments text and none is returned.
  template <typename T>
  std::optional<T> arg(std::string_view key) {
    auto value = argument_value(key);
    if (!value) return std::nullopt;
    json::ReadContext context{args_ ? &*args_ : nullptr, true};
    auto read = json::read_value<T>(**value, context);
    if (!read) {
      reject_invalid_args(key, read.error());
      return std::nullopt;
    }
    return std::move(*read);
  }

  // The managed state; when there is none the call is rejected with the
  // shell's text and null is returned.
  std::shared_ptr<application::AppState> state();

  void resolve(std::string result_json);
  void reject(std::string failure_json);
  // Rejects with text as a JSON string.
  void reject_text(std::string_view text);
  // Rejects with the error object of error.
  void fail(AppError error);
  // Answers a handler's result: the value written by write, or the error object.
  template <typename T, typename W>
  void answer(Result<T> result, W&& write) {
    if (!result) return fail(std::move(result.error()));
    resolve(write(std::move(*result)));
  }
  // Answers null or the error object.
  void answer(Result<void> result);

  bool answered() const { return answered_.load(); }

  // Moves the rest of the call onto the pool for blocking work, so a task that
  // waits (network, dialogs, processes) never holds a run-time thread. work
  // must answer the call; if it throws or returns unanswered, the call answers
  // command_failed. The call must be owned by a shared pointer, as every
  // dispatched call is. At most once per call.
  void hand_on_blocking(std::function<void(CommandCall&)> work);
  // True once the call was handed on: its handler's return does not end it.
  bool handed_on() const { return handed_on_.load(); }

 private:
  // The member `key` of the arguments; rejects the call and answers none when
  // the payload is not a JSON object or lacks the member.
  std::optional<const json::Value*> argument_value(std::string_view key);
  void reject_invalid_args(std::string_view key, std::string_view reason);
  void deliver(bool ok, std::string json);

  std::string name_;
  std::optional<std::string> args_json_;
  std::optional<json::Document> args_;  // parsed on first use
  std::optional<std::string> parse_error_;
  bool parsed_ = false;
  std::shared_ptr<application::AppHandle> app_;
  AnswerFn answer_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> handed_on_{false};
};

// Runs work on call; a throw answers command_failed, and so does a return
// that leaves the call neither answered nor handed on.
void run_guarded(CommandCall& call, const std::function<void(CommandCall&)>& work);

}  // namespace quorlen::app

/*
 * Reads the arguments of one command call from its JSON payload on demand and carries the outcome
 * back to the caller. Success, failure and plain text all end in `deliver`, where an atomic flag
 * lets only the first answer through. Work runs either under `run_guarded` or, once handed on, in
 * a pool task that keeps the call alive. Both turn an exception or a silent return into
 * `command_failed`, so the caller is not left waiting.
 */
#include "app/command_call.h"

#include <algorithm>

#include "common/error_object.h"
#include "common/json_writer.h"
#include "common/records/request_records.h"

namespace quorlen::app {

CommandCall::CommandCall(std::string name, std::optional<std::string> args_json,
                         std::shared_ptr<application::AppHandle> app, AnswerFn answer)
    : name_(std::move(name)),
      args_json_(std::move(args_json)),
      app_(std::move(app)),
      answer_(std::move(answer)) {}

// The returned pointer leads into `args_`, which is filled once and then kept, so it is valid as
// long as the call is.
std::optional<const json::Value*> CommandCall::argument_value(std::string_view key) {
  if (!args_json_) {
    reject_invalid_args(key, "command " + name_ + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload");
    return std::nullopt;
  }
  // The flag is set before parsing, so a failed parse is remembered too: a later argument finds
  // `parse_error_` filled instead of parsing the text again.
  if (!parsed_) {
    parsed_ = true;
    auto document = json::Document::parse(*args_json_);
    if (document) {
      args_ = std::move(*document);
    } else {
      parse_error_ = std::move(document.error());
    }
  }
  if (!args_) {
    reject_invalid_args(key, *parse_error_);
    return std::nullopt;
  }
  const json::Value& root = args_->root();
  if (root.is_object()) {
    // As in every record: a key given twice is refused, not taken at its first value.
    if (const auto* repeated = args_->repeated_keys(root);
        repeated != nullptr &&
        std::find(repeated->begin(), repeated->end(), key) != repeated->end()) {
      reject_invalid_args(key, json::duplicate_field(key));
      return std::nullopt;
    }
    auto it = root.find(key);
    if (it != root.end()) return &*it;
  }
  // A root that is not an object also ends here, so a payload of `[]` is reported as a missing
  // key.
  reject_invalid_args(key, "command " + name_ + " missing required key " + std::string(key));
  return std::nullopt;
}

void CommandCall::reject_invalid_args(std::string_view key, std::string_view reason) {
  reject_text(invalid_args_text(name_, key, reason));
}

std::shared_ptr<application::AppState> CommandCall::state() {
  auto state = app_ ? app_->state() : nullptr;
  if (!state) {
    reject_text("state not managed for field `state` on command `" + name_ +
                "`. You must call `.manage()` before using this command");
  }
  return state;
}

void CommandCall::deliver(bool ok, std::string json) {
  bool expected = false;
  // Two threads may answer at once; the exchange succeeds for one of them, and the other returns
  // without touching `answer_`.
  if (!answered_.compare_exchange_strong(expected, true)) return;
  answer_(ok, std::move(json));
}

void CommandCall::resolve(std::string result_json) { deliver(true, std::move(result_json)); }
void CommandCall::reject(std::string failure_json) { deliver(false, std::move(failure_json)); }
void CommandCall::reject_text(std::string_view text) { deliver(false, json::quote(text)); }
void CommandCall::fail(AppError error) { deliver(false, serialize_app_error(std::move(error))); }

void CommandCall::hand_on_blocking(std::function<void(CommandCall&)> work) {
  // Stays set: the handing thread may look at it only after this work began,
  // and must not answer for it then.
  handed_on_.store(true);
  app_->spawn_blocking([self = shared_from_this(), work = std::move(work)] {
    try {
      work(*self);
    } catch (...) {
      self->fail(make_error("command_failed", "error.generic", false));
    }
    if (!self->answered()) self->fail(make_error("command_failed", "error.generic", false));
  });
}

void run_guarded(CommandCall& call, const std::function<void(CommandCall&)>& work) {
  try {
    work(call);
  } catch (...) {
    call.fail(make_error("command_failed", "error.generic", false));
  }
  // Without the second test, a call whose work still waits on the pool would be answered
  // `command_failed` here, and its real answer would then be dropped.
  if (!call.answered() && !call.handed_on()) {
    call.fail(make_error("command_failed", "error.generic", false));
  }
}

void CommandCall::answer(Result<void> result) {
  if (!result) return fail(std::move(result.error()));
  resolve("null");
}

}  // namespace quorlen::app

#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/dialog/dialog.h"

namespace quorlen::dialog::testing {

// A save dialog that answers from a queue and records what it was asked; no
// answer left, and every other dialog, is dialog_unavailable_error (no display).
class FakeSaveDialog : public DialogService {
 public:
  std::deque<Result<std::optional<std::filesystem::path>>> answers;
  std::vector<SaveFileOptions> asked;

  Result<std::optional<std::vector<std::filesystem::path>>> open_files(
      const OpenFileOptions&) override {
    return fail(dialog_unavailable_error(DialogUnavailableCause::no_display));
  }
  Result<std::optional<std::filesystem::path>> save_file(const SaveFileOptions& options) override {
    asked.push_back(options);
    if (answers.empty()) return fail(dialog_unavailable_error(DialogUnavailableCause::no_display));
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  Result<std::optional<std::filesystem::path>> pick_folder(const FolderOptions&) override {
    return fail(dialog_unavailable_error(DialogUnavailableCause::no_display));
  }
  Result<bool> message(const MessageOptions&) override {
    return fail(dialog_unavailable_error(DialogUnavailableCause::no_display));
  }
};

}  // namespace quorlen::dialog::testing

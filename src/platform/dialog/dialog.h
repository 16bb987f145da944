#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/app_error.h"

namespace quorlen::dialog {

struct FileFilter {
  std::string name{};
  std::vector<std::string> extensions{};  // without the dot: "wav"
};

struct OpenFileOptions {
  std::string title{};
  std::vector<FileFilter> filters{};
  bool multiple = false;
  std::optional<std::filesystem::path> directory{};
};

struct SaveFileOptions {
  std::string title{};
  std::vector<FileFilter> filters{};
  std::optional<std::filesystem::path> directory{};
  std::string file_name{};  // suggested name; may be empty
};

struct FolderOptions {
  std::string title{};
  std::optional<std::filesystem::path> directory{};
};

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

struct MessageOptions {
  std::string title{};
  std::string message{};
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
};

// File and message dialogs. Cancel answers nothing (or false for a message). Every call
// blocks until the user answers: run it off the dispatcher thread.
class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual Result<std::optional<std::vector<std::filesystem::path>>> open_files(
      const OpenFileOptions& options) = 0;
  virtual Result<std::optional<std::filesystem::path>> save_file(
      const SaveFileOptions& options) = 0;
  virtual Result<std::optional<std::filesystem::path>> pick_folder(
      const FolderOptions& options) = 0;
  // True for OK or Yes.
  virtual Result<bool> message(const MessageOptions& options) = 0;
};

// Why no dialog can be shown here: no display is named, zenity is not installed, or
// zenity cannot open the display that is named (no server there, or no access to it).
enum class DialogUnavailableCause { no_display, zenity_missing, display_unreachable };

// "dialog_unavailable", "error.dialogUnavailable", not retryable, safeDetails {cause}:
// "no_display", "zenity_missing" or "display_unreachable"; the last one also names the
// display variables that are set, as {display}: "WAYLAND_DISPLAY,DISPLAY" when both are.
AppError dialog_unavailable_error(DialogUnavailableCause cause);

// What a command answers for a failed dialog: "dialog_unavailable" as it stands, so the page
// can say why no dialog appears; any other failure as the command's own error.
AppError dialog_failure(const AppError& error, AppError otherwise);

// The scripted backend when QUORLEN_TEST_DIALOG_SCRIPT names a file (test harnesses
// only), zenity when a display exists and zenity is installed, otherwise a service whose
// every call fails with dialog_unavailable_error() naming which of the two is missing.
std::unique_ptr<DialogService> make_dialog_service();

// Answers from a script file, one line per dialog in call order:
//   open PATH[<TAB>PATH...] | save PATH | folder PATH | message ok|cancel|yes|no
// or "<kind> cancel". A line of the wrong kind, no line left, or a script that cannot be
// read fails the call with "dialog_failed".
std::unique_ptr<DialogService> make_scripted_dialog_service(std::filesystem::path script);

// A service whose every call fails with dialog_unavailable_error(cause).
std::unique_ptr<DialogService> make_unavailable_dialog_service(DialogUnavailableCause cause);

// Runs zenity_path for each dialog. Exit 0 is the answer and exit 1 Cancel, unless zenity
// says on standard error that it cannot open the display: then dialog_unavailable_error
// (display_unreachable), since no dialog was ever shown.
std::unique_ptr<DialogService> make_zenity_dialog_service(std::string zenity_path);

// The zenity arguments for each dialog (exposed for tests).
std::vector<std::string> zenity_open_args(const OpenFileOptions& options);
std::vector<std::string> zenity_save_args(const SaveFileOptions& options);
std::vector<std::string> zenity_folder_args(const FolderOptions& options);
std::vector<std::string> zenity_message_args(const MessageOptions& options);

}  // namespace quorlen::dialog

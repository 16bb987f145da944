/*
 * Shows file and message dialogs by running zenity, or answers them from a script or with a fixed
 * error; make_dialog_service() chooses among these three backends when it is called. They share
 * one convention: an error means that no answer was obtained, while an empty optional (false for a
 * message) means the user declined. With zenity, the options become an argument list, run() starts
 * the program and sorts its exit status, and the calling method turns the output into paths. The
 * scripted backend counts the lines it has used, so its calls have to come in the script's order.
 */
#include "platform/dialog/dialog.h"

#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>

#include "common/enum_text.h"
#include "platform/display.h"
#include "platform/process.h"

namespace quorlen {

// The texts stand in the order of the enumerators in dialog.h; keep both in step when a cause is
// added. They leave the program as the "cause" detail of the error.
template <>
struct EnumTexts<dialog::DialogUnavailableCause> {
  static constexpr std::string_view kName = "DialogUnavailableCause";
  static constexpr std::array<std::string_view, 3> kTexts{"no_display", "zenity_missing",
                                                          "display_unreachable"};
};

}  // namespace quorlen

namespace quorlen::dialog {

namespace fs = std::filesystem;

AppError dialog_unavailable_error(DialogUnavailableCause cause) {
  AppError error = make_error("dialog_unavailable", "error.dialogUnavailable", false);
  std::map<std::string, std::string> details{{"cause", std::string(enum_text(cause))}};
  if (cause == DialogUnavailableCause::display_unreachable) {
    std::string names;
    for (const std::string& name : platform::display_variables()) {
      if (!names.empty()) names += ',';
      names += name;
    }
    details.emplace("display", std::move(names));
  }
  error.safe_details = std::move(details);
  return error;
}

// The match is on the code alone, and the error is passed on whole, so its cause and display
// details survive.
AppError dialog_failure(const AppError& error, AppError otherwise) {
  if (error.code == "dialog_unavailable") return error;
  return otherwise;
}

namespace {

// The general failure of a backend, which dialog_failure() replaces with the command's own error.
AppError dialog_failed_error() { return make_error("dialog_failed", "error.generic", false); }

class UnavailableDialogs final : public DialogService {
 public:
  explicit UnavailableDialogs(DialogUnavailableCause cause) : cause_(cause) {}

  Result<std::optional<std::vector<fs::path>>> open_files(const OpenFileOptions&) override {
    return fail(dialog_unavailable_error(cause_));
  }
  Result<std::optional<fs::path>> save_file(const SaveFileOptions&) override {
    return fail(dialog_unavailable_error(cause_));
  }
  Result<std::optional<fs::path>> pick_folder(const FolderOptions&) override {
    return fail(dialog_unavailable_error(cause_));
  }
  Result<bool> message(const MessageOptions&) override {
    return fail(dialog_unavailable_error(cause_));
  }

 private:
  DialogUnavailableCause cause_;
};

// Reads the script again for each dialog and keeps only the number of lines already used, so lines
// appended while the program runs are still found.
class ScriptedDialogs final : public DialogService {
 public:
  explicit ScriptedDialogs(fs::path script) : script_(std::move(script)) {}

  Result<std::optional<std::vector<fs::path>>> open_files(const OpenFileOptions& options) override {
    auto answer = next("open");
    if (!answer) return fail(answer.error());
    if (!*answer) return std::optional<std::vector<fs::path>>();
    std::vector<fs::path> paths;
    size_t start = 0;
    const std::string& text = **answer;
    // Splits at tabs and skips empty pieces. For "/a<TAB>/b" (5 characters) start goes 0, 3, 6 and
    // the loop ends with two paths.
    while (start <= text.size()) {
      size_t end = text.find('\t', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) paths.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    // Cancel was answered above, so a line without a path is a script mistake, as are two paths
    // for a dialog that takes one.
    if (paths.empty() || (!options.multiple && paths.size() > 1)) {
      return fail(dialog_failed_error());
    }
    return std::optional(std::move(paths));
  }

  Result<std::optional<fs::path>> save_file(const SaveFileOptions&) override {
    return single("save");
  }

  Result<std::optional<fs::path>> pick_folder(const FolderOptions&) override {
    return single("folder");
  }

  Result<bool> message(const MessageOptions&) override {
    auto answer = next("message");
    if (!answer) return fail(answer.error());
    // "message cancel" arrives here as an empty optional and counts as No.
    if (!*answer) return false;
    if (**answer == "ok" || **answer == "yes") return true;
    if (**answer == "no") return false;
    return fail(dialog_failed_error());
  }

 private:
  // Takes the rest of the line as one path; unlike open_files(), it doesn't split at tabs.
  Result<std::optional<fs::path>> single(const std::string& kind) {
    auto answer = next(kind);
    if (!answer) return fail(answer.error());
    if (!*answer) return std::optional<fs::path>();
    return std::optional(fs::path(**answer));
  }

  // The next line's answer when it has the expected kind; nothing for "cancel".
  Result<std::optional<std::string>> next(const std::string& kind) {
    // Held from reading used_ to raising it, so two dialogs asked for at once can't get the same
    // line.
    std::lock_guard lock(mutex_);
    std::ifstream in(script_);
    if (!in) return fail(dialog_failed_error());
    std::string line;
    size_t index = 0;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line.front() == '#') continue;
      // index counts only lines that are neither blank nor comments. With used_ at 2, the first
      // two such lines are passed over and the third is the answer.
      if (index++ < used_) continue;
      // Counted before the kind is checked, so a line of the wrong kind is used up and the next
      // call goes on to the line after it.
      ++used_;
      // Only the first space separates, so "open /tmp/my take.wav" gives the kind "open" and the
      // path "/tmp/my take.wav".
      size_t space = line.find(' ');
      std::string got = line.substr(0, space);
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (got != kind) return fail(dialog_failed_error());
      if (rest == "cancel") return std::optional<std::string>();
      return std::optional(rest);
    }
    return fail(dialog_failed_error());
  }

  fs::path script_;
  std::mutex mutex_;
  size_t used_ = 0;  // answered lines
};

// A filter "Audio" with wav and flac becomes "--file-filter=Audio | *.wav *.flac".
std::string filter_arg(const FileFilter& filter) {
  std::string arg = "--file-filter=" + filter.name + " |";
  for (const std::string& ext : filter.extensions) arg += " *." + ext;
  return arg;
}

// The closing slash makes zenity open inside the folder; without it, the last part of the path
// would be taken as a name to select in the parent. Without a directory the prefix is empty, so a
// suggested file name stands alone.
std::string folder_prefix(const std::optional<fs::path>& directory) {
  if (!directory) return {};
  std::string text = directory->string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

class ZenityDialogs final : public DialogService {
 public:
  explicit ZenityDialogs(std::string zenity) : zenity_(std::move(zenity)) {}

  Result<std::optional<std::vector<fs::path>>> open_files(const OpenFileOptions& options) override {
    auto out = run(zenity_open_args(options));
    if (!out) return fail(out.error());
    if (!*out) return std::optional<std::vector<fs::path>>();
    std::vector<fs::path> paths;
    size_t start = 0;
    const std::string& text = **out;
    // Splits at the newline that zenity_open_args() sets as separator. The output's own last
    // newline adds no path: "/a\n/b\n" gives two, and the loop stops at 6.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) paths.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    // Success without any path is treated as Cancel, so a caller that gets a list can rely on at
    // least one entry.
    if (paths.empty()) return std::optional<std::vector<fs::path>>();
    return std::optional(std::move(paths));
  }

  Result<std::optional<fs::path>> save_file(const SaveFileOptions& options) override {
    return single(zenity_save_args(options));
  }

  Result<std::optional<fs::path>> pick_folder(const FolderOptions& options) override {
    return single(zenity_folder_args(options));
  }

  Result<bool> message(const MessageOptions& options) override {
    auto out = run(zenity_message_args(options));
    if (!out) return fail(out.error());
    // Only the exit status matters here: OK and Yes print nothing, yet run() returns their empty
    // output as a value, while exit 1 gives no value and so false.
    return out->has_value();
  }

 private:
  Result<std::optional<fs::path>> single(std::vector<std::string> args) {
    auto out = run(std::move(args));
    if (!out) return fail(out.error());
    if (!*out) return std::optional<fs::path>();
    // zenity ends the path with a newline, which would otherwise become part of the file name.
    std::string text = **out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return std::optional<fs::path>();
    return std::optional(fs::path(text));
  }

  // zenity answers 0 with its output, 1 for cancel or No; anything else is a failure.
  // GTK exits 1 too when it cannot open the display, before any window exists, and says
  // so on standard error ("Gtk-WARNING **: cannot open display: :99"): that is no Cancel.
  Result<std::optional<std::string>> run(std::vector<std::string> args) {
    args.insert(args.begin(), zenity_);
    auto out = platform::run_process_captured(args);
    // A zenity ended by a signal has no exit code to read, so it is a failure and not a Cancel.
    if (!out || !WIFEXITED(out->wait_status)) return fail(dialog_failed_error());
    const int code = WEXITSTATUS(out->wait_status);
    if (code == 0) return std::optional(std::move(out->standard_output));
    if (code == 1) {
      if (out->standard_error.find(kCannotOpenDisplay) != std::string::npos) {
        return fail(dialog_unavailable_error(DialogUnavailableCause::display_unreachable));
      }
      return std::optional<std::string>();
    }
    return fail(dialog_failed_error());
  }

  // Just the fixed middle of GTK's message, as the text before it and the display name after it
  // vary.
  static constexpr std::string_view kCannotOpenDisplay = "cannot open display";

  std::string zenity_;
};

}  // namespace

std::vector<std::string> zenity_open_args(const OpenFileOptions& options) {
  std::vector<std::string> args{"--file-selection", "--title=" + options.title};
  if (options.multiple) {
    args.push_back("--multiple");
    // zenity's default separator "|" may well occur in a file name; open_files() splits at the
    // newline instead, so the two have to change together.
    args.push_back("--separator=\n");
  }
  if (options.directory) args.push_back("--filename=" + folder_prefix(options.directory));
  for (const FileFilter& filter : options.filters) args.push_back(filter_arg(filter));
  return args;
}

std::vector<std::string> zenity_save_args(const SaveFileOptions& options) {
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite",
                                "--title=" + options.title};
  // "/home/a" and "take.wav" give "/home/a/take.wav". With neither a folder nor a name, the option
  // is left out and zenity starts where it likes.
  std::string name = folder_prefix(options.directory) + options.file_name;
  if (!name.empty()) args.push_back("--filename=" + name);
  for (const FileFilter& filter : options.filters) args.push_back(filter_arg(filter));
  return args;
}

std::vector<std::string> zenity_folder_args(const FolderOptions& options) {
  std::vector<std::string> args{"--file-selection", "--directory", "--title=" + options.title};
  if (options.directory) args.push_back("--filename=" + folder_prefix(options.directory));
  return args;
}

std::vector<std::string> zenity_message_args(const MessageOptions& options) {
  std::vector<std::string> args;
  // The kind selects the dialog only when there is a single button. With two buttons it has no
  // effect: a warning with OK and Cancel is shown as a question.
  if (options.buttons == MessageButtons::ok) {
    switch (options.kind) {
      case MessageKind::info:
        args.push_back("--info");
        break;
      case MessageKind::warning:
        args.push_back("--warning");
        break;
      case MessageKind::error:
        args.push_back("--error");
        break;
    }
  } else {
    args.push_back("--question");
    // zenity labels a question Yes and No by itself, which suits yes_no; only OK and Cancel need
    // their own labels.
    if (options.buttons == MessageButtons::ok_cancel) {
      args.push_back("--ok-label=OK");
      args.push_back("--cancel-label=Cancel");
    }
  }
  args.push_back("--title=" + options.title);
  // --no-markup: the text is shown as it stands, never read as Pango markup.
  args.push_back("--no-markup");
  args.push_back("--text=" + options.message);
  return args;
}

std::unique_ptr<DialogService> make_scripted_dialog_service(fs::path script) {
  return std::make_unique<ScriptedDialogs>(std::move(script));
}

std::unique_ptr<DialogService> make_zenity_dialog_service(std::string zenity_path) {
  return std::make_unique<ZenityDialogs>(std::move(zenity_path));
}

std::unique_ptr<DialogService> make_dialog_service() {
  const char* script = std::getenv("QUORLEN_TEST_DIALOG_SCRIPT");
  // Checked first, so a scripted run needs neither a display nor zenity. An empty variable counts
  // as unset.
  if (script != nullptr && script[0] != '\0') return make_scripted_dialog_service(script);
  // Tested before zenity is looked for, so when both are missing the cause reported is no_display.
  // A variable that is set says nothing about whether the display answers; run() finds that out
  // with the first dialog.
  if (platform::display_variables().empty()) {
    return make_unavailable_dialog_service(DialogUnavailableCause::no_display);
  }
  if (auto zenity = platform::find_program("zenity")) return make_zenity_dialog_service(*zenity);
  return make_unavailable_dialog_service(DialogUnavailableCause::zenity_missing);
}

std::unique_ptr<DialogService> make_unavailable_dialog_service(DialogUnavailableCause cause) {
  return std::make_unique<UnavailableDialogs>(cause);
}

}  // namespace quorlen::dialog

/*
 * Checks the dialog services by their results: one replays a script file, one runs a zenity
 * program, and one is what make_dialog_service gives for the current environment. File and folder
 * answers have two layers: the outer result says whether the dialog worked, and the optional
 * inside it is empty when the user cancelled. For zenity, the tests write small shell scripts into
 * a temporary directory and run those instead, so no window opens. The argument lists are checked
 * on their own, without running anything.
 */
#include "platform/dialog/dialog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/testing/temp_dir.h"

namespace quorlen::dialog {
namespace {

using testing::ScopedEnv;

// The "# answers" line takes no turn, so the first call gets /a/one.wav. A tab separates the paths
// of one answer: the second open line gives two files to the dialog that allows several.
TEST(ScriptedDialogs, AnswersInScriptOrder) {
  testing::TempDir dir;
  testing::write_text(dir / "script",
                      "# answers\n"
                      "open /a/one.wav\n"
                      "open /a/one.wav\t/a/two.wav\n"
                      "save /b/out.wav\n"
                      "folder cancel\n"
                      "message yes\n"
                      "message no\n");
  auto dialogs = make_scripted_dialog_service(dir / "script");
  auto one = dialogs->open_files({.title = "Open"});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, std::vector<std::filesystem::path>{"/a/one.wav"});
  auto two = dialogs->open_files({.title = "Open", .multiple = true});
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->size(), 2u);
  auto save = dialogs->save_file({.title = "Save"});
  ASSERT_TRUE(save && *save);
  EXPECT_EQ(**save, "/b/out.wav");
  // "folder cancel" is a call that worked and picked nothing: the result holds a value, and that
  // value is an empty optional.
  auto folder = dialogs->pick_folder({});
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  EXPECT_EQ(dialogs->message({}), true);
  EXPECT_EQ(dialogs->message({}), false);
  // the script is used up
  EXPECT_FALSE(dialogs->message({}));
}

TEST(ScriptedDialogs, RefusesAnAnswerOfTheWrongKind) {
  testing::TempDir dir;
  testing::write_text(dir / "script", "save /x.wav\nopen /a.wav\t/b.wav\n");
  auto dialogs = make_scripted_dialog_service(dir / "script");
  // The script's first answer is for a save dialog, so asking to open a file must fail instead of
  // taking /x.wav.
  EXPECT_FALSE(dialogs->open_files({}));
  // two paths for a single-file dialog
  EXPECT_FALSE(dialogs->open_files({.multiple = false}));
}

TEST(DialogService, SaysWhyNoDialogCanBeShown) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "with");
  // Exit code 1 with nothing on standard error is how zenity reports Cancel, so this script stands
  // for a display that works.
  testing::write_text(dir / "with" / "zenity", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(dir / "with" / "zenity", std::filesystem::perms::owner_all);
  // zenity as GTK ends it when DISPLAY names no server it can reach.
  std::filesystem::create_directories(dir / "unreachable");
  // The doubled backslashes leave \n for the shell's printf to turn into line breaks, and %s takes
  // the DISPLAY the script inherits. In the Wayland-only case that is empty, so the message ends
  // without a display name and must still be recognised.
  testing::write_text(dir / "unreachable" / "zenity",
                      "#!/bin/sh\n"
                      "printf '\\n(zenity:4242): Gtk-WARNING **: 01:44:18.009: "
                      "cannot open display: %s\\n' \"$DISPLAY\" >&2\n"
                      "exit 1\n");
  std::filesystem::permissions(dir / "unreachable" / "zenity", std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    const char* display;
    const char* wayland;
    std::string path;
    const char* cause;                // "" when zenity answers (here: cancel)
    const char* variables = nullptr;  // the display variables named, when any
  };
  // When both variables are set they are expected in one string, joined by a comma with
  // WAYLAND_DISPLAY first. Cases that fail before zenity can run name no variables.
  const Case cases[] = {
      {"no display", "", "", (dir / "with").string(), "no_display"},
      {"X without zenity", ":99", "", (dir / "empty").string(), "zenity_missing"},
      {"Wayland without zenity", "", "wayland-0", (dir / "empty").string(), "zenity_missing"},
      {"display and zenity", ":99", "", (dir / "with").string(), ""},
      {"an X display zenity cannot open", ":97", "", (dir / "unreachable").string(),
       "display_unreachable", "DISPLAY"},
      {"a Wayland display zenity cannot open", "", "wayland-9", (dir / "unreachable").string(),
       "display_unreachable", "WAYLAND_DISPLAY"},
      {"neither display can be opened", ":97", "wayland-9", (dir / "unreachable").string(),
       "display_unreachable", "WAYLAND_DISPLAY,DISPLAY"},
  };
  // Held empty through all the cases, so that a value inherited from the caller's environment has
  // no part in the outcome.
  ScopedEnv script("QUORLEN_TEST_DIALOG_SCRIPT", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    // PATH becomes the case's directory alone, which hides a zenity installed on the machine. The
    // service is made after all three overrides are in place, and they last for one pass of the
    // loop.
    ScopedEnv path("PATH", c.path);
    auto answer = make_dialog_service()->pick_folder({});
    if (*c.cause == '\0') {
      ASSERT_TRUE(answer);
      EXPECT_FALSE(*answer);
      continue;
    }
    ASSERT_FALSE(answer);
    AppError expected = make_error("dialog_unavailable", "error.dialogUnavailable", false);
    expected.safe_details = std::map<std::string, std::string>{{"cause", c.cause}};
    // The "display" detail is expected only in the unreachable cases; the others must carry the
    // cause alone.
    if (c.variables != nullptr) expected.safe_details->emplace("display", c.variables);
    EXPECT_EQ(answer.error(), expected);
  }
}

// dialog_failure takes the dialog's error first and the caller's own second. A dialog_unavailable
// error comes back unchanged, while dialog_failed is replaced by the caller's
// export_dialog_failed.
TEST(DialogService, OnlyUnavailabilityPassesThroughToTheCaller) {
  const AppError own = make_error("export_dialog_failed", "error.generic", true);
  const AppError missing = dialog_unavailable_error(DialogUnavailableCause::zenity_missing);
  EXPECT_EQ(dialog_failure(missing, own), missing);
  EXPECT_EQ(dialog_failure(make_error("dialog_failed", "error.generic", false), own), own);
}

// Exit code 1 means both Cancel and a display that cannot be opened, so only the text on standard
// error tells them apart. The text alone does not decide either: the last case prints the same
// message with code 255 and must give dialog_failed.
TEST(ZenityDialogs, ADisplayThatCannotBeOpenedIsNoCancel) {
  // A stand-in for zenity that writes err to standard error and exits with code.
  struct Case {
    const char* name;
    const char* err;
    int code;
    const char* failure;  // the error's code and cause, or "" for Cancel
  };
  const Case cases[] = {
      {"GTK cannot open the display",
       "\n(zenity:4242): Gtk-WARNING **: 01:44:18.009: cannot open display: :97\n", 1,
       "dialog_unavailable/display_unreachable"},
      {"no access to the display",
       "Authorization required, but no authorization protocol specified\n\n"
       "(zenity:4242): Gtk-WARNING **: 01:44:18.009: cannot open display: :0\n",
       1, "dialog_unavailable/display_unreachable"},
      {"Cancel with GTK's chatter", "Gtk-Message: GtkDialog mapped without a transient parent.\n",
       1, ""},
      {"Cancel", "", 1, ""},
      {"zenity fails otherwise", "cannot open display: :97\n", 255, "dialog_failed/"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(dir / "err", c.err);
    // The script prints a file rather than holding the text itself, so line breaks and parentheses
    // in err need no shell quoting.
    testing::write_text(dir / "zenity", "#!/bin/sh\ncat '" + (dir / "err").string() +
                                            "' >&2\nexit " + std::to_string(c.code) + "\n");
    std::filesystem::permissions(dir / "zenity", std::filesystem::perms::owner_all);
    auto dialogs = make_zenity_dialog_service((dir / "zenity").string());
    // Every kind of dialog answers alike: "code/cause", or "" for an answer.
    const auto outcome = [](const auto& answer) -> std::string {
      if (answer) return "";
      const AppError& error = answer.error();
      // An error without details gives an empty cause, hence the expected "dialog_failed/" with
      // nothing after the slash. Details that lack a cause make at() throw, which does not pass
      // for an empty one.
      return error.code + "/" + (error.safe_details ? error.safe_details->at("cause") : "");
    };
    const std::string outcomes[] = {
        outcome(dialogs->open_files({})),
        outcome(dialogs->save_file({})),
        outcome(dialogs->pick_folder({})),
        outcome(dialogs->message({})),
    };
    for (const std::string& got : outcomes) {
      EXPECT_EQ(got, c.failure);
    }
  }
  // A cancelled message is false, not an error.
  testing::write_text(dir / "zenity", "#!/bin/sh\nexit 1\n");
  auto message = make_zenity_dialog_service((dir / "zenity").string())->message({});
  ASSERT_TRUE(message);
  EXPECT_FALSE(*message);
}

// Making the service succeeds even when the script does not exist; the failure comes out of the
// first call. Its code is dialog_failed, not dialog_unavailable, so dialog_failure would put the
// caller's own error in its place.
TEST(ScriptedDialogs, AnUnreadableScriptFailsTheCall) {
  testing::TempDir dir;
  auto answer = make_scripted_dialog_service(dir / "absent")->save_file({});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "dialog_failed");
}

// Each text stays whole in one element of the argument vector, with no shell quoting added. The
// title's "; $(rm -rf /)" must therefore come through character for character.
TEST(ZenityArguments, PassTextsAsSingleArguments) {
  auto open = zenity_open_args({.title = "Pick; $(rm -rf /)",
                                .filters = {{"Audio", {"wav", "mp3"}}},
                                .multiple = true,
                                .directory = "/home/u"});
  // The slash added to /home/u makes the chooser start inside that folder instead of preselecting
  // an entry named u. The extensions wav and mp3 become the patterns *.wav and *.mp3 after the
  // filter's name.
  EXPECT_EQ(open, (std::vector<std::string>{"--file-selection", "--title=Pick; $(rm -rf /)",
                                            "--multiple", "--separator=\n", "--filename=/home/u/",
                                            "--file-filter=Audio | *.wav *.mp3"}));
  auto save = zenity_save_args({.title = "Save", .file_name = "take.wav"});
  EXPECT_EQ(save, (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                            "--title=Save", "--filename=take.wav"}));
  auto message =
      zenity_message_args({.title = "T", .message = "<b>x</b>", .kind = MessageKind::warning});
  // --no-markup has zenity show <b>x</b> as typed instead of rendering it as bold text.
  EXPECT_EQ(message,
            (std::vector<std::string>{"--warning", "--title=T", "--no-markup", "--text=<b>x</b>"}));
}

TEST(ZenityDialogs, ReadsTheAnswerAndCancel) {
  // A stand-in for zenity: prints its answer, or exits 1 for cancel.
  testing::TempDir dir;
  // Only the folder dialog passes --directory, so it alone gets the cancel. The others get a path
  // followed by a line break, which the service has to strip before the comparison with
  // /picked/file.wav holds.
  testing::write_text(dir / "zenity",
                      "#!/bin/sh\n"
                      "case \"$*\" in *--directory*) exit 1;; esac\n"
                      "printf '/picked/file.wav\\n'\n");
  std::filesystem::permissions(dir / "zenity", std::filesystem::perms::owner_all);
  auto dialogs = make_zenity_dialog_service((dir / "zenity").string());
  auto save = dialogs->save_file({.title = "Save"});
  ASSERT_TRUE(save && *save);
  EXPECT_EQ(**save, "/picked/file.wav");
  auto folder = dialogs->pick_folder({.title = "Folder"});
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
}

}  // namespace
}  // namespace quorlen::dialog

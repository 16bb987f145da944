#include "platform/dialog/dialog.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/testing/temp_dir.h"

namespace quorlen::dialog {
namespace {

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
  EXPECT_FALSE(dialogs->open_files({}));
  // two paths for a single-file dialog
  EXPECT_FALSE(dialogs->open_files({.multiple = false}));
}

TEST(DialogService, ReportsThatNoDialogCanBeShownWithoutADisplay) {
  testing::TempDir dir;
  unsetenv("QUORLEN_TEST_DIALOG_SCRIPT");
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto dialogs = make_dialog_service();
  auto answer = dialogs->pick_folder({});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "dialog_unavailable");
  if (display) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(ZenityArguments, PassTextsAsSingleArguments) {
  auto open = zenity_open_args({.title = "Pick; $(rm -rf /)",
                                .filters = {{"Audio", {"wav", "mp3"}}},
                                .multiple = true,
                                .directory = "/home/u"});
  EXPECT_EQ(open, (std::vector<std::string>{"--file-selection", "--title=Pick; $(rm -rf /)",
                                            "--multiple", "--separator=\n", "--filename=/home/u/",
                                            "--file-filter=Audio | *.wav *.mp3"}));
  auto save = zenity_save_args({.title = "Save", .file_name = "take.wav"});
  EXPECT_EQ(save, (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                            "--title=Save", "--filename=take.wav"}));
  auto message =
      zenity_message_args({.title = "T", .message = "<b>x</b>", .kind = MessageKind::warning});
  EXPECT_EQ(message,
            (std::vector<std::string>{"--warning", "--title=T", "--no-markup", "--text=<b>x</b>"}));
}

TEST(ZenityDialogs, ReadsTheAnswerAndCancel) {
  // A stand-in for zenity: prints its answer, or exits 1 for cancel.
  testing::TempDir dir;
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

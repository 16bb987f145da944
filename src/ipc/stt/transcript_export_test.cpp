/*
 * Exercises transcript export from the save dialog to the delivered file, its row in the exports
 * table and its event. Most tests go through begin, which queues the fake dialog's answer and
 * starts an export; when the chosen file already exists the status is "conflict" with a token,
 * which resolve hands back together with the user's choice. Tests about targets, full disks and
 * locks call write_transcript_export directly, past the dialog and the rendering. The outcome is
 * checked on disk as well as in the returned status: file text, the folder's listing and the row
 * count, so leftovers of a failed export show up. Time comes from now_, which a test moves by
 * hand.
 */
#include "ipc/stt/transcript_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "app/testing/manual_app_handle.h"
#include "common/file_helpers.h"
#include "common/storage_space.h"
#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/database/testing/outside_writer.h"
#include "ipc/stt/testing/transcript_fixture.h"
#include "platform/dialog/testing/fake_save_dialog.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::names_in;
using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

using dialog::testing::FakeSaveDialog;

// Each test gets a session "s1", an empty output folder and a fake dialog. The session starts
// without segments, so a test adds the ones it needs before it calls begin.
class TranscriptExportTest : public testing::TranscriptTest {
 protected:
  // The raw pointer must be taken before the move, since afterwards app_ holds the dialog and the
  // local pointer is empty. The clock lambda captures this and reads now_ at each call, so a later
  // change of now_ takes effect at once.
  TranscriptExportTest() : app_(std::make_shared<app::testing::ManualAppHandle>(shared_state())) {
    auto dialog = std::make_unique<FakeSaveDialog>();
    dialog_ = dialog.get();
    app_->set_dialog(std::move(dialog));
    state().clock = [this] { return now_; };
    add_session("s1");
  }

  // The golden transcript: labels, a deleted segment between kept ones,
  // 3,723,004 ms, 100 hours, blank and CRLF lines inside a cue.
  void add_golden_segments() {
    // Text, label and original differ on purpose: the spaces around the text and the separate
    // original let the golden files show which of them is exported and how it is trimmed.
    add_segment("s1", {.id = "g0",
                       .position = 0,
                       .start_ms = 0,
                       .end_ms = 1500,
                       .text = "  Hello there  ",
                       .label = "Ana",
                       .original = "hello there"});
    // Deleted, blank and starting at 5,000,000 ms, later than g2's 3,723,004. If it were counted,
    // both the blank text and the falling start would make the export fail the timeline check.
    add_segment("s1", {.id = "g1",
                       .position = 1,
                       .start_ms = 5'000'000,
                       .end_ms = 5'000'001,
                       .text = "  ",
                       .deleted = true});
    // 3,723,004 ms is 1 h 2 min 3 s 4 ms, so each field of the printed time has a different value.
    // The text holds blank lines, which end a cue in SRT and VTT, and the arrow those formats use
    // between cue times.
    add_segment("s1", {.id = "g2",
                       .position = 2,
                       .start_ms = 3'723'004,
                       .end_ms = 3'724'000,
                       .text = "Line one\r\n\n \t\nline two --> next",
                       .revision = 4,
                       .confidence = std::nullopt});
    // The empty label is a stored name and not the same as having none, as in g2. A start of
    // 360,000,000 ms is 100 hours, which needs a third hour digit.
    add_segment("s1", {.id = "g3",
                       .position = 3,
                       .start_ms = 360'000'000,
                       .end_ms = 360'001'000,
                       .text = "Last",
                       .label = "",
                       .confidence = 1.0});
  }

  // The answer has three forms: a path, an empty optional for a cancelled dialog, or a failure of
  // the dialog itself. It is queued before the call because the export asks for it while running.
  // An export refused earlier never asks, so the count of asked can stay below the number of begin
  // calls.
  Result<ExportStatus> begin(TranscriptExportFormat format, std::string suggested,
                             Result<std::optional<fs::path>> answer) {
    dialog_->answers.push_back(std::move(answer));
    return begin_transcript_export(state(), app_, {"s1", format, std::move(suggested)});
  }
  Result<ExportStatus> resolve(const std::string& token, ExportConflictChoice choice) {
    return resolve_transcript_export(state(), app_, {token, choice});
  }
  static std::string golden(const std::string& name) {
    return read_text(fs::path(QUORLEN_TESTDATA) / name);
  }

  std::shared_ptr<app::testing::ManualAppHandle> app_;
  // Not owned: it points into the dialog that app_ was given, and is valid only while app_ keeps
  // that one.
  FakeSaveDialog* dialog_ = nullptr;
  // The current time as the export sees it; it ends up in created_at and decides whether a
  // conflict token has expired.
  std::int64_t now_ = 1'000'000;
  TempDir out_;
};

TEST_F(TranscriptExportTest, GoldenFiles) {
  add_golden_segments();
  const TranscriptExportFormat formats[] = {
      TranscriptExportFormat::kTxt, TranscriptExportFormat::kMd, TranscriptExportFormat::kJson,
      TranscriptExportFormat::kSrt, TranscriptExportFormat::kVtt};
  for (TranscriptExportFormat format : formats) {
    const std::string name = "transcript." + std::string(transcript_export_extension(format));
    SCOPED_TRACE(name);
    // The suggested name and the chosen name differ, so the status below proves that fileName
    // comes from the path the dialog returned, "transcript.srt" and not
    // "Interview.transcript.srt".
    auto status = begin(format, "Interview." + name, std::optional(out_ / name));
    ASSERT_TRUE(status.has_value()) << status.error().code;
    EXPECT_EQ(serialize_export_status(*status),
              "{\"status\":\"completed\",\"conflictToken\":null,\"fileName\":\"" + name + "\"}");
    EXPECT_EQ(read_text(out_ / name), golden(name));
  }
}

// Segment "a" has no label, "b" has one and "c" has an empty one. Only "a" takes the word for a
// speaker from the stored locale.
TEST_F(TranscriptExportTest, MarkdownNamesAnUnnamedSpeakerInThePagesLanguage) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 5000, .end_ms = 6000, .text = "One"});
  add_segment(
      "s1",
      {.id = "b", .position = 1, .start_ms = 7000, .end_ms = 8000, .text = "Two", .label = "Ana"});
  add_segment(
      "s1",
      {.id = "c", .position = 2, .start_ms = 9000, .end_ms = 9500, .text = "Three", .label = ""});
  struct Case {
    std::optional<std::string> locale;  // none: no settings stored
    std::string unnamed;
  };
  // A region suffix does not stop the match, as "ms-MY" shows. With no settings row, or with a
  // locale that has no word of its own such as "fr", the English word is used.
  const Case cases[] = {{std::nullopt, "Speaker"},
                        {"en", "Speaker"},
                        {"ms-MY", "Penutur"},
                        {"zh-CN", "\xE8\xAF\xB4\xE8\xAF\x9D\xE4\xBA\xBA"},
                        {"fr", "Speaker"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale.value_or("none"));
    // Cleared on each round so that the first case finds no row and the later inserts do not meet
    // an existing 'main'.
    exec("DELETE FROM app_settings");
    if (c.locale) {
      exec(
          "INSERT INTO app_settings(key, value_json, updated_at) VALUES ('main', "
          "'{\"locale\":\"" +
          *c.locale + "\"}', 1)");
    }
    // A separate file for each locale: reusing one path would give a conflict from the second case
    // on, and nothing would be written.
    const fs::path target = out_ / ("t-" + c.locale.value_or("none") + ".md");
    ASSERT_TRUE(begin(TranscriptExportFormat::kMd, "t", std::optional(target)).has_value());
    // Stored names, the empty one too, stay as they are.
    EXPECT_EQ(read_text(target), "**" + c.unnamed + " \xC2\xB7 00:00:05.000**\n\nOne\n\n" +
                                     "**Ana \xC2\xB7 00:00:07.000**\n\nTwo\n\n" +
                                     "** \xC2\xB7 00:00:09.000**\n\nThree");
  }
}

TEST_F(TranscriptExportTest, EmptySelectionRendersEachFormatsEmptyFile) {
  // One deleted segment instead of none at all, so the test also shows that deleted text is left
  // out.
  add_segment(
      "s1",
      {.id = "d", .position = 0, .start_ms = 0, .end_ms = 5, .text = "gone", .deleted = true});
  struct Case {
    TranscriptExportFormat format;
    std::string content;
  };
  // Only JSON and VTT have content without segments: an empty array has to be valid JSON, and a
  // VTT file begins with its header.
  const Case cases[] = {{TranscriptExportFormat::kTxt, ""},
                        {TranscriptExportFormat::kMd, ""},
                        {TranscriptExportFormat::kJson, "[]"},
                        {TranscriptExportFormat::kSrt, ""},
                        {TranscriptExportFormat::kVtt, "WEBVTT\n\n"}};
  for (const Case& c : cases) {
    const fs::path target = out_ / ("e." + std::string(transcript_export_extension(c.format)));
    SCOPED_TRACE(target);
    ASSERT_TRUE(begin(c.format, "e", std::optional(target)).has_value());
    EXPECT_EQ(read_text(target), c.content);
  }
}

TEST_F(TranscriptExportTest, CueTimes) {
  struct Case {
    std::int64_t ms;
    char separator;
    const char* text;
  };
  // Hours are padded to two digits and grow beyond that when needed. The last value is one
  // millisecond below 1000 hours (3,600,000,000 ms), so each smaller field is at its maximum.
  const Case cases[] = {{0, ',', "00:00:00,000"},
                        {3'723'004, ',', "01:02:03,004"},
                        {3'723'004, '.', "01:02:03.004"},
                        {59'999, '.', "00:00:59.999"},
                        {360'000'000, '.', "100:00:00.000"},
                        {3'599'999'999, ',', "999:59:59,999"}};
  for (const Case& c : cases) {
    EXPECT_EQ(format_cue_time(c.ms, c.separator), c.text) << c.ms;
  }
}

TEST_F(TranscriptExportTest, DefaultFileNames) {
  struct Case {
    std::string suggested;
    std::string name;
  };
  // The last path component is kept, its last extension is replaced, and a blank stem becomes
  // "transcript". A leading dot alone does not start an extension, so ".hidden" stays whole.
  // Forbidden characters turn into one underscore each, the backslash included, while a tab is
  // kept. The stem is cut at 120 characters, not bytes: 119 x's plus two three-byte characters
  // keep the first of the two, giving 122 bytes and no split character.
  const Case cases[] = {
      {"a/b:c.srt", "b_c.srt"},
      {"   .srt", "transcript.srt"},
      {std::string(200, 'x') + ".srt", std::string(120, 'x') + ".srt"},
      {std::string(130, 'x') + "<", std::string(120, 'x') + ".srt"},
      {"a/b/", "b.srt"},
      {"a/b/.", "b.srt"},
      {"", "transcript.srt"},
      {"..", "transcript.srt"},
      {".hidden", ".hidden.srt"},
      {"x.tar.gz", "x.tar.srt"},
      {"  Talk  .md", "Talk.srt"},
      {"q<>:\"\\|?*.srt", "q________.srt"},
      {"tab\there.srt", "tab\there.srt"},
      {std::string(119, 'x') + "\xE4\xB8\xAD\xE6\x96\x87",
       std::string(119, 'x') + "\xE4\xB8\xAD.srt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_export_file_name(c.suggested, "srt"), c.name) << c.suggested;
  }
}

TEST_F(TranscriptExportTest, DialogGetsOneFilterAndTheDefaultName) {
  // The empty optional is a user closing the dialog, which is a successful "cancelled" status and
  // not an error.
  auto cancelled = begin(TranscriptExportFormat::kSrt, "Talk.srt", std::optional<fs::path>());
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, new_export_status("cancelled", std::nullopt, std::nullopt));
  ASSERT_EQ(dialog_->asked.size(), 1u);
  const dialog::SaveFileOptions& asked = dialog_->asked[0];
  EXPECT_EQ(asked.file_name, "Talk.srt");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "SRT");
  EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"srt"});
  EXPECT_TRUE(asked.title.empty());
  EXPECT_FALSE(asked.directory.has_value());

  // A relative path is refused even when it comes from the dialog, since it would depend on the
  // process's working directory.
  auto relative = begin(TranscriptExportFormat::kSrt, "Talk.srt", std::optional<fs::path>("t.srt"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), validation_error("export_path"));

  // A general dialog failure is renamed to the export's own code, whereas the error for a missing
  // display below comes through unchanged, so a caller can tell the two apart.
  auto failed = begin(TranscriptExportFormat::kSrt, "Talk.srt",
                      fail(make_error("dialog_failed", "error.generic", true)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), make_error("export_dialog_failed", "error.generic", true));
  const AppError no_display =
      dialog::dialog_unavailable_error(dialog::DialogUnavailableCause::no_display);
  auto unavailable = begin(TranscriptExportFormat::kSrt, "Talk.srt", fail(no_display));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), no_display);
  EXPECT_TRUE(names_in(out_.path()).empty());
}

// Among the kept segments, starts may not decrease and text may not be blank. Equal starts,
// overlaps and a zero-length segment (5000 to 5000 in the last case) are accepted.
TEST_F(TranscriptExportTest, TimelineRule) {
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"starts decrease",
       {{.id = "a", .position = 0, .start_ms = 5000, .end_ms = 6000, .text = "a"},
        {.id = "b", .position = 1, .start_ms = 3000, .end_ms = 7000, .text = "b"}},
       false},
      {"equal starts overlap",
       {{.id = "a", .position = 0, .start_ms = 1000, .end_ms = 3000, .text = "a"},
        {.id = "b", .position = 1, .start_ms = 1000, .end_ms = 2000, .text = "b"}},
       true},
      {"blank text",
       {{.id = "a", .position = 0, .start_ms = 0, .end_ms = 1, .text = "   "}},
       false},
      {"a deleted segment out of order is skipped",
       {{.id = "a", .position = 0, .start_ms = 5000, .end_ms = 6000, .text = "a"},
        {.id = "b", .position = 1, .start_ms = 0, .end_ms = 1, .text = " ", .deleted = true},
        {.id = "c", .position = 2, .start_ms = 5000, .end_ms = 5000, .text = "c"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the segments are cleared; the session "s1" stays for the next case.
    exec("DELETE FROM transcript_segments");
    for (const Seg& s : c.segments) add_segment("s1", s);
    // The cancelled answer lets a valid timeline succeed without writing a file, so the result
    // depends on the timeline alone.
    auto status = begin(TranscriptExportFormat::kTxt, "t", std::optional<fs::path>());
    EXPECT_EQ(status.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(status.error(), validation_error("transcript_timeline"));
    }
  }
  EXPECT_EQ(dialog_->asked.size(), 2u);  // failures come before the dialog
}

// "nope" is well formed but matches no session, while "a b" is not an identifier because of the
// space. The token is checked in the same way even for a cancel, and none of these calls gets as
// far as the dialog.
TEST_F(TranscriptExportTest, UnknownSessionAndBadIds) {
  auto unknown = begin_transcript_export(state(), app_, {"nope", TranscriptExportFormat::kTxt, ""});
  EXPECT_EQ(unknown.error(), validation_error("stt_session"));
  auto bad = begin_transcript_export(state(), app_, {"a b", TranscriptExportFormat::kTxt, ""});
  EXPECT_EQ(bad.error(), validation_error("identifier"));
  EXPECT_EQ(resolve("a b", ExportConflictChoice::kCancel).error(), validation_error("identifier"));
  EXPECT_TRUE(dialog_->asked.empty());
}

TEST_F(TranscriptExportTest, RecordsTheExportAndAnnouncesIt) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1, .text = "a"});
  // A value unlike the fixture's default, so that created_at below can only have come from the
  // clock.
  now_ = 4242;
  // Chosen through a link: the row also names the file by its folder's real path.
  const fs::path real = out_ / "real";
  const fs::path link = out_ / "link";
  fs::create_directory(real);
  fs::create_directory_symlink(real, link);
  // The upper-case extension is accepted for the txt format, and the name keeps its spelling in
  // the status, the row and the event.
  auto status = begin(TranscriptExportFormat::kTxt, "t", std::optional(link / "Out.TXT"));
  ASSERT_TRUE(status.has_value()) << status.error().code;
  EXPECT_EQ(status->file_name, "Out.TXT");
  // job_id goes through IFNULL because joining a NULL with || would make the whole string NULL.
  // final_path keeps the link the user chose, while real_path has the folder resolved. The
  // expected value uses canonical as well, since the temporary folder may itself lie behind a
  // link.
  EXPECT_EQ(text("SELECT project_id || '|' || IFNULL(job_id, 'NULL') || '|' || format || '|' || "
                 "settings_json || '|' || final_path || '|' || real_path || '|' || created_at "
                 "FROM exports"),
            "p1|NULL|txt|{}|" + (link / "Out.TXT").string() + "|" +
                (fs::canonical(real) / "Out.TXT").string() + "|4242");
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "stt-exported");
  EXPECT_EQ(events[0].second, "{\"sessionId\":\"s1\",\"fileName\":\"Out.TXT\"}");
}

TEST_F(TranscriptExportTest, AFullDiskSaysWhichFolderAndLeavesNoPartialFile) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1, .text = "new"});
  write_text(out_ / "old.txt", "old");
  struct Case {
    const char* name;
    fs::path target;
    bool replace;
    fs::path full;                    // inside it the calls meet the full disk
    std::optional<StorageCall> only;  // the one call that does, or all
    StoragePlace place;
  };
  // The first case fails the storage calls inside the chosen folder, the second only the rename
  // over the old file. In the third the chosen folder has room and the data folder's temp is full,
  // so the error must name the data folder, and the exported file may not stay behind without its
  // row.
  const Case cases[] = {
      {"a new file", out_ / "t.txt", false, out_.path(), std::nullopt, StoragePlace::kChosenFolder},
      {"a replacement's rename", out_ / "old.txt", true, out_.path(), StorageCall::kRename,
       StoragePlace::kChosenFolder},
      {"the export's record", out_ / "t.txt", false, data_root() / "temp", std::nullopt,
       StoragePlace::kDataFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends the fault before the checks, which read the folder and the database
      // themselves. A result of 0 from the lambda lets the call go ahead.
      const auto in_folder = quorlen::testing::full_under(c.full);
      ScopedStorageFault full([&](StorageCall call, const fs::path& path) {
        return !c.only || call == *c.only ? in_folder(call, path) : 0;
      });
      auto status = write_transcript_export(state(), *app_, c.target, "txt", "new", "p1", "s1",
                                            c.replace, false);
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), storage_full_error(c.place));
    }
    EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(read_text(out_ / "old.txt"), "old");
    EXPECT_EQ(count("SELECT count(*) FROM exports"), 0);
  }
  // The same replacement without the fault succeeds, so the failed rounds left nothing behind that
  // blocks a later export.
  auto status = write_transcript_export(state(), *app_, out_ / "old.txt", "txt", "new", "p1", "s1",
                                        true, false);
  ASSERT_TRUE(status.has_value()) << status.error().code;
  EXPECT_EQ(read_text(out_ / "old.txt"), "new");
  EXPECT_EQ(count("SELECT count(*) FROM exports"), 1);
}

TEST_F(TranscriptExportTest, TargetRules) {
  // A regular file, to stand where "file/a.txt" would need a folder.
  write_text(out_ / "file", "");
  struct Case {
    fs::path target;
  };
  // Refused are a wrong or missing extension, a name that is only ".txt", a parent that is absent
  // or no folder, a relative path and an empty one. "a.txtx" shows that the extension must match
  // as a whole and not just begin with txt.
  const Case cases[] = {
      {out_ / "a.doc"},      {out_ / "a"},     {out_ / ".txt"}, {out_ / "missing/a.txt"},
      {out_ / "file/a.txt"}, {"relative.txt"}, {fs::path()},    {out_ / "a.txtx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto written =
        write_transcript_export(state(), *app_, c.target, "txt", "x", "p1", "s1", false, false);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), validation_error("export_path"));
  }
  // No "missing" folder either: the export does not create a parent for its target.
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM exports"), 0);
}

TEST_F(TranscriptExportTest, ConflictFlowOnTheClock) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1, .text = "new"});
  const fs::path chosen = out_ / "Name.srt";
  write_text(chosen, "old");
  // Starts an export onto the existing file and returns the conflict token. ASSERT macros need a
  // function returning void, so a failure here is reported with EXPECT and an empty token is
  // returned.
  auto park = [&] {
    auto status = begin(TranscriptExportFormat::kSrt, "Name", std::optional(chosen));
    EXPECT_TRUE(status.has_value());
    if (!status) return std::string();
    EXPECT_EQ(status->status, "conflict");
    EXPECT_FALSE(status->file_name.has_value());
    EXPECT_EQ(status->conflict_token.value_or("").size(), 36u);
    return status->conflict_token.value_or("");
  };
  const std::string expected_srt = "1\n00:00:00,000 --> 00:00:00,001\nnew";

  const std::string first = park();
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"Name.srt"});
  // Exactly 600,000 after parking the token is still good; 600,001, tried further down, is too
  // late.
  now_ += 600'000;
  auto kept = resolve(first, ExportConflictChoice::kKeepBoth);
  ASSERT_TRUE(kept.has_value()) << kept.error().code;
  EXPECT_EQ(kept->file_name, "Name (2).srt");
  EXPECT_EQ(read_text(out_ / "Name (2).srt"), expected_srt);
  // A token works once. Using it again gives the same error as an expired one, and no second copy
  // is written.
  auto twice = resolve(first, ExportConflictChoice::kKeepBoth);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), validation_error("export_conflict"));

  const std::string second = park();
  // "Name (2).srt" is taken by now, so the next free number is used.
  auto third = resolve(second, ExportConflictChoice::kKeepBoth);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->file_name, "Name (3).srt");

  const std::string late = park();
  now_ += 600'001;
  EXPECT_EQ(resolve(late, ExportConflictChoice::kReplace).error(),
            validation_error("export_conflict"));
  // Asking again after the expiry changes nothing: the late token stays refused.
  EXPECT_EQ(resolve(late, ExportConflictChoice::kReplace).error(),
            validation_error("export_conflict"));

  const std::string cancelled = park();
  auto nothing = resolve(cancelled, ExportConflictChoice::kCancel);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, new_export_status("cancelled", std::nullopt, std::nullopt));
  EXPECT_EQ(read_text(chosen), "old");

  const std::string replaced = park();
  auto done = resolve(replaced, ExportConflictChoice::kReplace);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->file_name, "Name.srt");
  EXPECT_EQ(read_text(chosen), expected_srt);
  EXPECT_EQ(names_in(out_.path()),
            (std::vector<std::string>{"Name (2).srt", "Name (3).srt", "Name.srt"}));
  // Two kept copies and one replacement. The cancelled and the expired conflict leave no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exports"), 3);
}

TEST_F(TranscriptExportTest, ReplaceWritesATargetThatVanished) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1, .text = "new"});
  write_text(out_ / "t.txt", "old");
  auto status = begin(TranscriptExportFormat::kTxt, "t", std::optional(out_ / "t.txt"));
  ASSERT_TRUE(status.has_value());
  // The file goes away between the conflict and the answer. Replace must then write a new file and
  // not fail because there is nothing to replace.
  fs::remove(out_ / "t.txt");
  auto done = resolve(*status->conflict_token, ExportConflictChoice::kReplace);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(read_text(out_ / "t.txt"), "new");
}

// Another program holds the store's write lock past the busy time-out while a
// Replace puts the transcript in place: the export waits, records its row and
// answers the file it delivered.
TEST_F(TranscriptExportTest, AnExportOutwaitsALockHeldPastTheTimeoutAndRecordsItsRow) {
  write_text(out_ / "t.txt", "the user's old file");
  database::testing::OutsideWriter writer;
  reopen();
  writer.hold(application::database_path_in(data_root()),
              "INSERT INTO history_events VALUES ('h', 'outside', NULL, '{}', 1);");
  // The outer optional stays empty if the callback never runs, which the message below reports as
  // "no answer" and keeps apart from a failed export.
  std::optional<Result<ExportStatus>> status;
  EXPECT_TRUE(writer.run_while_held_past(std::chrono::seconds(6), [&] {
    status = write_transcript_export(state(), *app_, out_ / "t.txt", "txt", "Hello", "p1", "s1",
                                     true, false);
  }));
  ASSERT_TRUE(status && status->has_value()) << (status ? status->error().code : "no answer");
  EXPECT_EQ((*status)->file_name, "t.txt");
  EXPECT_EQ(read_text(out_ / "t.txt"), "Hello");
  EXPECT_EQ(count("SELECT COUNT(*) FROM exports"), 1);
}

TEST_F(TranscriptExportTest, FailedReplacementKeepsTheOldFileAndNoBackup) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1, .text = "new"});
  write_text(out_ / "t.txt", "old");
  auto status = begin(TranscriptExportFormat::kTxt, "t", std::optional(out_ / "t.txt"));
  ASSERT_TRUE(status.has_value());
  // Installed only after the conflict is parked, and it fails just the kRename call, so the
  // replacement breaks at the step that would put the new text in place.
  ScopedFinalRenameHook hook([](FinalRenameCall call, const fs::path&, const fs::path&) {
    return call == FinalRenameCall::kRename ? EIO : 0;
  });
  auto done = resolve(*status->conflict_token, ExportConflictChoice::kReplace);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), make_error("export_replace_failed", "error.generic", true));
  EXPECT_EQ(read_text(out_ / "t.txt"), "old");
  // Neither a temporary file nor a backup remains beside the old one. The row and the event must
  // be missing too, as both would report a file that was not delivered.
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"t.txt"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM exports"), 0);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(TranscriptExportTest, AFileThatAppearsBeforeTheFinalRenameIsNeverOverwritten) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1, .text = "new"});
  // Creates the file at the last moment, after the export has found the path free, and returns 0
  // so the real call goes on. The path_exists check keeps a further call from writing it again.
  ScopedFinalRenameHook hook([](FinalRenameCall, const fs::path&, const fs::path& to) {
    if (!path_exists(to)) write_text(to, "theirs");
    return 0;
  });
  auto status = begin(TranscriptExportFormat::kTxt, "t", std::optional(out_ / "t.txt"));
  ASSERT_FALSE(status.has_value());
  // This is an error without a token, unlike the "conflict" status for a file that was there from
  // the start.
  EXPECT_EQ(status.error(), make_error("export_conflict", "tts.exportConflict", false));
  EXPECT_EQ(read_text(out_ / "t.txt"), "theirs");
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"t.txt"});
}

TEST_F(TranscriptExportTest, NoHiddenFileAfterAFailedMove) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 1, .text = "new"});
  // Any final rename call fails here, whichever one the export uses for a new file. The error is
  // the general filesystem one, while a failed replacement has its own code.
  ScopedFinalRenameHook hook([](FinalRenameCall, const fs::path&, const fs::path&) { return EIO; });
  auto status = begin(TranscriptExportFormat::kTxt, "t", std::optional(out_ / "t.txt"));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), filesystem_error());
  EXPECT_TRUE(names_in(out_.path()).empty());
}

}  // namespace
}  // namespace quorlen::ipc

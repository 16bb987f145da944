/*
 * Runs audio export from a stored artifact to a file in a chosen folder: the proposed name, the
 * conversion, the save dialog, the token that settles a name conflict and the row in the exports
 * table. The fixture gives its tests one completed job with a 1.5 s WAV and an output folder
 * beside the data root. Results are mostly compared as whole values, and the folder listing and
 * row count then show whether a partial file or stray row was left. Time, dialog answers and the
 * converter's path are swapped through the fixture, storage faults through scoped hooks.
 */
#include "ipc/audio_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "app/testing/manual_app_handle.h"
#include "common/enum_text.h"
#include "common/file_helpers.h"
#include "common/testing/storage_faults.h"
#include "infrastructure/audio/test_oracles.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/database/testing/outside_writer.h"
#include "ipc/audio_export_commands.h"
#include "ipc/testing/state_fixture.h"
#include "platform/dialog/testing/fake_save_dialog.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
namespace oracle = audio::oracle;
using dialog::testing::FakeSaveDialog;
using quorlen::testing::names_in;
using quorlen::testing::read_text;
using quorlen::testing::write_text;
using testing::field_of;

// Builds the whole expected status, so a comparison also fails when a finished export carries a
// value in the slot left empty here.
ExportStatus completed(const std::string& name) {
  return new_export_status("completed", std::nullopt, name);
}
ExportStatus cancelled() { return new_export_status("cancelled", std::nullopt, std::nullopt); }

TEST(SanitizeAudioExportName, ProposedNames) {
  struct Case {
    std::string suggested;
    AudioFormat format;
    std::string proposed;
  };
  // An extension comes off only in all lower or all upper case, so .Wav stays and gets .wav after
  // it; one of another format stays too. Spaces and dots at the ends are trimmed, the no-break and
  // ideographic spaces included, and a name with nothing left falls back to Quorlen. Each
  // forbidden or control character becomes one hyphen: the nine in the punctuation case give nine.
  const Case cases[] = {
      {"My Talk.WAV", AudioFormat::kWav, "My Talk.wav"},
      {"My Talk.Wav", AudioFormat::kWav, "My Talk.Wav.wav"},
      {"My Talk.wav", AudioFormat::kWav, "My Talk.wav"},
      {"  Chapter: One.WAV ", AudioFormat::kWav, "Chapter- One.wav"},
      {"Track 1.wav", AudioFormat::kOgg, "Track 1.wav.ogg"},
      {"Book.webm", AudioFormat::kWebm, "Book.webm"},
      {" . . ..", AudioFormat::kWav, "Quorlen.wav"},
      {"...", AudioFormat::kWav, "Quorlen.wav"},
      {"", AudioFormat::kMp4, "Quorlen.mp4"},
      {"a/b:c", AudioFormat::kWav, "a-b-c.wav"},
      {"<>:\"/\\|?*", AudioFormat::kWav, "---------.wav"},
      {"tab\there\x7f", AudioFormat::kWav, "tab-here-.wav"},
      {"\u00a0Caf\u00e9 \u201cTalk\u201d\u3000", AudioFormat::kWav,
       "Caf\u00e9 \u201cTalk\u201d.wav"},
      {"x\u0085y", AudioFormat::kWav, "x-y.wav"},
      {".hidden.", AudioFormat::kWav, "hidden.wav"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_audio_export_name(c.suggested, c.format), c.proposed) << c.suggested;
  }
  // 196 characters are kept, counted as characters, not bytes.
  std::string long_name;
  // Each of these letters takes two bytes in UTF-8, so a limit of 196 bytes would keep only 98 of
  // them. With the four characters of .wav the kept name is 200 long.
  for (int i = 0; i < 300; ++i) long_name += "\u00e9";
  std::string kept;
  for (int i = 0; i < 196; ++i) kept += "\u00e9";
  EXPECT_EQ(sanitize_audio_export_name(long_name, AudioFormat::kWav), kept + ".wav");
  // The cut falls inside the stem, yet the extension survives: 304 characters come back as 196
  // letters plus .wav.
  EXPECT_EQ(sanitize_audio_export_name(std::string(300, 'a') + ".wav", AudioFormat::kWav),
            std::string(196, 'a') + ".wav");
}

// Fixture around artifact "art" of project "p". Its helpers call the export functions with these
// defaults, so a test spells out only what it varies.
class AudioExportTest : public testing::StateTest {
 protected:
  AudioExportTest() : app_(std::make_shared<app::testing::ManualAppHandle>(shared_state())) {
    auto dialog = std::make_unique<FakeSaveDialog>();
    // The raw pointer is taken before the move hands ownership to the app handle; it is borrowed,
    // and good only while app_ keeps this dialog.
    dialog_ = dialog.get();
    app_->set_dialog(std::move(dialog));
    // Reads now_ at every call, so a test moves time by adding to now_ and never sleeps.
    state().clock = [this] { return now_; };
    state().afconvert_tool = AFCONVERT_BIN;
    // An export into a folder that does not exist is refused, so out_ has to be there before a
    // test begins.
    fs::create_directories(out_);
    add_project("p");
    add_artifact("art", "job", "completed", "projects/p/generated/job.wav");
    write_tone("projects/p/generated/job.wav", 22050);
  }

  // Inserts a job along with the artifact, so each call needs a new job id. The project argument
  // is spliced in as SQL text and carries its own quotes, which lets a caller pass NULL for a job
  // without a project.
  void add_artifact(const std::string& id, const std::string& job, const std::string& status,
                    const std::string& relative, const std::string& project = "'p'") {
    exec(
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
        "effective_settings_json, created_at, updated_at) VALUES ('" +
        job + "', " + project + ", 'job', 'tts_synthesis', '" + status + "', 'local', '{}', 1, 1)");
    // The stored byte_size of 1 does not match the real file; exports succeed all the same, so no
    // test should lean on it.
    exec(
        "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
        "created_at) VALUES ('" +
        id + "', '" + job + "', 'audio', '" + relative + "', 1, 1)");
  }

  // 1.5 s of a 440 Hz tone, mono 16-bit PCM at rate.
  void write_tone(const std::string& relative, std::uint32_t rate) {
    audio::PcmAudio pcm;
    pcm.sample_rate = rate;
    // Multiplies before dividing, in whole numbers: 22050 gives 66150, then 33075 samples, which
    // is 1.5 s.
    pcm.samples.resize(rate * 3 / 2);
    for (size_t i = 0; i < pcm.samples.size(); ++i) {
      // The product is already a double when it meets rate. An integer i / rate would be 0 for the
      // whole first second and leave silence.
      pcm.samples[i] = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / rate));
    }
    fs::create_directories((data_root() / relative).parent_path());
    // ASSERT returns from this helper only, which is why it must return void; the caller goes on
    // with the failure recorded.
    ASSERT_TRUE(audio::write_pcm16_wav(pcm, data_root() / relative).has_value());
  }

  fs::path artifact_file() const { return data_root() / "projects/p/generated/job.wav"; }

  // Queues one dialog answer, then starts the export that consumes it. The file goes to the
  // answered path; Report.wav is just the suggestion. An answer without a path stands for a
  // cancelled dialog.
  Result<ExportStatus> begin(std::optional<fs::path> answer, AudioFormat format = AudioFormat::kWav,
                             const std::string& artifact = "art") {
    dialog_->answers.push_back(std::move(answer));
    return begin_audio_export(state(), app_, {artifact, "Report.wav", format});
  }
  Result<ExportStatus> resolve(const std::string& token, ExportConflictChoice choice) {
    return resolve_audio_export(state(), {token, choice});
  }
  // Skips the dialog and the conflict token. The default mode, kCreate, refuses a name that is
  // already taken.
  Result<ExportStatus> export_to(const fs::path& target, AudioFormat format,
                                 ExportWriteMode mode = ExportWriteMode::kCreate) {
    return export_audio_artifact(state(), "art", target, mode, format);
  }
  std::int64_t exports() { return count("SELECT count(*) FROM exports"); }
  // Counts the conflicts waiting for a choice. The guard is a temporary that ends with the return
  // statement, so the lock is free again when the test calls the next export.
  size_t parked() { return (*state().pending_audio_exports.lock())->size(); }

  // A converter stand-in whose whole body is script.
  fs::path fake_tool(const std::string& name, const std::string& script) {
    // Placed beside out_ and not in it, so the script never shows up in the listings of the output
    // folder.
    const fs::path tool = out_.parent_path() / name;
    write_text(tool, "#!/bin/sh\n" + script + "\n");
    // The script is started as a program of its own, which needs the execute bit.
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
  }

  std::shared_ptr<app::testing::ManualAppHandle> app_;
  FakeSaveDialog* dialog_ = nullptr;
  std::int64_t now_ = 1'000'000;
  // Lies next to the data root, not under it, as a folder of the user's would. It is set before
  // the constructor's body runs, which already creates the folder.
  const fs::path out_ = data_root().parent_path() / "out";
};

TEST_F(AudioExportTest, EachFormatWrittenAndCheckedByAnOutsideReader) {
  auto wav = export_to(out_ / "a.wav", AudioFormat::kWav);
  ASSERT_TRUE(wav.has_value()) << wav.error().code;
  EXPECT_EQ(*wav, completed("a.wav"));
  // Exit code 0 from cmp means equal bytes: a WAV artifact exported as WAV is copied, not encoded
  // again.
  EXPECT_EQ(
      oracle::run_tool({"cmp", artifact_file().string(), (out_ / "a.wav").string()}).exit_code, 0);

  // The extension is matched whatever its case, and the file keeps the spelling that was asked
  // for.
  auto mp4 = export_to(out_ / "a.MP4", AudioFormat::kMp4);
  ASSERT_TRUE(mp4.has_value()) << mp4.error().code;
  EXPECT_EQ(*mp4, completed("a.MP4"));
  EXPECT_EQ(oracle::ffprobe_stream(out_ / "a.MP4", "codec_name"), "aac");
  EXPECT_EQ(oracle::ffprobe_stream(out_ / "a.MP4", "sample_rate"), "22050");
  // AAC codes whole frames of 1024 samples, about 46 ms at 22050 Hz, so the tolerance leaves room
  // for roughly one frame of padding.
  EXPECT_NEAR(std::stod(oracle::ffprobe_format(out_ / "a.MP4", "duration")), 1.5, 0.05);

  auto ogg = export_to(out_ / "a.ogg", AudioFormat::kOgg);
  ASSERT_TRUE(ogg.has_value()) << ogg.error().code;
  auto opus = oracle::run_tool({"opusinfo", (out_ / "a.ogg").string()});
  EXPECT_EQ(opus.exit_code, 0) << opus.output;
  // Matches only the start of the printed time, so further digits after 01.5 do not matter.
  EXPECT_NE(opus.output.find("Playback length: 0m:01.5"), std::string::npos) << opus.output;

  auto webm = export_to(out_ / "a.webm", AudioFormat::kWebm);
  ASSERT_TRUE(webm.has_value()) << webm.error().code;
  auto mkv = oracle::run_tool({"mkvinfo", (out_ / "a.webm").string()});
  EXPECT_EQ(mkv.exit_code, 0) << mkv.output;
  EXPECT_NE(mkv.output.find("Codec ID: A_OPUS"), std::string::npos) << mkv.output;
  // CodecDelay, SeekPreRoll and DiscardPadding need a version 4 reader to be used.
  EXPECT_NE(mkv.output.find("Document type version: 4\n"), std::string::npos) << mkv.output;
  // The read version is the lowest a parser must support, so it may stay below the document's own
  // version. The closing newline keeps a longer number that starts with 2 from matching.
  EXPECT_NE(mkv.output.find("Document type read version: 2\n"), std::string::npos) << mkv.output;

  // Exactly the four delivered names: a working file left behind by any of the exports would show
  // up here.
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"a.MP4", "a.ogg", "a.wav", "a.webm"}));
  EXPECT_EQ(exports(), 4);
  // Joins the columns into one string so that a single comparison covers them all. The recorded
  // path keeps the upper-case .MP4.
  EXPECT_EQ(text("SELECT format || ' ' || project_id || ' ' || job_id || ' ' || final_path FROM "
                 "exports WHERE format = 'mp4'"),
            "mp4 p job " + (out_ / "a.MP4").string());
}

TEST_F(AudioExportTest, ConversionsThatCannotBeMadeLeaveNothing) {
  // The artifact is a WAV, so MP3 output would need a conversion, and none is offered to that
  // format.
  auto mp3 = export_to(out_ / "a.mp3", AudioFormat::kMp3);
  ASSERT_FALSE(mp3.has_value());
  EXPECT_EQ(mp3.error(), make_error("audio_conversion_format_unsupported",
                                    "error.audioConversionFormat", false));

  // This artifact really holds MP3 data. The header below is built with an explicit length of 10,
  // as its zero bytes would otherwise end the string early.
  add_artifact("mp3-art", "mp3-job", "completed", "projects/p/generated/old.mp3");
  // An ID3 tag of two bytes, then the first frame.
  write_text(data_root() / "projects/p/generated/old.mp3",
             std::string("ID3\x03\0\0\0\0\0\x02", 10) + "ab\xFF\xFB an mp3 file");
  auto to_ogg = export_audio_artifact(state(), "mp3-art", out_ / "b.ogg", ExportWriteMode::kCreate,
                                      AudioFormat::kOgg);
  ASSERT_FALSE(to_ogg.has_value());
  EXPECT_EQ(to_ogg.error().code, "audio_conversion_source_unsupported");
  EXPECT_EQ(to_ogg.error().message_key, "error.audioConversionSource");
  // The same format is a copy, whatever it is.
  auto copied = export_audio_artifact(state(), "mp3-art", out_ / "b.mp3", ExportWriteMode::kCreate,
                                      AudioFormat::kMp3);
  ASSERT_TRUE(copied.has_value()) << copied.error().code;
  // Only the copy is there, so neither refused conversion left a file; the single row below says
  // the same of the records.
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"b.mp3"});
  EXPECT_EQ(exports(), 1);
}

TEST_F(AudioExportTest, ConverterFailures) {
  struct Case {
    const char* name;
    fs::path tool;
    AppError error;
  };
  const AppError unavailable =
      make_error("audio_conversion_unavailable", "error.audioConversionFormat", false);
  // A nonzero exit and a death by signal give the same answer. Exit code 0 is not taken as proof:
  // the output is checked, and junk answers audio_invalid. A tool that is not there is a file
  // system error. In the garbage script the bare for loop walks the arguments and ends with the
  // last one, the output path.
  const Case cases[] = {
      {"exits 1", fake_tool("exits", "exit 1"), unavailable},
      {"killed", fake_tool("killed", "kill -9 $$"), unavailable},
      {"writes garbage and exits 0",
       fake_tool("garbage", "for last; do :; done; echo junk > \"$last\""),
       make_error("audio_invalid", "error.generic", false)},
      {"missing", out_.parent_path() / "no-such-tool", filesystem_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state().afconvert_tool = c.tool;
    // Uses MP4 because that export runs the external tool.
    auto status = export_to(out_ / "a.mp4", AudioFormat::kMp4);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.error);
    // Holds for the garbage case too, where the tool did write a file before the export failed.
    EXPECT_TRUE(names_in(out_).empty());
  }
  EXPECT_EQ(exports(), 0);
}

AppError storage_full_in(StoragePlace place) { return storage_full_error(place); }

// Each case exports twice to the same name, first with one folder full and then with room again,
// so the second run also proves that the first left nothing in its way.
TEST_F(AudioExportTest, AFullDiskSaysWhichFolderLeavesNothingAndTheExportWorksOnceFreed) {
  struct Case {
    const char* name;
    AudioFormat format;
    fs::path full;  // the folder whose file system has no room
    StoragePlace place;
  };
  // The last case has room in the target folder but none under the data root's temp, and the
  // answer must name the data folder instead of the chosen one.
  const Case cases[] = {
      {"wav copy", AudioFormat::kWav, out_, StoragePlace::kChosenFolder},
      {"ogg", AudioFormat::kOgg, out_, StoragePlace::kChosenFolder},
      {"webm", AudioFormat::kWebm, out_, StoragePlace::kChosenFolder},
      {"the export's record", AudioFormat::kWav, data_root() / "temp", StoragePlace::kDataFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("a.") + std::string(enum_text(c.format));
    {
      // The fault lasts until the end of this block; the second export below needs it gone.
      ScopedStorageFault full(quorlen::testing::full_under(c.full));
      auto status = export_to(out_ / name, c.format);
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), storage_full_in(c.place));
    }
    EXPECT_TRUE(names_in(out_).empty());
    // An export that fails early may never have created this folder, so a missing one counts as
    // empty.
    const fs::path records = data_root() / "temp/exports";
    EXPECT_TRUE(!fs::exists(records) || names_in(records).empty());
    EXPECT_EQ(exports(), 0);
    // Runs in create mode, where a file left over from the failed attempt would be refused as a
    // conflict.
    auto again = export_to(out_ / name, c.format);
    ASSERT_TRUE(again.has_value()) << again.error().code;
    EXPECT_EQ(names_in(out_), std::vector<std::string>{name});
    // The first and last cases both write a.wav and each expects no rows after its failure, so
    // file and row are cleared between cases.
    fs::remove(out_ / name);
    exec("DELETE FROM exports");
  }
}

// Another program holds the store's write lock past the busy time-out while a
// Replace puts the new file in place: the export waits for the lock, records its
// row and answers the file it delivered.
TEST_F(AudioExportTest, AnExportOutwaitsALockHeldPastTheTimeoutAndRecordsItsRow) {
  write_text(out_ / "a.wav", "the user's old file");
  database::testing::OutsideWriter writer;
  reopen();
  writer.hold(application::database_path_in(data_root()),
              "INSERT INTO history_events VALUES ('h', 'outside', NULL, '{}', 1);");
  // Filled inside the callback below; still empty afterwards means that the export never returned.
  std::optional<Result<ExportStatus>> status;
  EXPECT_TRUE(writer.run_while_held_past(std::chrono::seconds(6), [&] {
    status = export_to(out_ / "a.wav", AudioFormat::kWav, ExportWriteMode::kReplace);
  }));
  // The message is evaluated only when the assertion fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(status && status->has_value()) << (status ? status->error().code : "no answer");
  EXPECT_EQ((*status)->status, "completed");
  EXPECT_EQ((*status)->file_name, "a.wav");
  EXPECT_EQ(read_text(out_ / "a.wav"), read_text(artifact_file()));
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"a.wav"});
  EXPECT_EQ(exports(), 1);
  EXPECT_EQ(text("SELECT final_path FROM exports"), (out_ / "a.wav").string());
}

TEST_F(AudioExportTest, AConverterThatFailsWithItsFolderFullMetAFullDisk) {
  // Writes part of an output and then fails, as a converter does when it runs out of room.
  state().afconvert_tool =
      fake_tool("fills", "for last; do :; done; echo part > \"$last\"; exit 1");
  std::uint64_t free = 0;
  // Captures free by reference, so a later assignment changes what the hook reports. Any folder
  // other than out_ is given 2^40 bytes, which leaves out_ as the only one that can look full.
  ScopedFreeSpaceHook room([&](const fs::path& folder) -> std::optional<std::uint64_t> {
    return fs::equivalent(folder, out_) ? free : std::uint64_t{1} << 40;
  });
  auto full = export_to(out_ / "a.mp4", AudioFormat::kMp4);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), storage_full_in(StoragePlace::kChosenFolder));
  EXPECT_TRUE(names_in(out_).empty());
  // With room left the same failure is the converter's own.
  free = kNoRoomBytes;
  // Exactly kNoRoomBytes are free now and that counts as room, so the full-disk answer needs less
  // than this.
  auto failed = export_to(out_ / "a.mp4", AudioFormat::kMp4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "audio_conversion_unavailable");
  EXPECT_TRUE(names_in(out_).empty());
  // The reported space is unchanged, and the real converter still succeeds: low space explains a
  // failure but does not stop an export from starting.
  state().afconvert_tool = AFCONVERT_BIN;
  auto made = export_to(out_ / "a.mp4", AudioFormat::kMp4);
  ASSERT_TRUE(made.has_value()) << made.error().code;
  EXPECT_EQ(exports(), 1);
}

TEST_F(AudioExportTest, TargetAndArtifactRules) {
  write_text(out_ / "file", "");
  // Makes folder.wav a directory with something in it. Its name has the right extension, so only
  // its being a folder can get it refused.
  write_text(out_ / "folder.wav" / "inside", "kept");
  // Points at the same good WAV, which leaves the job's status as the only ground for refusal.
  add_artifact("queued-art", "queued", "queued", "projects/p/generated/job.wav");
  add_artifact("orphan-art", "orphan", "completed", "projects/p/generated/job.wav", "NULL");
  struct Case {
    const char* name;
    std::string artifact;
    fs::path target;
    AudioFormat format;
    std::string field;
  };
  // The field tells which input was at fault: export_path for the target, artifact for the source.
  // No case has both wrong, so the table does not fix which is checked first.
  const Case cases[] = {
      {"relative", "art", "out/a.wav", AudioFormat::kWav, "export_path"},
      {"empty", "art", "", AudioFormat::kWav, "export_path"},
      {"m4a for mp4", "art", out_ / "a.m4a", AudioFormat::kMp4, "export_path"},
      {"no extension", "art", out_ / "a", AudioFormat::kWav, "export_path"},
      {"missing folder", "art", out_ / "none/a.wav", AudioFormat::kWav, "export_path"},
      {"parent is a file", "art", out_ / "file/a.wav", AudioFormat::kWav, "export_path"},
      {"its own artifact", "art", artifact_file(), AudioFormat::kWav, "export_path"},
      {"a folder at the target", "art", out_ / "folder.wav", AudioFormat::kWav, "export_path"},
      {"job not completed", "queued-art", out_ / "a.wav", AudioFormat::kWav, "artifact"},
      {"job without project", "orphan-art", out_ / "a.wav", AudioFormat::kWav, "artifact"},
      {"unknown artifact", "nope", out_ / "a.wav", AudioFormat::kWav, "artifact"},
  };
  for (const Case& c : cases) {
    // Replace mode keeps a taken name from being the reason, and it is the mode that could
    // overwrite the artifact or the folder if a rule did not hold.
    auto status =
        export_audio_artifact(state(), c.artifact, c.target, ExportWriteMode::kReplace, c.format);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error(), validation_error(c.field)) << c.name;
  }
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"file", "folder.wav"}));
  EXPECT_EQ(names_in(out_ / "folder.wav"), std::vector<std::string>{"inside"});
  // The artifact is untouched by the refused export onto itself.
  EXPECT_TRUE(audio::validate_wav_file(artifact_file()).has_value());
  EXPECT_EQ(exports(), 0);
}

TEST_F(AudioExportTest, DialogGetsTheProposedNameAndOneFilterOnlyAfterTheArtifactPassed) {
  const std::pair<AudioFormat, const char*> formats[] = {{AudioFormat::kWav, "WAV"},
                                                         {AudioFormat::kMp4, "MP4"},
                                                         {AudioFormat::kOgg, "OGG"},
                                                         {AudioFormat::kWebm, "WEBM"}};
  for (const auto& [format, filter] : formats) {
    // An answer without a path is a dialog the user closed: it gives a cancelled status, not an
    // error.
    dialog_->answers.push_back(std::optional<fs::path>());
    auto status = begin_audio_export(state(), app_, {"art", "  My Talk: Part 1.WAV", format});
    ASSERT_TRUE(status.has_value()) << status.error().code;
    EXPECT_EQ(*status, cancelled());
    // Refers into the dialog's list of requests, which grows on the next pass, so it is used
    // within this one only.
    const dialog::SaveFileOptions& asked = dialog_->asked.back();
    const std::string extension(enum_text(format));
    EXPECT_EQ(asked.file_name, sanitize_audio_export_name("  My Talk: Part 1.WAV", format));
    ASSERT_EQ(asked.filters.size(), 1u);
    EXPECT_EQ(asked.filters[0].name, filter);
    EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{extension});
    // Title and folder are left unset; the export has no preference for either.
    EXPECT_EQ(asked.title, "");
    EXPECT_EQ(asked.directory, std::nullopt);
  }
  EXPECT_EQ(dialog_->asked[0].file_name, "My Talk- Part 1.wav");
  EXPECT_EQ(parked(), 0u);

  add_artifact("queued-art", "queued", "queued", "projects/p/generated/job.wav");
  add_artifact("bad-art", "bad", "completed", "projects/p/generated/bad.wav");
  write_text(data_root() / "projects/p/generated/bad.wav", "not a wave");
  add_artifact("gone-art", "gone", "completed", "projects/p/generated/gone.wav");
  const std::pair<const char*, AppError> refused[] = {
      {"queued-art", validation_error("artifact")},
      {"bad-art", make_error("audio_invalid", "error.generic", false)},
      {"gone-art", filesystem_error()},
  };
  // The three refusals below must not add to this count: the artifact is checked before the user
  // is asked anything.
  const size_t asked = dialog_->asked.size();
  for (const auto& [artifact, error] : refused) {
    // Called directly, since begin() would queue an answer that no dialog takes.
    auto status = begin_audio_export(state(), app_, {artifact, "x", AudioFormat::kWav});
    ASSERT_FALSE(status.has_value()) << artifact;
    EXPECT_EQ(status.error(), error) << artifact;
  }
  EXPECT_EQ(dialog_->asked.size(), asked);
}

TEST_F(AudioExportTest, DialogAnswersOtherThanAFreshTarget) {
  // No dialog can be shown: that error reaches the page as it stands; any other is the export's.
  const AppError no_display =
      dialog::dialog_unavailable_error(dialog::DialogUnavailableCause::no_display);
  dialog_->answers.push_back(fail(no_display));
  auto unavailable = begin_audio_export(state(), app_, {"art", "x", AudioFormat::kWav});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), no_display);
  // Any other dialog error is replaced by export_dialog_failed, so its own code does not reach the
  // page.
  dialog_->answers.push_back(fail(make_error("dialog_failed", "error.generic", false)));
  auto failed = begin_audio_export(state(), app_, {"art", "x", AudioFormat::kWav});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), make_error("export_dialog_failed", "error.generic", true));

  // A path from the dialog passes the same target rules as one given directly.
  auto relative = begin(std::optional<fs::path>("out/a.wav"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), validation_error("export_path"));

  // A free name is written at once, without a token or a second call.
  auto fresh = begin(std::optional(out_ / "Fresh.wav"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().code;
  EXPECT_EQ(*fresh, completed("Fresh.wav"));

  auto mp3 = begin(std::optional(out_ / "a.mp3"), AudioFormat::kMp3);
  ASSERT_FALSE(mp3.has_value());
  EXPECT_EQ(mp3.error().code, "audio_conversion_format_unsupported");
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Fresh.wav"});
  EXPECT_EQ(parked(), 0u);
  EXPECT_EQ(exports(), 1);
}

TEST_F(AudioExportTest, ConflictTokensOnTheClock) {
  const fs::path chosen = out_ / "Report.wav";
  write_text(chosen, "old");
  // Parks one conflict and returns its token. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  auto park = [&] {
    auto status = begin(std::optional(chosen));
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(status->status, "conflict");
    EXPECT_EQ(status->file_name, std::nullopt);
    return status->conflict_token.value_or("");
  };

  const std::string token = park();
  // The length of a UUID in text form; the comparison below also requires its letters to be lower
  // case.
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(token, [&] {
    std::string lower = token;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower;
  }());
  // The last moment that still counts: a token is good at exactly 600000 after it was parked, and
  // the late one below fails at 600001.
  now_ += 600'000;
  EXPECT_EQ(resolve(token, ExportConflictChoice::kCancel), cancelled());
  // Cancelling spends the token as well, so a second use answers like an unknown one.
  EXPECT_EQ(resolve(token, ExportConflictChoice::kReplace).error(),
            validation_error("export_conflict"));

  const std::string late = park();
  now_ += 600'001;
  EXPECT_EQ(resolve(late, ExportConflictChoice::kReplace).error(),
            validation_error("export_conflict"));

  const std::string kept = park();
  // A token of 65 characters is refused as malformed and leaves the parked conflict alone. The
  // count of 1 below also shows that the cancelled and the expired entries are gone.
  EXPECT_EQ(resolve(std::string(65, 'a'), ExportConflictChoice::kCancel).error(),
            validation_error("identifier"));
  EXPECT_EQ(parked(), 1u);
  auto replaced = resolve(kept, ExportConflictChoice::kReplace);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().code;
  EXPECT_EQ(*replaced, completed("Report.wav"));
  EXPECT_EQ(read_text(chosen), read_text(artifact_file()));
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Report.wav"});
  EXPECT_EQ(exports(), 1);
}

TEST_F(AudioExportTest, KeepBothTakesTheNextFreeNumber) {
  write_text(out_ / "Report.wav", "one");
  write_text(out_ / "Report (2).wav", "two");
  // value() throws when no conflict was parked, which ends the test here as a failure.
  const std::string token = begin(std::optional(out_ / "Report.wav"))->conflict_token.value();
  auto status = resolve(token, ExportConflictChoice::kKeepBoth);
  ASSERT_TRUE(status.has_value()) << status.error().code;
  // Numbering starts at 2, and since that name is taken as well the export settles on 3.
  EXPECT_EQ(*status, completed("Report (3).wav"));
  EXPECT_EQ(read_text(out_ / "Report (3).wav"), read_text(artifact_file()));
  EXPECT_EQ(read_text(out_ / "Report.wav"), "one");

  // The extension keeps the case it was typed in; a target gone since is written itself.
  write_text(out_ / "Talk.WAV", "x");
  const std::string upper = begin(std::optional(out_ / "Talk.WAV"))->conflict_token.value();
  EXPECT_EQ(resolve(upper, ExportConflictChoice::kKeepBoth), completed("Talk (2).WAV"));
  write_text(out_ / "Gone.wav", "x");
  const std::string gone = begin(std::optional(out_ / "Gone.wav"))->conflict_token.value();
  // Removed while the conflict is parked, so the choice has to look at the folder again and not at
  // what begin saw.
  fs::remove(out_ / "Gone.wav");
  EXPECT_EQ(resolve(gone, ExportConflictChoice::kKeepBoth), completed("Gone.wav"));
  EXPECT_EQ(exports(), 3);
}

TEST_F(AudioExportTest, FailedReplacementKeepsTheOldFileByteForByte) {
  // Ten bytes with a zero in the middle. The explicit length keeps what follows the zero, so a
  // comparison that stopped there would not pass for a full one.
  const std::string old_bytes = std::string("old\0bytes\xff", 10);
  write_text(out_ / "Report.ogg", old_bytes);
  const std::string token =
      begin(std::optional(out_ / "Report.ogg"), AudioFormat::kOgg)->conflict_token.value();
  // The hook's result is taken as the error of the rename, with 0 letting it go ahead. Only
  // kRename fails here, the call a replacement ends with.
  ScopedFinalRenameHook hook([](FinalRenameCall call, const fs::path&, const fs::path&) {
    return call == FinalRenameCall::kRename ? EIO : 0;
  });
  auto status = resolve(token, ExportConflictChoice::kReplace);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), make_error("export_replace_failed", "error.generic", true));
  EXPECT_EQ(read_text(out_ / "Report.ogg"), old_bytes);
  // The converted file was ready when the rename failed, and it must be cleaned up under whatever
  // name it had.
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Report.ogg"});
  EXPECT_EQ(exports(), 0);
}

TEST_F(AudioExportTest, AFilePlantedBeforeTheFinalRenameSurvives) {
  int plant = 1;  // files still to plant, one at each final rename
  // Runs just before the final rename, after the target was found free: the gap in which another
  // program can take the name.
  ScopedFinalRenameHook hook([&plant](FinalRenameCall, const fs::path&, const fs::path& to) {
    if (plant > 0) {
      --plant;
      write_text(to, "theirs");
    }
    return 0;
  });
  // The name was free when the dialog answered, so no conflict was parked. The clash at the rename
  // comes back as an error without a token, and the planted file is not overwritten.
  auto created = begin(std::optional(out_ / "Report.wav"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), make_error("export_conflict", "tts.exportConflict", false));
  EXPECT_EQ(read_text(out_ / "Report.wav"), "theirs");
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Report.wav"});

  // keep_both moves on past the planted name.
  plant = 1;
  // Report.wav is taken from the first half, so the export tries (2). The hook plants that name
  // just before the rename, and the next try, (3), goes through because plant is 0 by then.
  auto kept = export_to(out_ / "Report.wav", AudioFormat::kWav, ExportWriteMode::kKeepBoth);
  ASSERT_TRUE(kept.has_value()) << kept.error().code;
  EXPECT_EQ(*kept, completed("Report (3).wav"));
  EXPECT_EQ(read_text(out_ / "Report (2).wav"), "theirs");
  EXPECT_EQ(read_text(out_ / "Report (3).wav"), read_text(artifact_file()));
  EXPECT_EQ(names_in(out_),
            (std::vector<std::string>{"Report (2).wav", "Report (3).wav", "Report.wav"}));
  // Only the kept copy has a row; the export refused above recorded nothing.
  EXPECT_EQ(exports(), 1);
}

}  // namespace
}  // namespace quorlen::ipc

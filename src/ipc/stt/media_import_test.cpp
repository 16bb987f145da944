/*
 * Runs whole media imports, from the checks of the request to the stored session, with the open
 * dialog, the recognizer and the diarization replaced by scripted fakes. A test queues a dialog
 * answer, sets what recognition and diarization return or throw, runs the import and then reads
 * its answer, the tables, the project's source folder and the recovery manifest. The header check
 * is also tested alone, on WAV files built chunk by chunk. The last two tests go through the
 * program's own recognizer, one with a model of random weights and one with a model that must
 * never be loaded.
 */
#include "ipc/stt/media_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/testing/manual_app_handle.h"
#include "application/diarization.h"
#include "common/hashing.h"
#include "common/storage_space.h"
#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/database/stt_session_store.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "infrastructure/whisper/whisper_audio.h"
#include "ipc/stt/testing/transcript_fixture.h"
#include "whisper_model.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::field_of;
using whisper::RecognizedSegment;
using whisper::testing::pcm16;
using whisper::testing::put_chunk;
using whisper::testing::put_u16;
using whisper::testing::put_u32;
using whisper::testing::wav_bytes;
using whisper::testing::WavFields;
using whisper::testing::write_bytes;

using Picked = Result<std::optional<std::vector<fs::path>>>;
using ImportAnswer = Result<std::optional<MediaImportResult>>;

// An open dialog that answers from a queue of scripted answers and records
// what it was asked; every other dialog fails.
class FakeOpenDialog : public dialog::DialogService {
 public:
  // Answers are functions and not plain values, so that an answer can also throw, or start another
  // import while the first one is still waiting for its dialog.
  std::deque<std::function<Picked()>> answers;
  std::vector<dialog::OpenFileOptions> asked;

  Picked open_files(const dialog::OpenFileOptions& options) override {
    asked.push_back(options);
    // A dialog no test has scripted fails here at once, so an import that opens one too many shows
    // up as an error answer instead of a wait.
    if (answers.empty())
      return fail(dialog::dialog_unavailable_error(dialog::DialogUnavailableCause::no_display));
    // The answer leaves the queue before it runs. One that starts a nested import would otherwise
    // still be at the front, and a nested dialog would call it again.
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer();
  }
  Result<std::optional<fs::path>> save_file(const dialog::SaveFileOptions&) override {
    return fail(dialog::dialog_unavailable_error(dialog::DialogUnavailableCause::no_display));
  }
  Result<std::optional<fs::path>> pick_folder(const dialog::FolderOptions&) override {
    return fail(dialog::dialog_unavailable_error(dialog::DialogUnavailableCause::no_display));
  }
  Result<bool> message(const dialog::MessageOptions&) override {
    return fail(dialog::dialog_unavailable_error(dialog::DialogUnavailableCause::no_display));
  }
};

// Segments chosen by the test; sees whether the copy existed when asked.
class ScriptedRecognizer : public ImportRecognizer {
 public:
  // The default is a success with no segments, which an import stores as a completed session
  // without text.
  Result<std::vector<RecognizedSegment>> answer = std::vector<RecognizedSegment>{};
  bool throws = false;
  // Mutable because recognize is const. One entry is added for each call, so the size tells how
  // often recognition ran and an empty vector that it never did.
  mutable std::vector<whisper::WavSource> asked;
  mutable std::string engine;

  Result<std::vector<RecognizedSegment>> recognize(const application::AppState&,
                                                   std::string_view engine_id,
                                                   const whisper::WavSource& wav,
                                                   std::string_view) const override {
    asked.push_back(wav);
    engine = engine_id;
    // The copy has to be on disk while recognition runs. The check sits here because a failed
    // import removes the copy again, and the test could no longer see it afterwards.
    EXPECT_TRUE(fs::exists(wav.path));
    // Thrown after the call was recorded. The import has to turn the exception into its own error,
    // "import_worker_failed", and not let it reach the caller.
    if (throws) throw std::runtime_error("recognizer");
    return answer;
  }
};

// Turns chosen by the test.
class ScriptedDiarization : public application::Diarization {
 public:
  Result<std::vector<application::DiarizationTurn>> turns =
      std::vector<application::DiarizationTurn>{};
  bool throws = false;
  // Stays empty until run is called, so a set value also proves that the labelling step was
  // reached.
  mutable std::optional<whisper::WavSource> audio;
  mutable std::uint8_t speakers = 0;

  Result<fs::path> models_dir() const override { return fs::path("/models"); }
  Result<std::vector<application::DiarizationTurn>> run(const whisper::WavSource& audio_path,
                                                        const fs::path& models,
                                                        std::uint8_t count) const override {
    // The folder that models_dir gave must come back here unchanged. It need not exist, since
    // nothing in this fake opens it.
    EXPECT_EQ(models, fs::path("/models"));
    audio = audio_path;
    speakers = count;
    if (throws) throw std::runtime_error("diarization");
    return turns;
  }
  // Belongs to recorded sessions. An import labels through run, so a call that lands here fails
  // the test.
  void diarize_live_session(application::AppHandle&, const database::SttSession&) const override {
    ADD_FAILURE() << "not a live session";
  }
};

// One second of 16 kHz mono 16-bit sound: 16000 samples of 2 bytes make 32000 bytes of data, hence
// the durations of 1000 ms expected below. The values climb from 0 to 199 and start over, so the
// file is the same on every call.
std::string one_second_16k() {
  std::vector<std::int16_t> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 200);
  return wav_bytes({.data = pcm16(samples)});
}

// Fixture of an import in project "p1". The base class supplies the state, the data folder and the
// helpers for models and SQL; this one adds the scripted dialog, the recognizer and a folder for
// the files the user picks. The usual order is install_model, the recognizer's answer, then
// import_file, because without a model the locale is refused before a dialog opens.
class MediaImportTest : public testing::TranscriptTest {
 protected:
  MediaImportTest() : app_(std::make_shared<app::testing::ManualAppHandle>(shared_state())) {
    auto dialog = std::make_unique<FakeOpenDialog>();
    // The pointer is taken before the dialog is moved into the app handle, which owns it from then
    // on. It is good for as long as app_ keeps that dialog.
    dialog_ = dialog.get();
    app_->set_dialog(std::move(dialog));
  }

  fs::path source(const std::string& name, const std::string& bytes) {
    const fs::path path = scratch_.path() / name;
    write_bytes(path, bytes);
    return path;
  }
  // Queues the path without checking it, so a test can also pick a file that does not exist. The
  // lambda holds its own copy of the path because it runs later, inside the import.
  void answer(const fs::path& path) {
    dialog_->answers.push_back([path] { return Picked(std::optional(std::vector{path})); });
  }
  // Expects a queued dialog answer if the request gets that far. With the default of one speaker
  // nothing is labelled and diarization is not needed; tests of the labels pass 2 or more.
  ImportAnswer run_import(std::uint8_t speakers = 1, const std::string& project = "p1",
                          const std::string& locale = "en-US") {
    return import_media_with(app_, state(), {project}, locale, speakers, recognizer_);
  }
  ImportAnswer import_file(const fs::path& path, std::uint8_t speakers = 1,
                           const std::string& project = "p1") {
    answer(path);
    return run_import(speakers, project);
  }
  // The files in the project's source folder.
  std::vector<fs::path> copies(const std::string& project = "p1") {
    std::vector<fs::path> found;
    const fs::path folder = data_root() / "projects" / project / "source";
    // The folder is missing until an import has made a copy, and iterating a missing directory
    // would throw.
    if (!fs::exists(folder)) return found;
    // Takes in hidden names too, so an empty result also means that no import temporary was left
    // behind, and a size of 1 that the copy stands alone.
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }
  // Puts a fresh fake into the state in place of the last one. The state's pointer keeps it alive,
  // so the reference is good until the next call or until the state's diarization is reset.
  ScriptedDiarization& use_diarization() {
    auto scripted = std::make_shared<ScriptedDiarization>();
    state().diarization = scripted;
    return *scripted;
  }
  database::SttSession only_session() {
    auto id = text("SELECT id FROM stt_sessions");
    // EXPECT and not ASSERT, because the fatal form needs a function that returns void. When the
    // row is missing, the fallbacks below let the test go on to fail in its own checks.
    EXPECT_TRUE(id.has_value());
    auto session = database::get_stt_session(state().database_handle, id.value_or(""));
    EXPECT_TRUE(session.has_value());
    return session.value_or(database::SttSession{});
  }
  // Returns the events since the fixture was built, not just those of the last import. A test that
  // loops over cases has to remember how many there were before.
  std::vector<json> session_events() {
    std::vector<json> out;
    for (const auto& [name, payload] : app_->events()) {
      EXPECT_EQ(name, "stt-session");
      out.push_back(json::parse(payload));
    }
    return out;
  }

  quorlen::testing::TempDir scratch_;
  std::shared_ptr<app::testing::ManualAppHandle> app_;
  // Not owned; it points into app_ and is set in the constructor's body.
  FakeOpenDialog* dialog_ = nullptr;
  ScriptedRecognizer recognizer_;
};

void expect_failure(const ImportAnswer& answer, const std::string& code,
                    const std::string& field = "") {
  // A fatal failure ends this helper but not the test that called it, which carries on with its
  // next statement.
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, code);
  EXPECT_EQ(field_of(answer.error()), field);
}

// The order of the checks is what counts here: arguments and locale are refused while no dialog
// has opened, so the user is never asked for a file that could not be imported.
TEST_F(MediaImportTest, RequestAndCapabilityAreCheckedBeforeAnyDialog) {
  struct Case {
    const char* name;
    bool model;
    std::string project;
    std::string locale;
    std::uint8_t speakers;
    const char* code;
    const char* field;
  };
  // 0 and 11 lie just outside the accepted 1 to 10 speakers. The rows with an expected field have
  // a model installed, so their refusal cannot come from a missing one.
  const Case cases[] = {
      {"no speakers", true, "p1", "en-US", 0, "validation_failed", "speaker_count"},
      {"eleven", true, "p1", "en-US", 11, "validation_failed", "speaker_count"},
      {"project id", true, "p/1", "en-US", 1, "validation_failed", "identifier"},
      {"locale", true, "p1", "en US", 1, "validation_failed", "locale"},
      {"no model", false, "p1", "en-US", 1, "offline_locale_not_installed", ""},
      {"unsupported locale", true, "p1", "fr-FR", 2, "offline_locale_not_installed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Models are removed and installed anew for each case, or the "no model" case would find the
    // one of the case before it.
    fs::remove_all(data_root() / "models");
    if (c.model) install_model();
    auto answer = run_import(c.speakers, c.project, c.locale);
    expect_failure(answer, c.code, c.field);
    if (std::string(c.code) == "offline_locale_not_installed") {
      EXPECT_EQ(answer.error().message_key, "error.nativeUnavailable");
      EXPECT_EQ(answer.error().remediation, "open_os_speech_settings");
    }
  }
  EXPECT_TRUE(dialog_->asked.empty());
}

// The second import is started from inside the dialog answer of the first, at a moment when the
// flag is surely held. No threads have to be timed against each other.
TEST_F(MediaImportTest, OneImportAtATime) {
  install_model();
  std::vector<ImportAnswer> inside;
  dialog_->answers.push_back([&] {
    // While this import waits for its file.
    inside.push_back(run_import(1, "p1", "fr-FR"));
    // Gets as far as the flag, which the import above it does not: its locale is refused first, so
    // it answers with the locale's error although an import is running.
    inside.push_back(run_import());
    return Picked(std::optional<std::vector<fs::path>>());
  });
  auto first = run_import();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  ASSERT_EQ(inside.size(), 2u);
  expect_failure(inside[0], "offline_locale_not_installed");
  expect_failure(inside[1], "import_already_running");
  EXPECT_EQ(inside[1].error(), make_error("import_already_running", "stt.importBusy", true));

  // Each way out lets the next import in: a failure, a cancel, an answer.
  dialog_->answers.push_back([]() -> Picked { throw std::runtime_error("dialog"); });
  // The thrown exception must give the flag back as well. If it stayed taken, the next import
  // would answer "import_already_running" and not with the error of its missing file.
  expect_failure(run_import(), "import_dialog_failed");
  answer(scratch_.path() / "missing.wav");
  expect_failure(run_import(), "filesystem_operation_failed");
  auto answered = import_file(source("a.wav", one_second_16k()));
  ASSERT_TRUE(answered.has_value()) << answered.error().code;
  EXPECT_TRUE(answered->has_value());
  // Shows that the successful import before it also released the flag, since reaching the dialog
  // at all needs it.
  dialog_->answers.push_back([] { return Picked(std::optional<std::vector<fs::path>>()); });
  EXPECT_TRUE(run_import().has_value());
}

TEST_F(MediaImportTest, DialogAnswersOtherThanAFile) {
  install_model();
  struct Case {
    const char* name;
    std::function<Picked()> answer;
    const char* code;  // "" for the null answer
    const char* field;
  };
  // An unavailable dialog keeps its own code, while any other dialog error becomes
  // "import_dialog_failed". The URL is refused as a path that is not absolute, just like the plain
  // relative name; neither is looked up on disk by the test.
  const Case cases[] = {
      {"cancelled", [] { return Picked(std::optional<std::vector<fs::path>>()); }, "", ""},
      {"unavailable",
       [] {
         return Picked(fail(
             dialog::dialog_unavailable_error(dialog::DialogUnavailableCause::zenity_missing)));
       },
       "dialog_unavailable", ""},
      {"failed", [] { return Picked(fail(make_error("dialog_failed", "error.generic", false))); },
       "import_dialog_failed", ""},
      {"relative", [] { return Picked(std::optional(std::vector<fs::path>{"a.wav"})); },
       "validation_failed", "media_path"},
      {"url", [] { return Picked(std::optional(std::vector<fs::path>{"https://x/a.wav"})); },
       "validation_failed", "media_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_->answers.push_back(c.answer);
    auto answer = run_import();
    if (*c.code == '\0') {
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(answer->has_value());
      EXPECT_EQ(serialize_media_import_result(*answer), "null");
    } else {
      expect_failure(answer, c.code, c.field);
    }
  }
  // One dialog for each of the five cases: a failed or refused answer is not followed by a second
  // question.
  ASSERT_EQ(dialog_->asked.size(), 5u);
  const dialog::OpenFileOptions& asked = dialog_->asked[0];
  EXPECT_EQ(asked.title, "");
  EXPECT_FALSE(asked.multiple);
  EXPECT_FALSE(asked.directory);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "PCM WAV audio");
  EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"wav"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions"), 0);
  EXPECT_TRUE(copies().empty());
  EXPECT_TRUE(recognizer_.asked.empty());
}

// A named pipe no one writes to would hold a waiting open for ever; a folder or a device
// is no media either.
TEST_F(MediaImportTest, APipeAFolderOrADeviceIsRefusedAtOnce) {
  install_model();
  const fs::path pipe = scratch_.path() / "pipe.wav";
  // Nothing ever opens this pipe for writing. An import that opened it in the plain blocking way
  // would hang the test here rather than fail it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Entries make the folder's size at least 44 bytes on any file system (an
  // empty one on tmpfs has 40), so only the file-type check refuses it.
  const fs::path folder = scratch_.path() / "folder.wav";
  fs::create_directory(folder);
  for (const char* name : {"a", "b", "c"}) write_bytes(folder / name, "x");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  ASSERT_GE(info.st_size, 44);
  for (const fs::path& chosen : {pipe, folder, fs::path("/dev/zero")}) {
    SCOPED_TRACE(chosen.string());
    expect_failure(import_file(chosen), "media_invalid_or_corrupt");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions"), 0);
  EXPECT_TRUE(copies().empty());
  EXPECT_TRUE(recognizer_.asked.empty());
}

// A RIFF file of the given chunks, each with its pad byte.
std::string riff(const std::vector<std::pair<std::string, std::string>>& chunks) {
  // The RIFF size counts the four letters of "WAVE" as well as the chunks. A 16-byte fmt chunk and
  // two bytes of data give 4 + 24 + 10 = 38, and with the 8 bytes in front a file of 46, just over
  // the smallest size of 44 that the check lets through.
  std::string body = "WAVE";
  for (const auto& [id, payload] : chunks) put_chunk(body, id, payload);
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}
std::string fmt16(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                  std::uint16_t tag = 1) {
  std::string fmt;
  put_u16(fmt, tag);
  put_u16(fmt, channels);
  put_u32(fmt, rate);
  // Byte rate and block size follow from the other fields, with whole bytes per sample: 16 kHz
  // stereo at 16 bits gives 16000 * 2 * 2 = 64000 bytes a second. For 12 bits the division yields
  // 1, so that case has non-zero rates and fails on its sample size.
  put_u32(fmt, rate * channels * (bits / 8));
  put_u16(fmt, static_cast<std::uint16_t>(channels * (bits / 8)));
  put_u16(fmt, bits);
  return fmt;
}

// Each case is a small file with one property that decides its outcome. Those that pass also fix
// which fmt and data chunk count, since the duration comes from the data length and the byte rate
// of the pair chosen.
TEST_F(MediaImportTest, HeaderWalk) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;  // "" for a header that passes
    std::uint64_t duration_ms;
  };
  // Claims 101 bytes of data and holds 100, so the chunk ends one byte past the file.
  std::string short_data = wav_bytes({.data = std::string(100, 'x'), .data_size = 101});
  std::string exactly_44 = wav_bytes({.data = ""});
  std::string no_riff = one_second_16k();
  no_riff[0] = 'X';
  // Cut to 14 bytes, which drops the bits per sample. A fmt chunk under 16 bytes does not count,
  // so the file is treated as one without a format.
  std::string fmt_short = fmt16(1, 16000, 16).substr(0, 14);
  // The last byte of the sub-format GUID, which ends the 40-byte fmt payload at offset 20.
  std::string extensible_guid_changed = wav_bytes({.format_tag = 0xFFFE, .data = "ab"});
  extensible_guid_changed[20 + 39] = 'x';
  // The durations are worked out from the pair that wins. In "last fmt and last data win" that is
  // 6400 bytes at 64000 a second, 100 ms; the empty data chunk at the end changes nothing. In "a
  // fmt after the data describes none of it" 160000 bytes at 32000 a second give 5000 ms, where
  // the later 8 kHz format would give 10000. A later format is still checked, which is why the
  // float one is refused.
  const Case cases[] = {
      {"43 bytes", std::string(43, '\0'), "media_invalid_or_corrupt", 0},
      {"44 bytes, empty data", exactly_44, "media_invalid_or_corrupt", 0},
      {"no RIFF", no_riff, "media_invalid_or_corrupt", 0},
      {"data past the end", short_data, "media_invalid_or_corrupt", 0},
      {"float", wav_bytes({.format_tag = 3, .bits = 32, .data = "abcd"}), "media_codec_unsupported",
       0},
      {"extensible PCM", wav_bytes({.format_tag = 0xFFFE, .data = std::string(3200, 'x')}), "",
       100},
      {"extensible float",
       wav_bytes({.format_tag = 0xFFFE, .sub_format = 3, .bits = 32, .data = "abcd"}),
       "media_codec_unsupported", 0},
      {"extensible PCM in another GUID", extensible_guid_changed, "media_codec_unsupported", 0},
      {"extensible without its sub-format",
       riff({{"fmt ", fmt16(1, 16000, 16, 0xFFFE)}, {"data", "ab"}}), "media_codec_unsupported", 0},
      {"12 bits", riff({{"fmt ", fmt16(1, 16000, 12)}, {"data", "ab"}}), "media_codec_unsupported",
       0},
      {"no channels", riff({{"fmt ", fmt16(0, 16000, 16)}, {"data", "ab"}}),
       "media_codec_unsupported", 0},
      {"short fmt only", riff({{"fmt ", fmt_short}, {"data", std::string(40, 'x')}}),
       "media_invalid_or_corrupt", 0},
      {"no data", riff({{"fmt ", fmt16(1, 16000, 16)}, {"LIST", std::string(40, 'x')}}),
       "media_invalid_or_corrupt", 0},
      {"odd LIST first", wav_bytes({.data = std::string(32000, 'x'), .chunk_before_fmt = "abc"}),
       "", 1000},
      {"CD stereo",
       wav_bytes({.channels = 2, .sample_rate = 44100, .data = std::string(176400, 'x')}), "",
       1000},
      {"24-bit", wav_bytes({.bits = 24, .data = std::string(4800, 'x')}), "media_codec_unsupported",
       0},
      {"an 8-bit fmt before the 16-bit one of the data",
       riff({{"fmt ", fmt16(1, 8000, 8)},
             {"fmt ", fmt16(1, 16000, 16)},
             {"data", std::string(3200, 'x')}}),
       "", 100},
      {"a 24-bit fmt of the data after a 16-bit one",
       riff({{"fmt ", fmt16(1, 16000, 16)},
             {"fmt ", fmt16(1, 16000, 24)},
             {"data", std::string(4800, 'x')}}),
       "media_codec_unsupported", 0},
      {"last fmt and last data win",
       riff({{"fmt ", fmt16(1, 8000, 8)},
             {"data", std::string(800, 'x')},
             {"fmt ", fmt16(2, 16000, 16)},
             {"data", std::string(6400, 'x')},
             {"data", ""}}),
       "", 100},
      {"a fmt after the data describes none of it",
       riff({{"fmt ", fmt16(1, 16000, 16)},
             {"data", std::string(160000, 'x')},
             {"fmt ", fmt16(1, 8000, 16)}}),
       "", 5000},
      {"data before the only fmt",
       riff({{"data", std::string(6400, 'x')}, {"fmt ", fmt16(1, 16000, 16)}}),
       "media_invalid_or_corrupt", 0},
      {"a float fmt after the data",
       riff({{"fmt ", fmt16(1, 16000, 16)},
             {"data", std::string(6400, 'x')},
             {"fmt ", fmt16(1, 16000, 32, 3)}}),
       "media_codec_unsupported", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = check_import_wav_header(source("h.wav", c.bytes));
    if (*c.code == '\0') {
      ASSERT_TRUE(header.has_value()) << header.error().code;
      EXPECT_EQ(header->duration_ms, c.duration_ms);
      EXPECT_EQ(header->file_size, c.bytes.size());
    } else {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error().code, c.code);
    }
  }
  // Reads the fields themselves, as a duration alone could come out the same from a wrong pair of
  // chunks.
  auto last = check_import_wav_header(source("last.wav", riff({{"fmt ", fmt16(1, 8000, 8)},
                                                               {"data", "ab"},
                                                               {"fmt ", fmt16(2, 16000, 16)},
                                                               {"data", std::string(6400, 'x')}})));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->channels, 2);
  EXPECT_EQ(last->sample_rate, 16000u);
  EXPECT_EQ(last->bits_per_sample, 16);
  EXPECT_EQ(last->data_length, 6400u);
  auto before = check_import_wav_header(
      source("before.wav",
             riff({{"fmt ", fmt16(1, 16000, 16)}, {"data", "ab"}, {"fmt ", fmt16(2, 8000, 16)}})));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->channels, 1);
  EXPECT_EQ(before->sample_rate, 16000u);

  const fs::path huge = source("huge.wav", one_second_16k());
  // Extends the file without writing, so it takes up almost no room on a file system with sparse
  // files. One byte over the limit is enough for the refusal.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxImportBytes + 1)), 0);
  EXPECT_EQ(check_import_wav_header(huge).error().code, "media_invalid_or_corrupt");
  EXPECT_EQ(check_import_wav_header(scratch_.path() / "none.wav").error().code,
            "filesystem_operation_failed");
}

// Both readers must settle on the second pair of chunks. If one took the first, the session would
// state a duration for sound that was never transcribed.
TEST_F(MediaImportTest, TheHeaderCheckAndTheRecognizerReadTheSameChunks) {
  // One 16 kHz mono sample, then a second of 48 kHz stereo.
  const fs::path path = source("two.wav", riff({{"fmt ", fmt16(1, 16000, 16)},
                                                {"data", pcm16({1000})},
                                                {"fmt ", fmt16(2, 48000, 16)},
                                                {"data", std::string(192000, '\x10')}}));
  auto header = check_import_wav_header(path);
  ASSERT_TRUE(header.has_value()) << header.error().code;
  EXPECT_EQ(header->sample_rate, 48000u);
  EXPECT_EQ(header->channels, 2);
  EXPECT_EQ(header->duration_ms, 1000u);
  auto samples = whisper::read_whisper_audio(path);
  ASSERT_TRUE(samples.has_value()) << samples.error().code;
  // The second of 48 kHz stereo comes out as one second of 16 kHz mono. Had the reader taken the
  // first data chunk, there would be a single sample.
  ASSERT_EQ(samples->size(), 16000u);
  // Both channels hold the constant 0x1010, so mixing and resampling leave the value as it is, and
  // scaling by 32768 gives it exactly. The first chunk's sample would have been 1000 / 32768.
  EXPECT_EQ(samples->front(), 0x1010 / 32768.0f);
}

// The layout handed on must equal the one from the header check, offsets included. The odd-sized
// LIST chunk with its pad byte and the unused first pair push the data away from the usual place,
// so a reader that assumed a fixed 44-byte header would go wrong.
TEST_F(MediaImportTest, TheCopyIsReadInTheLayoutOfTheOneWalk) {
  install_model();
  ScriptedDiarization& scripted = use_diarization();
  const fs::path chosen = source("walked.wav", riff({{"LIST", "abc"},
                                                     {"fmt ", fmt16(1, 8000, 16)},
                                                     {"data", pcm16({1, 2})},
                                                     {"fmt ", fmt16(2, 16000, 16)},
                                                     {"data", std::string(6400, 'x')}}));
  auto header = check_import_wav_header(chosen);
  ASSERT_TRUE(header.has_value()) << header.error().code;
  // Two speakers, so that the labelling runs as well. Neither fake returns anything, and the
  // import succeeds all the same.
  auto answer = import_file(chosen, 2);
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  // Recognition and speaker labels both take the header check's layout: neither walks again.
  ASSERT_EQ(recognizer_.asked.size(), 1u);
  ASSERT_TRUE(scripted.audio);
  ASSERT_EQ(copies().size(), 1u);
  for (const whisper::WavSource* given : {&recognizer_.asked[0], &*scripted.audio}) {
    EXPECT_EQ(given->path.filename(), copies()[0].filename());
    EXPECT_EQ(given->layout, header->layout);
  }
  EXPECT_EQ(header->layout.data_size, 6400u);
  EXPECT_EQ(header->layout.fmt.channels, 2);
}

TEST_F(MediaImportTest, AnExtensiblePcmFileImportsAsItsPlainTwin) {
  install_model();
  // Three channels of 16-bit at 96 kHz, which ffmpeg and sox write as WAVE_FORMAT_EXTENSIBLE.
  std::vector<std::int16_t> samples(3 * 9600);
  // Spreads the samples over -30000 to 29999, which fits 16 bits. The step of 37 makes the three
  // channels differ, so swapped or shifted channels would show in the comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 60000) - 30000);
  }
  const WavFields plain{.channels = 3, .sample_rate = 96000, .data = pcm16(samples)};
  WavFields extensible = plain;
  extensible.format_tag = 0xFFFE;
  std::vector<MediaImportResult> imported;
  std::vector<std::vector<float>> heard;
  for (const WavFields& fields : {plain, extensible}) {
    SCOPED_TRACE(fields.format_tag);
    const fs::path chosen = source("take.wav", wav_bytes(fields));
    auto header = check_import_wav_header(chosen);
    ASSERT_TRUE(header.has_value()) << header.error().code;
    auto answer = import_file(chosen);
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    ASSERT_TRUE(answer->has_value());
    imported.push_back(**answer);
    // What transcription and the speaker labels read of the copy.
    auto audio = whisper::WhisperAudio::open(recognizer_.asked.back());
    // The second import has overwritten take.wav by its turn, but each import reads its own copy,
    // which stays in place after a success.
    ASSERT_TRUE(audio.has_value()) << audio.error().code;
    auto read = audio->read(static_cast<std::size_t>(audio->length()));
    ASSERT_TRUE(read.has_value()) << read.error().code;
    heard.push_back(std::move(*read));
  }
  ASSERT_EQ(imported.size(), 2u);
  const MediaImportResult& a = imported[0];
  const MediaImportResult& b = imported[1];
  EXPECT_EQ(std::tuple(b.duration_ms, b.sample_rate, b.channels, b.segment_count),
            std::tuple(a.duration_ms, a.sample_rate, a.channels, a.segment_count));
  EXPECT_EQ(std::tuple(a.duration_ms, a.sample_rate, a.channels), std::tuple(100u, 96000u, 3));
  EXPECT_EQ(heard[1], heard[0]);
  // 9600 frames at 96 kHz last 100 ms, and 100 ms at the 16 kHz that recognition works with are
  // 1600 samples.
  EXPECT_EQ(heard[0].size(), 1600u);
  // The two files differ in size and in their headers, yet the stored metadata must be the same
  // text, so the container's variant leaves no trace in it.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT metadata_json) FROM media_assets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 2);
}

TEST_F(MediaImportTest, TwentyGibibytesAreTheLargestImport) {
  // The limit stands here as a number and not as kMaxImportBytes, so a change of the constant
  // makes this test fail.
  for (std::uint64_t size : {21474836480ull, 21474836481ull}) {
    SCOPED_TRACE(size);
    // A second of audio, then chunks whose sparse payloads fill the file to its size.
    const fs::path path = source(std::to_string(size) + ".wav", one_second_16k());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A chunk's length field has 32 bits, so a single chunk cannot fill 20 GiB. The loop writes
    // four of the greatest length and a shorter fifth that ends exactly at the wanted size. Just
    // the 8-byte chunk headers are written; the payloads between them are holes.
    for (std::uint64_t pos = fs::file_size(path); pos < size;) {
      const std::uint32_t length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(size - pos - 8, 0xFFFFFFFE));
      std::string head = "junk";
      put_u32(head, length);
      ASSERT_EQ(::pwrite(fd, head.data(), head.size(), static_cast<off_t>(pos)), 8);
      pos += 8 + std::uint64_t{length};
    }
    ::close(fd);
    // The last header was written far before the end, so the file has to be extended over its
    // payload, or that chunk would run past the end and be refused for that instead.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    auto header = check_import_wav_header(path);
    if (size == 21474836480) {
      ASSERT_TRUE(header.has_value()) << header.error().code;
      EXPECT_EQ(header->file_size, size);
      EXPECT_EQ(header->duration_ms, 1000u);
    } else {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error().code, "media_invalid_or_corrupt");
    }
    // Removed at once, so that two files of this size never exist side by side even where holes do
    // take up space.
    fs::remove(path);
  }
}

TEST_F(MediaImportTest, StoresTheSessionTheAssetAndShiftedSegments) {
  install_model();
  // The fields are text, confidence, start and duration. The second segment starts at 3500, inside
  // the first, so it is moved to 4000 and keeps its length: it ends at 4000 + 2500 = 6500, which
  // also becomes the session's elapsed time. Nothing is cut to the recording's single second.
  recognizer_.answer = std::vector<RecognizedSegment>{
      {"  first words ", 0.75, 0, 4000},
      {"second", 0.7499, 3500, 2500},
  };
  const std::string bytes = one_second_16k();
  auto answer = import_file(source("talk.wav", bytes));
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  ASSERT_TRUE(answer->has_value());
  const MediaImportResult& result = **answer;

  EXPECT_EQ(serialize_media_import_result(result),
            "{\"sessionId\":\"" + result.session_id +
                "\",\"fileName\":\"talk.wav\",\"container\":\"WAVE\",\"codec\":\"PCM\","
                "\"durationMs\":1000,\"sampleRate\":16000,\"channels\":1,\"byteSize\":" +
                std::to_string(bytes.size()) + ",\"segmentCount\":2}");
  database::SttSession session = only_session();
  EXPECT_EQ(session.id, result.session_id);
  EXPECT_EQ(session.source_kind, "import");
  EXPECT_EQ(session.state, "completed");
  EXPECT_EQ(session.engine_id, "whisper.cpp:base-en-q5");
  EXPECT_EQ(recognizer_.engine, "whisper.cpp:base-en-q5");
  EXPECT_EQ(session.input_device_id, std::nullopt);
  EXPECT_EQ(session.elapsed_ms, 6500);
  EXPECT_EQ(session.diarization_state, "disabled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE ended_at IS NOT NULL AND "
                  "started_at = created_at"),
            1);

  const std::vector<fs::path> copied = copies();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(quorlen::testing::read_text(copied[0]), bytes);
  EXPECT_EQ(copied[0].extension(), ".wav");
  ASSERT_EQ(recognizer_.asked.size(), 1u);
  EXPECT_EQ(recognizer_.asked[0].path.filename(), copied[0].filename());
  const std::string relative = "projects/p1/source/" + copied[0].filename().string();
  EXPECT_EQ(text("SELECT relative_path FROM media_assets"), relative);
  EXPECT_EQ(text("SELECT sha256 FROM media_assets"), sha256_hex(bytes));
  // Compared as text, so the order of the keys and the lack of spaces are part of what is stored.
  EXPECT_EQ(text("SELECT metadata_json FROM media_assets"),
            "{\"channels\":1,\"codec\":\"PCM\",\"container\":\"WAVE\",\"durationMs\":1000,"
            "\"sampleRate\":16000}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets m JOIN stt_sessions s ON "
                  "s.media_asset_id = m.id WHERE m.project_id = 'p1' AND m.media_kind = 'audio' "
                  "AND m.byte_size = " +
                  std::to_string(bytes.size())),
            1);

  auto segments = database::list_segments_for_export(state().database_handle, session.id);
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 2u);
  const auto& a = (*segments)[0];
  const auto& b = (*segments)[1];
  EXPECT_EQ(std::tuple(a.position, a.start_ms, a.end_ms, a.original_text, a.edited_text),
            std::tuple(0, 0, 4000, std::string("first words"), std::string("first words")));
  EXPECT_EQ(std::tuple(b.position, b.start_ms, b.end_ms, b.edited_text),
            std::tuple(1, 4000, 6500, std::string("second")));
  // The boundary of uncertainty: a confidence of 0.75 still counts as certain, 0.7499 does not.
  EXPECT_FALSE(a.uncertain);
  EXPECT_TRUE(b.uncertain);
  EXPECT_EQ(a.confidence, 0.75);
  EXPECT_EQ(b.revision, 1);
  // The join leaves out a segment whose first revision is missing or differs from it, so the count
  // of 2 means both agree with theirs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_revisions r JOIN transcript_segments s ON "
                  "s.id = r.segment_id AND r.revision = 1 AND r.edited_text = s.edited_text AND "
                  "r.uncertain = s.uncertain AND r.speaker_label IS NULL"),
            2);

  std::ifstream in(data_root() / "projects/p1/recovery" / session.id / "manifest.json");
  json manifest = json::parse(in);
  EXPECT_EQ(manifest["state"], "completed");
  EXPECT_EQ(manifest["committedSegments"], 2);
  // Session events come from the labelling step, and with one speaker there is none.
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(MediaImportTest, ImportOutcomes) {
  install_model();
  add_project("archived", "archived");
  struct Case {
    const char* name;
    std::string file_name;
    std::string project;
    Result<std::vector<RecognizedSegment>> segments;
    bool throws;
    const char* code;  // "" for success
    const char* field;
    std::int64_t stored_segments;
    bool copy_stays;
  };
  const AppError unsupported =
      make_error("whisper_audio_unsupported", "stt.unsupportedMedia", false);
  const Case cases[] = {
      {"silence", "quiet.wav", "p1", std::vector<RecognizedSegment>{}, false, "", "", 0, true},
      {"name not UTF-8", "\xFF\xFE.wav", "p1", std::vector<RecognizedSegment>{{"hi", 1.0, 0, 10}},
       false, "", "", 1, true},
      {"recognizer error", "e.wav", "p1", fail(unsupported), false, "whisper_audio_unsupported", "",
       0, false},
      {"recognizer throws", "t.wav", "p1", std::vector<RecognizedSegment>{}, true,
       "import_worker_failed", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Segments are not deleted by name, yet the counts below cover the whole table: they rely on a
    // session taking its segments with it.
    exec("DELETE FROM stt_sessions; DELETE FROM media_assets;");
    fs::remove_all(data_root() / "projects");
    recognizer_.answer = c.segments;
    recognizer_.throws = c.throws;
    auto answer = import_file(source(c.file_name, one_second_16k()), 1, c.project);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), c.stored_segments);
    // A silent recording is a success and keeps its copy, whereas a failed recognition has to
    // remove the copy it was given.
    EXPECT_EQ(copies(c.project).size(), c.copy_stays ? 1u : 0u);
    if (*c.code != '\0') {
      expect_failure(answer, c.code, c.field);
      EXPECT_FALSE(fs::exists(data_root() / "projects" / c.project / "recovery"));
      EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions"), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    ASSERT_TRUE(answer->has_value());
    const std::string expected_name = c.file_name == "quiet.wav" ? "quiet.wav" : "audio.wav";
    EXPECT_EQ((*answer)->file_name, expected_name);
    EXPECT_EQ((*answer)->segment_count, static_cast<std::uint64_t>(c.stored_segments));
    EXPECT_EQ(only_session().state, "completed");
  }
}

TEST_F(MediaImportTest, AFailureAfterRecognitionLeavesNothing) {
  install_model();
  add_project("archived", "archived");
  struct Case {
    const char* name;
    std::string project;
    std::vector<RecognizedSegment> segments;
    const char* arrange;  // SQL run before the import, if any
    bool block_recovery;  // a file where the recovery folder goes
    const char* code;
    const char* field;
  };
  const std::vector<RecognizedSegment> two{{"first", 0.9, 0, 10}, {"second", 0.9, 10, 10}};
  // The first four cases are refused by the store's own checks. The revision trigger runs after
  // its row is in, so it counts 1 for the first row and 2 for the second, and the transaction
  // fails with a segment already written. The last three fail once that transaction is over, so
  // the rows must be deleted and cannot simply be rolled back.
  const Case cases[] = {
      {"archived project", "archived", two, nullptr, false, "validation_failed", "stt_session"},
      {"blank second segment",
       "p1",
       {{"kept", 0.9, 0, 10}, {" \t", 0.9, 10, 10}},
       nullptr,
       false,
       "validation_failed",
       "transcript_segment"},
      {"confidence above 1",
       "p1",
       {{"x", 1.5, 0, 10}},
       nullptr,
       false,
       "validation_failed",
       "transcript_segment"},
      {"text too long",
       "p1",
       {{std::string(10'001, 'x'), 0.9, 0, 10}},
       nullptr,
       false,
       "validation_failed",
       "transcript_segment"},
      {"second revision refused", "p1", two,
       "CREATE TEMP TRIGGER refuse AFTER INSERT ON transcript_revisions "
       "WHEN (SELECT COUNT(*) FROM transcript_revisions) > 1 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       false, "database_operation_failed", ""},
      {"completion refused", "p1", two,
       "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF state ON stt_sessions "
       "WHEN NEW.state = 'completed' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       false, "database_operation_failed", ""},
      {"manifest path refused", "p1", two,
       "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF recovery_manifest_path ON stt_sessions "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       false, "database_operation_failed", ""},
      {"recovery folder blocked", "p1", two, nullptr, true, "filesystem_operation_failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root() / "projects");
    // A temporary trigger fires just for the connection that made it, so this works because exec
    // and the import share the state's connection.
    if (c.arrange != nullptr) exec(c.arrange);
    // A plain file stands where the recovery folder belongs, so creating the folder fails even
    // when the tests run as root, which a change of permissions would not ensure.
    if (c.block_recovery) quorlen::testing::write_text(data_root() / "projects/p1/recovery", "");
    recognizer_.answer = c.segments;
    auto answer = import_file(source("f.wav", one_second_16k()), 1, c.project);
    // Dropped before the checks, since the triggers share one name and the next case could not
    // create its own.
    if (c.arrange != nullptr) exec("DROP TRIGGER refuse");
    expect_failure(answer, c.code, c.field);
    EXPECT_TRUE(copies(c.project).empty());
    for (const char* table :
         {"stt_sessions", "media_assets", "transcript_segments", "transcript_revisions"}) {
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // No manifest is left; the folder the manifest writer made may stay.
    const fs::path recovery = data_root() / "projects" / c.project / "recovery";
    // In the blocked case the path is still the plain file, which is what the first half of the
    // condition allows for.
    EXPECT_TRUE(!fs::is_directory(recovery) || fs::is_empty(recovery));
  }
}

// The disk runs full at one kind of call at a time, from creating a file to a step of the
// database. Whichever it is, the user gets the same storage error and not a general file or
// database one.
TEST_F(MediaImportTest, AFullDataFolderLeavesNoCopyAndTheImportWorksOnceFreed) {
  install_model();
  recognizer_.answer = {{"first", 0.9, 0, 10}};
  for (const StorageCall call :
       {StorageCall::kCreate, StorageCall::kWrite, StorageCall::kFlush, StorageCall::kStoreStep}) {
    SCOPED_TRACE(static_cast<int>(call));
    const auto in_data = quorlen::testing::full_under(data_root());
    ImportAnswer answer = [&] {
      // Lives until the lambda returns, so the checks after it run with storage working again.
      // Calls of another kind get 0 and go ahead, and paths are judged by in_data, which concerns
      // the data folder alone.
      ScopedStorageFault full([&](StorageCall made, const fs::path& path) {
        return made == call ? in_data(made, path) : 0;
      });
      return import_file(source("f.wav", one_second_16k()));
    }();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), storage_full_error(StoragePlace::kDataFolder));
    EXPECT_TRUE(copies().empty());
    for (const char* table : {"stt_sessions", "media_assets", "transcript_segments"}) {
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
  }
  // A rerun of the same file without the fault shows that no earlier failure left something in its
  // way, such as the import flag or a record.
  ASSERT_TRUE(import_file(source("f.wav", one_second_16k())).has_value());
  EXPECT_EQ(copies().size(), 1u);
}

// Labelling that finds no models or no matching speech does not spoil an import: the session is
// completed with its text, and the reason is kept in its diarization fields.
TEST_F(MediaImportTest, SpeakerLabelling) {
  install_model();
  recognizer_.answer = std::vector<RecognizedSegment>{
      {"one", 0.9, 0, 1000}, {"two", 0.9, 1000, 1000}, {"three", 0.9, 2000, 1000}};
  struct Case {
    const char* name;
    std::optional<std::vector<application::DiarizationTurn>> turns;  // none: no own labelling
    const char* diarization;
    std::optional<std::string> code;
    std::vector<std::optional<std::string>> labels;
  };
  using Turn = application::DiarizationTurn;
  // With two speakers the middle segment, 1000 to 2000, shares 100 ms with the first turn and 900
  // ms with the second, so it goes to the second. The labels do not follow the turns' own numbers:
  // number 4 speaks first and becomes "Speaker 1", number 1 becomes "Speaker 2".
  const Case cases[] = {
      {"models missing",
       std::nullopt,
       "failed",
       "diarization_model_missing",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"two speakers",
       std::vector<Turn>{{0, 1100, 4}, {1100, 3000, 1}},
       "completed",
       std::nullopt,
       {"Speaker 1", "Speaker 2", "Speaker 2"}},
      {"no overlap",
       std::vector<Turn>{{5000, 6000, 0}},
       "failed",
       "diarization_no_speech",
       {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The speakers counted further down must go with their session, or the last case would still
    // find the two of the case before.
    exec("DELETE FROM stt_sessions");
    fs::remove_all(data_root() / "projects");
    const size_t events_before = app_->events().size();
    ScriptedDiarization* scripted = nullptr;
    if (c.turns) {
      scripted = &use_diarization();
      scripted->turns = *c.turns;
    } else {
      // No diarization in the state at all is how the import meets missing models.
      state().diarization.reset();
    }
    auto answer = import_file(source("s.wav", one_second_16k()), 2);
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    database::SttSession session = only_session();
    EXPECT_EQ(session.state, "completed");
    EXPECT_EQ(session.requested_speaker_count, 2);
    EXPECT_EQ(session.diarization_state, c.diarization);
    EXPECT_EQ(session.diarization_error_code, c.code);
    if (scripted != nullptr) {
      EXPECT_EQ(scripted->speakers, 2);
      ASSERT_EQ(copies().size(), 1u);
      ASSERT_TRUE(scripted->audio);
      EXPECT_EQ(scripted->audio->path.filename(), copies()[0].filename());
    }
    auto segments = database::list_segments_for_export(state().database_handle, session.id);
    ASSERT_TRUE(segments.has_value());
    std::vector<std::optional<std::string>> labels;
    for (const auto& s : *segments) labels.push_back(s.speaker_label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(session.detected_speaker_count, c.code ? 0 : 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stt_speakers"), c.code ? 0 : 2);

    std::vector<json> events = session_events();
    ASSERT_EQ(events.size(), events_before + 2);
    EXPECT_EQ(events[events_before]["diarizationState"], "running");
    // Still "ready" in both events, because the session is completed after the labelling has
    // ended. A listener does not learn of the completion from these two.
    EXPECT_EQ(events[events_before]["state"], "ready");
    EXPECT_EQ(events[events_before + 1]["diarizationState"], c.diarization);
    EXPECT_EQ(events[events_before + 1]["state"], "ready");
  }
}

// The counterpart to labelling that merely finds nothing: a worker that throws, or labels the
// store refuses, fails the whole import and undoes what was stored before it.
TEST_F(MediaImportTest, AnErrorWhileLabellingLeavesNothing) {
  install_model();
  // Eleven segments, each its own speaker's: more speakers than can be stored.
  std::vector<RecognizedSegment> segments;
  std::vector<application::DiarizationTurn> eleven;
  // Segment i and turn i cover the same second, from 1000 * i to 1000 * i + 1000, so no two
  // segments can end up with one speaker.
  for (std::uint32_t i = 0; i < 11; ++i) {
    segments.push_back({"w" + std::to_string(i), 0.9, 1000 * i, 1000});
    eleven.push_back({1000 * i, 1000 * i + 1000, i});
  }
  recognizer_.answer = segments;
  struct Case {
    const char* name;
    bool throws;
    const char* code;
    const char* key;
    const char* field;
  };
  const Case cases[] = {
      {"worker failed", true, "diarization_worker_failed", "stt.diarizationFailed", ""},
      {"labels refused", false, "validation_failed", "error.validation", "speaker_labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM stt_sessions");
    ScriptedDiarization& scripted = use_diarization();
    scripted.throws = c.throws;
    scripted.turns = eleven;
    auto answer = import_file(source("m.wav", one_second_16k()), 3);
    expect_failure(answer, c.code, c.field);
    EXPECT_EQ(answer.error().message_key, c.key);
    EXPECT_TRUE(copies().empty());
    for (const char* table :
         {"stt_sessions", "media_assets", "transcript_segments", "stt_speakers"}) {
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The manifest is written after the labelling, so at this point not even its folder has been
    // made.
    EXPECT_FALSE(fs::exists(data_root() / "projects/p1/recovery"));
  }
}

// The random-weight model's bytes, generated once.
const std::string& generated_model() {
  static const std::string bytes = [] {
    quorlen::testing::TempDir dir;
    const fs::path path = dir / "model.bin";
    auto written = testmodels::write_whisper_model(path, testmodels::kTinyWhisperShape, 7);
    if (!written) throw std::runtime_error(written.error());
    return quorlen::testing::read_text(path);
  }();
  return bytes;
}

// Two seconds of seeded noise at 22.05 kHz, stereo, bits bits.
std::string noise_wav(std::uint16_t bits) {
  // 22050 frames a second, two channels and two seconds make 88200 samples.
  std::vector<std::int16_t> noise(2 * 44100);
  std::uint32_t x = 12345;
  for (std::int16_t& s : noise) {
    // The unsigned product wraps at 32 bits by definition, so the noise is the same on every
    // platform. The upper half of x is used because the low bits of such a generator repeat after
    // a short period. The result lies between -8000 and 8000.
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(static_cast<int>((x >> 16) % 16001) - 8000);
  }
  std::string data = pcm16(noise);
  if (bits == 24) {
    std::string wide;
    // Samples are little-endian, so a zero byte in front widens one to 24 bits at the same
    // loudness: 34 12 becomes 00 34 12, or 0x1234 becomes 0x123400. The length given to the string
    // is needed, as "\0" alone would make an empty one.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
      wide += std::string("\0", 1) + data.substr(i, 2);
    data = wide;
  }
  return wav_bytes({.channels = 2, .sample_rate = 22050, .bits = bits, .data = data});
}

// Random weights give text nobody can predict, so the checks rest on what must hold for any text:
// counts that agree between the answer, the tables and the manifest, ordered times and an
// unchanged copy.
TEST_F(MediaImportTest, EndToEndOnTheGeneratedModel) {
  install_model(generated_model());
  const std::string bytes = noise_wav(16);
  // Has to come before the next statement, whose local variable hides the fixture's method of the
  // same name.
  answer(source("noise.wav", bytes));
  auto answer = import_media_for_transcription(app_, state(), {"p1"}, "en-US", 1);
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->duration_ms, 2000u);
  EXPECT_EQ((*answer)->channels, 2);
  EXPECT_EQ((*answer)->sample_rate, 22050u);

  database::SttSession session = only_session();
  EXPECT_EQ(session.state, "completed");
  const std::int64_t stored = count("SELECT COUNT(*) FROM transcript_segments");
  EXPECT_GT(stored, 0);
  EXPECT_EQ(static_cast<std::uint64_t>(stored), (*answer)->segment_count);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_revisions"), stored);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM transcript_segments WHERE start_ms < 0 OR end_ms < start_ms "
            "OR revision <> 1 OR edited_text <> original_text"),
      0);
  // The session's elapsed time is the last segment's end and not the recording's 2000 ms.
  EXPECT_EQ(count("SELECT MAX(end_ms) FROM transcript_segments"), session.elapsed_ms);
  const std::vector<fs::path> copied = copies();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(sha256_hex(quorlen::testing::read_text(copied[0])), sha256_hex(bytes));
  EXPECT_EQ(text("SELECT sha256 FROM media_assets"), sha256_hex(bytes));
  std::ifstream in(data_root() / "projects/p1/recovery" / session.id / "manifest.json");
  json manifest = json::parse(in);
  EXPECT_EQ(manifest["sessionId"], session.id);
  EXPECT_EQ(manifest["state"], "completed");
  EXPECT_EQ(manifest["committedSegments"], stored);
  EXPECT_EQ(manifest["updatedAt"], session.updated_at);
}

TEST_F(MediaImportTest, AWavRecognitionCannotReadIsRefusedBeforeTheCopy) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* bits;  // as the refusal names them
  };
  const Case cases[] = {
      {"24-bit", noise_wav(24), "24"},
      {"8-bit", wav_bytes({.bits = 8, .data = std::string(1600, 'x')}), "8"},
      {"32-bit integer", wav_bytes({.bits = 32, .data = std::string(6400, 'x')}), "32"},
      {"32-bit float", wav_bytes({.format_tag = 3, .bits = 32, .data = std::string(6400, 'x')}),
       "32"},
  };
  // A model that cannot be read: a refusal made after loading it would say so instead.
  install_model("not a model");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the missing folder checked below speaks for this import and
    // not for an earlier one.
    fs::remove_all(data_root() / "projects/p1/source");
    answer(source("deep.wav", c.bytes));
    auto answer = import_media_for_transcription(app_, state(), {"p1"}, "en-US", 1);
    ASSERT_FALSE(answer.has_value());
    AppError expected = make_error("media_codec_unsupported", "stt.unsupportedMedia", false);
    // The details name the sample size of the refused format, and the comparison of whole errors
    // covers them along with code, message key and the retry flag.
    expected.safe_details = std::map<std::string, std::string>{{"bitsPerSample", c.bits}};
    EXPECT_EQ(answer.error(), expected);
    // Refused before the copy's folder was even made.
    EXPECT_FALSE(fs::exists(data_root() / "projects/p1/source"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions"), 0);
  }
}

}  // namespace
}  // namespace quorlen::ipc

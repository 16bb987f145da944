/*
 * Exercises the records of hidden export files, and the sweep that settles them at a start, on
 * real files below a temporary directory. A test stages a crash through the fixture, which leaves
 * records on disk as a killed process would, then may change the folder or the record's text. It
 * runs the sweep and compares three things: the files in the user's folder, the records that
 * remain and what went to standard error. Tests that stage several crashes in a loop clear the
 * folders first, since a record left by one case would be swept in the next.
 */
#include "common/export_temporaries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/export_files.h"
#include "common/file_helpers.h"
#include "common/testing/temp_dir.h"
#include "common/uuid.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string new_id() {
  auto id = new_uuid_v4();
  EXPECT_TRUE(id.has_value());
  // After a failed expectation the test goes on, so an empty id is answered rather than a value
  // read that is not there.
  return id.value_or("");
}

// A name as an export gives its temporary, or a replace its backup.
std::string temporary_name(std::string_view suffix = ".tmp.wav") {
  return ".quorlen-" + new_id() + std::string(suffix);
}
std::string backup_name() { return ".quorlen-" + new_id() + ".backup"; }

// Every entry below root, links not followed: a file's bytes, a link's target.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Without the option to follow directory links, a link to a folder is listed as one entry and
  // not entered.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Keys relative to root let a test write its expected map by hand, such as "user/Chapter.wav"
    // below world.
    const std::string relative = it->path().lexically_relative(root).native();
    // status() would follow a link and describe its target, so that a link could never be told
    // from the file it leads to.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[relative] = "link to " + fs::read_symlink(it->path()).native();
    } else if (fs::is_regular_file(status)) {
      out[relative] = "file " + read_text(it->path());
    } else {
      out[relative] = "folder";
    }
  }
  return out;
}

// The raw JSON value of key in text swapped for value, or the member dropped
// when value is none. Values here hold no comma and no brace.
std::string with_member(std::string text, std::string_view key, std::optional<std::string> value) {
  const std::string opening = "\"" + std::string(key) + "\":";
  const size_t at = text.find(opening);
  EXPECT_NE(at, std::string::npos) << key;
  // EXPECT_NE notes the failure but does not stop, and the arithmetic below would wrap around from
  // npos.
  if (at == std::string::npos) return text;
  const size_t start = at + opening.size();
  // In {"a":1,"b":2} with key b, at is 7, start 11 and end 12. A new value replaces the one
  // character at 11; dropping the member erases six characters from 6, the comma included, and
  // leaves {"a":1}.
  const size_t end = text.find_first_of(",}", start);
  if (value) return text.replace(start, end - start, *value);
  // Drops the member with the comma before it (no record starts with these keys).
  return text.erase(at - 1, end - at + 1);
}

std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string json_base64(std::string_view bytes) { return json_string(base64_encode(bytes)); }

// Fixture that stages crashes and sweeps. GoogleTest makes a new one for each test, so tests share
// no directory; the cases inside one test do.
class ExportTemporaryTest : public ::testing::Test {
 protected:
  fs::path data_root() const { return dir_ / "data"; }
  fs::path records() const { return data_root() / "temp/exports"; }
  // Outside data_root on purpose: the sweep then goes by the recorded path and its device and
  // inode, not by a place inside the data folder.
  fs::path user_folder() const { return dir_ / "world/user"; }

  // Records temporary, runs the export's steps, and leaves the records as a
  // kill after them would: written, never removed.
  void record_and_crash(const fs::path& temporary,
                        const std::function<void(ExportTemporary&)>& steps = {}) {
    const fs::path saved = dir_ / "saved";
    // Records of an earlier call in saved would make the copy below fail, as fs::copy does not
    // overwrite a file unless told to.
    fs::remove_all(saved);
    {
      auto recorded = ExportTemporary::record(data_root(), temporary);
      ASSERT_TRUE(recorded.has_value()) << recorded.error().code;
      if (steps) steps(*recorded);
      // Must run while recorded is alive, because its destructor removes the record at the end of
      // this block. The copy takes the whole records folder, so records of earlier crashes in the
      // same test are kept too.
      fs::copy(records(), saved);
    }
    // Puts the record back after the destructor took it. Overwriting is needed when an earlier
    // crash's record is still in the folder and also in saved, as when one test stages two
    // crashes.
    fs::copy(saved, records(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // A replace of target killed between its renames: the user's file under its
  // backup name, the new file whole under its temporary one. Answers the backup.
  fs::path replace_cut_between_renames(const fs::path& target, const fs::path& temporary) {
    const fs::path backup = target.parent_path() / backup_name();
    record_and_crash(temporary, [&](ExportTemporary& recorded) {
      // The temporary has to exist before record_replace, which records the identity of that very
      // file.
      write_text(temporary, "the export");
      ASSERT_TRUE(recorded.record_replace(backup, target).has_value());
      // Only the first of the two renames is done: target's name is now free, and the temporary
      // still has its hidden name.
      fs::rename(target, backup);
    });
    return backup;
  }

  // The one record's file.
  fs::path record_file() const {
    // EXPECT and not ASSERT, since ASSERT returns without a value and so fits only void functions.
    // With no record the answer is an empty path.
    const auto names = names_in(records());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : records() / names.front();
  }

  // Sweeps, answering what went to standard error.
  std::string sweep() {
    ::testing::internal::CaptureStderr();
    sweep_export_temporaries(data_root());
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir dir_;
};

// Checks the record's lifetime through a move: the object moved from is destroyed first and must
// leave the record to the new owner.
TEST_F(ExportTemporaryTest, TheRecordLastsAsLongAsTheExport) {
  fs::create_directories(user_folder());
  const fs::path temporary = user_folder() / temporary_name();
  std::optional<ExportTemporary> export_temporary;
  {
    auto recorded = ExportTemporary::record(data_root(), temporary);
    ASSERT_TRUE(recorded.has_value());
    // The end of this block destroys the emptied object. If it still held the record file's path,
    // the record would vanish here and the count below would be 0.
    export_temporary.emplace(std::move(*recorded));
  }
  EXPECT_EQ(export_temporary->path(), temporary);
  ASSERT_EQ(names_in(records()).size(), 1u);
  export_temporary.reset();
  EXPECT_TRUE(names_in(records()).empty());
  // Recording creates nothing in the user's folder.
  EXPECT_TRUE(names_in(user_folder()).empty());
}

TEST_F(ExportTemporaryTest, OnlyNamesTheSweepTakesBackAreRecorded) {
  fs::create_directories(user_folder());
  const fs::path folder = user_folder();
  const fs::path target = folder / "Chapter.wav";
  // One fault each: a relative path, a name that is not hidden, an id that is no UUID, an
  // extension that is no audio format, and a backup's form in place of a temporary's.
  for (const fs::path& temporary : {fs::path("world/user") / temporary_name(),
                                    folder / "Chapter.wav", folder / ".quorlen-1.tmp.wav",
                                    folder / temporary_name(".tmp.exe"), folder / backup_name()}) {
    SCOPED_TRACE(temporary);
    auto recorded = ExportTemporary::record(data_root(), temporary);
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error(), validation_error("export_path"));
  }
  // The record made in each round is a temporary object, gone at the end of the statement, so none
  // is left for the checks below.
  for (const char* suffix : {".tmp", ".tmp.wav", ".tmp.mp4", ".tmp.ogg", ".tmp.webm"}) {
    EXPECT_TRUE(ExportTemporary::record(data_root(), folder / temporary_name(suffix)).has_value())
        << suffix;
  }

  struct Case {
    const char* name;
    fs::path backup;
    fs::path target;
  };
  // In each case one of the two paths breaks one rule while the other is valid, so the refusal can
  // come only from that rule.
  const Case refused[] = {
      {"a backup in another folder", dir_ / "world" / backup_name(), target},
      {"a backup of another form", folder / ".quorlen-1.backup", target},
      {"a target in another folder", folder / backup_name(), dir_ / "world/Chapter.wav"},
      {"a hidden target", folder / backup_name(), folder / ".quorlen-Chapter.wav"},
      {"a target of no export format", folder / backup_name(), folder / "Chapter.exe"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto recorded = ExportTemporary::record(data_root(), folder / temporary_name());
    ASSERT_TRUE(recorded.has_value());
    // Read before the call so that a refused replace can be shown to leave the earlier record byte
    // for byte as it was.
    const std::string before = read_text(records() / names_in(records()).front());
    auto replaced = recorded->record_replace(c.backup, c.target);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), validation_error("export_path"));
    EXPECT_EQ(read_text(records() / names_in(records()).front()), before);
  }
  // Any case of an export format's extension is one the user may have typed.
  auto recorded = ExportTemporary::record(data_root(), folder / temporary_name());
  ASSERT_TRUE(recorded.has_value());
  // Unlike the refused cases, this call must succeed, so the temporary needs to be there for its
  // identity to be recorded.
  write_text(recorded->path(), "the export");
  EXPECT_TRUE(recorded->record_replace(folder / backup_name(), folder / "Chapter.WaV").has_value());
}

TEST_F(ExportTemporaryTest, AStartRemovesOnlyWhatWasRecorded) {
  struct Case {
    const char* name;
    // Changes the folder after the crash; answers the file the sweep must leave alone, if any.
    std::function<std::optional<fs::path>(const fs::path& temporary)> after_crash;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"left by a killed export", [](const fs::path&) { return std::nullopt; }, true},
      // The temporary's own name proves the file is the export's.
      {"folder restored from a copy at its own path",
       [&](const fs::path&) -> std::optional<fs::path> {
         // Copying out, deleting and copying back puts a newly made folder at the same path, whose
         // inode may differ from the recorded one. The files keep their names, and those are
         // enough for the sweep.
         fs::copy(user_folder(), dir_ / "moved", fs::copy_options::recursive);
         fs::remove_all(user_folder());
         fs::copy(dir_ / "moved", user_folder(), fs::copy_options::recursive);
         return user_folder() / "Chapter.wav";
       },
       true},
      {"a link in the temporary's place",
       [&](const fs::path& temporary) -> std::optional<fs::path> {
         // The partial file makes room for a link of the same name. A link is not a regular file,
         // so the sweep leaves both it and its target alone but still settles the record.
         fs::remove(temporary);
         write_text(dir_ / "target.wav", "target");
         fs::create_symlink(dir_ / "target.wav", temporary);
         return dir_ / "target.wav";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_folder());
    fs::remove_all(dir_ / "moved");
    fs::remove_all(data_root());
    fs::create_directories(user_folder());
    write_text(user_folder() / "Chapter.wav", "the user's");
    const fs::path temporary = user_folder() / temporary_name();
    // The record comes before the file, as in a real export, where a crash between the two leaves
    // a record with no file.
    record_and_crash(temporary);
    write_text(temporary, "partial");
    // What an interrupted record write leaves goes too, and goes unsaid.
    write_text(records() / (new_id() + "." + new_id() + ".tmp"), "an interrupted record write");
    const std::optional<fs::path> kept = c.after_crash(temporary);

    EXPECT_EQ(sweep(), "");
    // Asks about the entry itself, since fs::exists on the path would follow a link and answer for
    // its target.
    EXPECT_EQ(!fs::exists(fs::symlink_status(temporary)), c.removed);
    if (kept) {
      EXPECT_TRUE(fs::exists(*kept));
    }
    EXPECT_TRUE(names_in(records()).empty());
    if (fs::exists(user_folder() / "Chapter.wav")) {
      EXPECT_EQ(read_text(user_folder() / "Chapter.wav"), "the user's");
    }
  }
}

// Changes the recorded device or inode so that the folder at the path no longer matches the
// record, with and without the temporary in it, and checks which records are settled and which
// wait.
TEST_F(ExportTemporaryTest, TheRecordsOwnNamesAreActedOnInWhicheverFolderIsAtItsPath) {
  struct Case {
    const char* member;    // of the record, changed by one: another folder stands at the path
    bool temporary_there;  // that folder holds the temporary's name
    bool waits;            // the record stays for a later start
  };
  // Without the temporary, another device is perhaps a drive not mounted yet;
  // another folder of the same file system holds nothing of the export's.
  const Case cases[] = {{"device", true, false},
                        {"inode", true, false},
                        {"device", false, true},
                        {"inode", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + (c.temporary_there ? ", temporary there" : ""));
    fs::remove_all(user_folder());
    fs::remove_all(dir_ / "moved");
    fs::remove_all(data_root());
    fs::create_directories(user_folder());
    const fs::path temporary = user_folder() / temporary_name();
    record_and_crash(temporary);
    write_text(temporary, "partial");
    if (!c.temporary_there) {
      // The old folder lives on as "moved" with the partial file in it, and an empty one takes its
      // path.
      fs::rename(user_folder(), dir_ / "moved");
      fs::create_directories(user_folder());
    }
    const std::string text = read_text(record_file());
    const std::string opening = "\"" + std::string(c.member) + "\":";
    const size_t start = text.find(opening) + opening.size();
    // Adding one is enough to make the number differ from the recorded one, while the text keeps
    // the form the writer gives it.
    const std::uint64_t value = std::stoull(text.substr(start, text.find_first_of(",}", start)));
    write_text(record_file(), with_member(text, c.member, std::to_string(value + 1)));

    // One that waits is said at every start; the others need no word.
    const std::string said = sweep();
    EXPECT_EQ(said.find(user_folder().native()) != std::string::npos, c.waits) << said;
    // Holds in all four cases for two reasons: where the temporary was there the sweep removed it,
    // and otherwise it went away with the moved folder.
    EXPECT_EQ(fs::exists(temporary), false);
    if (!c.temporary_there) {
      // The sweep does not go after the export's file in a folder that was moved elsewhere.
      EXPECT_EQ(read_text(dir_ / "moved" / temporary.filename()), "partial");
    }
    EXPECT_EQ(names_in(records()).size(), c.waits ? 1u : 0u);
  }
}

// Each edit breaks one rule of the record's form. The sweep must then touch nothing, even though
// the same record unedited would bring the user's file back.
TEST_F(ExportTemporaryTest, ARecordTheProgramCannotWriteActsOnNoFile) {
  // Each case edits a record as the writer left it: a replace of Chapter.wav
  // killed between its renames, which a start would undo.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& text)> edit;
    const char* record_name = nullptr;  // the record's own file name, when not its own
  };
  const fs::path other = dir_ / "world/other";
  // Filled anew for every case in the loop below. The table's lambdas capture them by reference
  // and read them when the edit runs, because they are still empty when the table is built.
  std::string temporary, backup, others_temporary, others_backup;
  const std::string notes = "Notes.wav";
  auto set = [](std::string_view key, std::string value) {
    return [key, value](const std::string& text) { return with_member(text, key, value); };
  };
  // Base64 is a form the reader accepts for a target, so these cases are refused for the name
  // itself and not for how it is written.
  auto target_is = [](std::string name) {
    return
        [name](const std::string& text) { return with_member(text, "target", json_base64(name)); };
  };
  // The target "Chapter" fails both ways: its seven letters are no whole number of Base64's groups
  // of four, and it has no extension of an export format.
  const std::vector<Case> cases = {
      {"the target is its own temporary", [&](auto& t) { return target_is(temporary)(t); }},
      {"the target is the backup", [&](auto& t) { return target_is(backup)(t); }},
      {"the target is another hidden name", target_is(".quorlen-Chapter.wav")},
      {"the target has no export format", target_is("Chapter.exe")},
      {"the target is in another folder", target_is("../other/Chapter.wav")},
      {"the target is neither Base64 nor a name", set("target", json_string("Chapter"))},
      {"a plain target of another form", set("target", json_string(".quorlen-Chapter.wav"))},
      // The writer escapes no character beyond U+001F.
      {"a target with an escaped letter", set("target", json_string("Chapt\\u00e9r.wav"))},
      {"a target with an escape beyond Latin-1", set("target", json_string("Chapt\\u0100r.wav"))},
      {"the name is the backup",
       [&](auto& t) {
         // Dropping backup, target and file leaves a well-formed record of a plain export, whose
         // name alone is wrong. Were it taken, the sweep would delete the user's only copy as if
         // it were a temporary.
         std::string plain = with_member(t, "backup", std::nullopt);
         plain = with_member(plain, "target", std::nullopt);
         return with_member(with_member(plain, "file", std::nullopt), "name", json_string(backup));
       }},
      {"the name is a file of the user's", set("name", json_string(notes))},
      {"the name is a hidden name of another form", set("name", json_string(".quorlen-1.tmp.wav"))},
      {"the name is in another folder",
       [&](auto& t) {
         // This file does exist in the other folder, so a sweep that followed the path would show
         // in the comparison.
         return with_member(t, "name", json_string("../other/" + others_temporary));
       }},
      {"the backup is a file of the user's", set("backup", json_string(notes))},
      {"the backup is a hidden name of another form",
       set("backup", json_string(".quorlen-1.backup"))},
      {"the backup is in another folder",
       [&](auto& t) { return with_member(t, "backup", json_string("../other/" + others_backup)); }},
      {"a relative folder",
       [&](auto& t) {
         // From the working directory this path does lead to the user's folder, so only the rule
         // that folders are absolute keeps the record from being acted on.
         return with_member(t, "folder", json_base64(fs::relative(dir_ / "world/user").native()));
       }},
      {"a folder with a NUL byte",
       [&](auto& t) {
         // System calls read a path up to its first NUL, so this one would name the user's folder
         // although the record says something longer.
         return with_member(t, "folder",
                            json_base64(user_folder().native() + std::string(1, '\0') + "x"));
       }},
      {"a replace without its target", [](auto& t) { return with_member(t, "target", {}); }},
      {"a target without a replace",
       [](auto& t) { return with_member(with_member(t, "backup", {}), "file", {}); }},
      {"a member the writer has not",
       [](auto& t) { return t.substr(0, t.size() - 1) + ",\"x\":1}"; }},
      {"members in another order",
       [](auto& t) {
         // Moves the name member to the front: {A,"name":N,"device":D} becomes
         // {"name":N,A,"device":D}. All values stay valid, and only the order differs from the
         // writer's.
         const size_t name = t.find(",\"name\":");
         const size_t device = t.find(",\"device\":");
         return "{" + t.substr(name + 1, device - name - 1) + "," + t.substr(1, name - 1) +
                t.substr(device);
       }},
      {"white space", [](auto& t) { return " " + t; }},
      {"too large", [](auto& t) { return t + std::string(20000, ' '); }},
      {"not JSON", [](auto& t) { return t.substr(0, t.size() - 1); }},
      {"a record file of another name", [](auto& t) { return t; }, "record.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "world");
    fs::remove_all(data_root());
    write_text(user_folder() / "Chapter.wav", "the user's");
    write_text(user_folder() / notes, "notes");
    // Real files stand at the malformed names too, so that acting on such a record would change
    // the folder.
    write_text(user_folder() / ".quorlen-1.tmp.wav", "another program's");
    write_text(user_folder() / ".quorlen-1.backup", "another program's");
    others_temporary = temporary_name();
    others_backup = backup_name();
    write_text(other / others_temporary, "another export's");
    write_text(other / others_backup, "another backup");
    temporary = temporary_name();
    backup = replace_cut_between_renames(user_folder() / "Chapter.wav", user_folder() / temporary)
                 .filename()
                 .native();
    fs::path record = record_file();
    const std::string edited = c.edit(read_text(record));
    fs::remove(record);
    // The edited text goes into a new file, named by a fresh id unless the case tests the file
    // name itself.
    record = records() / (c.record_name ? c.record_name : new_id() + ".json");
    write_text(record, edited);
    // Taken after the crash was staged, so the temporary and the backup are part of what must stay
    // as it is.
    const auto before = contents(dir_ / "world");

    const std::string log = sweep();
    EXPECT_EQ(contents(dir_ / "world"), before);
    EXPECT_TRUE(names_in(records()).empty());
    EXPECT_NE(log.find(record.native()), std::string::npos) << log;
  }

  // The record as written is taken: the same start puts the user's file back.
  fs::remove_all(dir_ / "world");
  fs::remove_all(data_root());
  write_text(user_folder() / "Chapter.wav", "the user's");
  replace_cut_between_renames(user_folder() / "Chapter.wav", user_folder() / temporary_name());
  // Control for the cases above: they would also pass if the sweep did nothing at all, so the
  // unedited record must be acted on, and silently.
  EXPECT_EQ(sweep(), "");
  EXPECT_EQ(contents(dir_ / "world"),
            (std::map<std::string, std::string>{{"user", "folder"},
                                                {"user/Chapter.wav", "file the user's"}}));
}

TEST_F(ExportTemporaryTest, TheTargetStandsAsItIsWhenItIsUtf8) {
  struct Case {
    const char* name;
    std::string target;
    std::string stored;  // the target member's JSON value
  };
  // In the last name the byte 0xE9 would open a three-byte UTF-8 character, but a plain "t"
  // follows it. The name is thus not UTF-8 and can stand in JSON only as Base64.
  const Case cases[] = {
      {"a UTF-8 name", "Chapter \xc3\xa9 one.srt", json_string("Chapter \xc3\xa9 one.srt")},
      {"a name with a quote", "Say \"hi\".wav", json_string("Say \\\"hi\\\".wav")},
      {"a Latin-1 name", "Chapitre \xe9t\xe9.srt", json_base64("Chapitre \xe9t\xe9.srt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "world");
    fs::remove_all(data_root());
    write_text(user_folder() / c.target, "the user's");
    replace_cut_between_renames(user_folder() / c.target, user_folder() / temporary_name());
    const std::string text = read_text(record_file());
    // The comma after the value makes sure that the whole value matches and not just its
    // beginning.
    EXPECT_NE(text.find("\"target\":" + c.stored + ","), std::string::npos) << text;
  }
}

TEST_F(ExportTemporaryTest, ARecordOfAnEarlierReleaseOrBuildIsTaken) {
  // Earlier releases wrote the target's bytes as they are, whether UTF-8 or not; the build
  // before this one wrote every target in Base64.
  struct Case {
    const char* name;
    std::string target;
    std::string stored;
  };
  const Case cases[] = {
      {"a release's Latin-1 name", "Chapitre \xe9t\xe9.srt", json_string("Chapitre \xe9t\xe9.srt")},
      {"a release's UTF-8 name", "Chapter \xc3\xa9 one.srt",
       json_string("Chapter \xc3\xa9 one.srt")},
      {"a build's Base64 of a UTF-8 name", "Chapter \xc3\xa9 one.srt",
       json_base64("Chapter \xc3\xa9 one.srt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "world");
    fs::remove_all(data_root());
    write_text(user_folder() / c.target, "the user's");
    replace_cut_between_renames(user_folder() / c.target, user_folder() / temporary_name());
    const fs::path record = record_file();
    // Only the target's form is changed to the older one; the other members stay as the current
    // writer made them.
    write_text(record, with_member(read_text(record), "target", c.stored));
    EXPECT_EQ(sweep(), "");
    // The map holds one file, so this also shows that the temporary is gone and no backup is left.
    EXPECT_EQ(contents(dir_ / "world"),
              (std::map<std::string, std::string>{{"user", "folder"},
                                                  {"user/" + c.target, "file the user's"}}));
    EXPECT_TRUE(names_in(records()).empty());
  }
}

TEST_F(ExportTemporaryTest, AReplaceCutShortGetsTheOldFileBackUnderAFreeName) {
  struct Case {
    const char* name;
    const char* target;
    bool link;                       // the user's entry is a link to a file
    std::vector<const char*> taken;  // files at these names before the start
    const char* taken_meanwhile;     // a file appears at this name as the start moves
    const char* back_as;             // where the user's entry is afterwards
  };
  // In the numbered names the number goes before the extension, which keeps its case and bytes:
  // "Chapter.WAV" becomes "Chapter (2).WAV".
  const Case cases[] = {
      {"the name free", "Chapter.wav", false, {}, nullptr, "Chapter.wav"},
      {"a name that is not UTF-8, free", "\xff\xfe.srt", false, {}, nullptr, "\xff\xfe.srt"},
      {"the name taken", "Chapter.wav", false, {"Chapter.wav"}, nullptr, "Chapter (2).wav"},
      {"the name and its second taken",
       "Chapter.WAV",
       false,
       {"Chapter.WAV", "Chapter (2).WAV"},
       nullptr,
       "Chapter (3).WAV"},
      {"a name that is not UTF-8, taken", "\xff.srt", false, {"\xff.srt"}, nullptr, "\xff (2).srt"},
      {"the name taken as the start puts the file back",
       "Chapter.wav",
       false,
       {},
       "Chapter.wav",
       "Chapter (2).wav"},
      {"the free name taken as the start moves to it",
       "Chapter.wav",
       false,
       {"Chapter.wav"},
       "Chapter (2).wav",
       "Chapter (3).wav"},
      {"a link, its name taken", "Chapter.wav", true, {"Chapter.wav"}, nullptr, "Chapter (2).wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "world");
    fs::remove_all(data_root());
    const fs::path target = user_folder() / c.target;
    if (c.link) {
      write_text(dir_ / "world/theirs.wav", "the user's");
      fs::create_directories(user_folder());
      // The relative link leads from world/user to world/theirs.wav. The replace and the sweep
      // rename the link itself, so it still reads "../theirs.wav" under its new name.
      fs::create_symlink("../theirs.wav", target);
    } else {
      write_text(target, "the user's");
    }
    replace_cut_between_renames(target, user_folder() / temporary_name());
    std::map<std::string, std::string> expected{{"user", "folder"}};
    // Written only after the cut, when the user's entry is already under its backup name, as if
    // someone had taken the free name before the start.
    for (const char* name : c.taken) {
      write_text(user_folder() / name, "someone's");
      expected["user/" + std::string(name)] = "file someone's";
    }
    if (c.taken_meanwhile) expected["user/" + std::string(c.taken_meanwhile)] = "file someone's";
    if (c.link) expected["theirs.wav"] = "file the user's";
    expected["user/" + std::string(c.back_as)] =
        c.link ? "link to ../theirs.wav" : "file the user's";

    // Runs as the sweep is about to rename, which lets a file appear between its choice of a name
    // and the move to it. The sweep must then go on to the next free name and not overwrite.
    ScopedFinalRenameHook hook([&](FinalRenameCall, const fs::path&, const fs::path& to) {
      // The null test comes first because a path cannot be built from a null pointer. The last
      // test keeps a file that is already there from being written again.
      if (c.taken_meanwhile && to == user_folder() / c.taken_meanwhile && !fs::exists(to)) {
        write_text(to, "someone's");
      }
      // With 0 the rename goes ahead, as the cases without taken_meanwhile show.
      return 0;
    });
    const std::string log = sweep();
    EXPECT_EQ(contents(dir_ / "world"), expected);
    EXPECT_TRUE(names_in(records()).empty());
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string_view(c.back_as) != c.target) {
      // The log says where the user's file went.
      EXPECT_NE(log.find((user_folder() / c.back_as).native()), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(ExportTemporaryTest, AnOldFileWithNoFreeNameBesideItComesBackUnderAnEarlierName) {
  struct Case {
    const char* name;
    std::string stem;
    bool numbered_taken;    // "<stem> (2).txt" to "<stem> (10000).txt"
    std::size_t kept_stem;  // bytes of the stem the earlier name keeps
  };
  // A character of three bytes where the earlier name must cut: it goes whole.
  const std::string wide = std::string(230, 'w') + "\xe2\x82\xac" + std::string(17, 'w');
  // A stem of 250 bytes with ".txt" makes 254, and " (2)" would make 258, past Linux's usual 255
  // for a name. In wide the three-byte character fills bytes 230 to 232, so a cut at 232 would
  // split it and only 230 are kept.
  const Case cases[] = {
      {"every numbered name taken", "a", true, 1},
      {"a name too long for any number", std::string(250, 'n'), false, 232},
      {"cut at a character's start", wide, false, 230},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "world");
    fs::remove_all(data_root());
    const fs::path target = user_folder() / (c.stem + ".txt");
    write_text(target, "the user's");
    // A text export's temporary has no audio extension, so its name ends in ".tmp".
    const fs::path backup =
        replace_cut_between_renames(target, user_folder() / temporary_name(".tmp"));
    write_text(target, "someone's");
    if (c.numbered_taken) {
      // Empty files will do, since only the names have to be taken.
      for (int n = 2; n <= kMaxKeepBothNumber; ++n) {
        write_text(user_folder() / (c.stem + " (" + std::to_string(n) + ").txt"), "");
      }
    }
    const std::string log = sweep();
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(names_in(records()).empty());
    EXPECT_EQ(read_text(target), "someone's");
    std::vector<std::string> earlier;
    for (const std::string& name : names_in(user_folder())) {
      if (name.find(" (earlier ") != std::string::npos) earlier.push_back(name);
    }
    ASSERT_EQ(earlier.size(), 1u) << log;
    const std::string& name = earlier.front();
    EXPECT_EQ(read_text(user_folder() / name), "the user's");
    EXPECT_LE(name.size(), kMaxNameBytes);
    // The name is checked in parts: the kept stem, the ten bytes of " (earlier " and the end. What
    // stands between them is left open.
    EXPECT_EQ(name.substr(0, c.kept_stem), c.stem.substr(0, c.kept_stem));
    EXPECT_EQ(name.substr(c.kept_stem, 10), " (earlier ");
    EXPECT_TRUE(name.ends_with(").txt")) << name;
    EXPECT_NE(log.find((user_folder() / name).native()), std::string::npos) << log;
  }
}

TEST_F(ExportTemporaryTest, ARecordWhoseFolderIsOutOfReachWaitsForTheNextStart) {
  // Two exports killed in one folder: one while writing, one replace between its renames.
  fs::create_directories(user_folder());
  write_text(user_folder() / "Chapter.wav", "the user's");
  const fs::path writing = user_folder() / temporary_name();
  record_and_crash(writing);
  write_text(writing, "partial");
  // The fixture saves the whole records folder, so the first export's record outlives this second
  // crash.
  replace_cut_between_renames(user_folder() / "Chapter.wav", user_folder() / temporary_name());
  ASSERT_EQ(names_in(records()).size(), 2u);

  // The drive is not mounted: its folder is not there.
  fs::rename(user_folder(), dir_ / "unmounted");
  sweep();
  EXPECT_EQ(names_in(records()).size(), 2u);
  // Both temporaries and the backup. The name Chapter.wav is free, as the replace was cut after
  // its first rename.
  EXPECT_EQ(names_in(dir_ / "unmounted").size(), 3u);

  // Mounted again: both are settled.
  fs::rename(dir_ / "unmounted", user_folder());
  // A rename keeps the folder's device and inode, so this is the very folder recorded, and the
  // waiting records can now be settled.
  sweep();
  EXPECT_TRUE(names_in(records()).empty());
  EXPECT_EQ(names_in(user_folder()), std::vector<std::string>{"Chapter.wav"});
  EXPECT_EQ(read_text(user_folder() / "Chapter.wav"), "the user's");
}

}  // namespace
}  // namespace quorlen

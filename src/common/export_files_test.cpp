/*
 * Exercises the no-replace rename, the replace through a backup, the choice of destination, the
 * final move, the parked conflicts and the splitting of names. The file tests work on real files
 * in temporary folders and compare the full list of names left, so a stray temporary or backup
 * fails them. RenameScript stands between the helpers and the system: it refuses chosen calls with
 * an errno, or makes a rival file appear at the last moment. Times are passed in as plain numbers,
 * so expiry is tested without waiting.
 */
#include "common/export_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/uuid.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Refuses the calls named with the errno given, and plants a file at the
// target just before the first call that goes ahead onto it (the backup's
// rename goes to a name of its own).
struct RenameScript {
  // A refusal holds for each call of its kind, not just the first.
  std::vector<std::pair<FinalRenameCall, int>> refusals;
  bool plant = false;
  std::vector<FinalRenameCall> seen;

  // The hook keeps a pointer to this script, so the script must outlive it; the tests declare the
  // script first, and it is destroyed last.
  FinalRenameHook hook() {
    return [this](FinalRenameCall call, const fs::path&, const fs::path& to) {
      // Noted before the refusals are looked at, so seen lists refused calls too.
      seen.push_back(call);
      for (auto [refused, error] : refusals) {
        if (refused == call) return error;
      }
      if (plant && call != FinalRenameCall::kBackup) {
        // Plants once only, so that a second try under another name finds that name free.
        plant = false;
        write_text(to, "planted");
      }
      // Zero lets the real call go ahead.
      return 0;
    };
  }
};

// The record of a new temporary in folder, with the data folder in records.
ExportTemporary recorded(const TempDir& records, const fs::path& folder) {
  // These checks are EXPECT because gtest's ASSERT macros can only be used in functions that
  // return void.
  auto id = new_uuid_v4();
  EXPECT_TRUE(id.has_value());
  // ExportTemporary::record refuses a name of any other form than this one.
  auto made = ExportTemporary::record(records.path(), folder / (".quorlen-" + *id + ".tmp"));
  EXPECT_TRUE(made.has_value());
  // Moving clears the record path in the local object, so its destructor does not delete the
  // record still in use.
  return std::move(*made);
}

// Each row refuses one more way of moving, so the next is tried, and the rival file appears just
// before the first way that is let through. In the last row both the flag and the link are
// refused, and the exclusive create meets the planted file.
TEST(RenameNoReplace, NeverReplacesAFileThatAppearedOnAnyRoad) {
  using C = FinalRenameCall;
  struct Case {
    const char* name;
    std::vector<std::pair<C, int>> refusals;
    std::vector<C> calls;  // made, up to the one that met the planted file
  };
  const Case cases[] = {
      {"renameat2", {}, {C::kRenameNoReplace}},
      {"flag refused: link", {{C::kRenameNoReplace, EINVAL}}, {C::kRenameNoReplace, C::kLink}},
      {"flag and links refused: exclusive copy",
       {{C::kRenameNoReplace, EINVAL}, {C::kLink, EPERM}},
       {C::kRenameNoReplace, C::kLink, C::kCreateExclusive}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "tmp", "new");
    RenameScript script{c.refusals, true, {}};
    ScopedFinalRenameHook hook(script.hook());
    auto moved = rename_no_replace(dir / "tmp", dir / "final");
    ASSERT_TRUE(moved.has_value());
    // A taken name is a successful call that answers false, not an error; callers rely on this to
    // try another name.
    EXPECT_FALSE(*moved);
    EXPECT_EQ(read_text(dir / "final"), "planted");
    // The source must survive, as the caller may still move it elsewhere.
    EXPECT_EQ(read_text(dir / "tmp"), "new");
    // The list ends at the call that met the file: a taken name must not send the move on to the
    // next way.
    EXPECT_EQ(script.seen, c.calls);
  }
}

// The same refusals without a rival file, so each way has to complete the move.
TEST(RenameNoReplace, MovesByEachRoad) {
  using C = FinalRenameCall;
  struct Case {
    const char* name;
    std::vector<std::pair<C, int>> refusals;
    std::vector<C> calls;
  };
  const Case cases[] = {
      {"renameat2", {}, {C::kRenameNoReplace}},
      {"link", {{C::kRenameNoReplace, EINVAL}}, {C::kRenameNoReplace, C::kLink}},
      {"exclusive copy",
       {{C::kRenameNoReplace, EINVAL}, {C::kLink, EPERM}},
       {C::kRenameNoReplace, C::kLink, C::kCreateExclusive}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "tmp", "new");
    RenameScript script{c.refusals, false, {}};
    ScopedFinalRenameHook hook(script.hook());
    auto moved = rename_no_replace(dir / "tmp", dir / "final");
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(*moved);
    // A link or a copy leaves the source behind, so this shows that it was removed afterwards.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"final"});
    EXPECT_EQ(read_text(dir / "final"), "new");
    EXPECT_EQ(script.seen, c.calls);
  }
}

// A folder cannot be hard-linked, so the way round a refused flag is to create an empty folder and
// rename onto it. The rename can replace only an empty folder, so an entry that turns up there
// stops the move instead of being lost.
TEST(RenameNoReplace, FoldersMoveOntoANewEmptyFolderWhereTheFlagIsRefused) {
  using C = FinalRenameCall;
  struct Case {
    const char* name;
    bool target_exists;  // before the move
    bool entry_appears;  // in the new folder, before the rename onto it
    bool moved;
  };
  const Case cases[] = {
      {"moved", false, false, true},
      {"a folder at the name", true, false, false},
      {"an entry appears in the new folder", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "from/inner/a.txt", "a");
    if (c.target_exists) write_text(dir / "to/theirs.txt", "theirs");
    RenameScript script{{{C::kRenameNoReplace, EINVAL}}, false, {}};
    // Wraps the script's hook because the rival here is an entry inside the new folder, while the
    // script's own plant would write a file at the folder's name. The entry is written once the
    // folder has been made, just before the rename onto it.
    ScopedFinalRenameHook hook([&](C call, const fs::path& from, const fs::path& to) {
      if (c.entry_appears && call == C::kRenameOntoFolder) write_text(to / "theirs.txt", "theirs");
      return script.hook()(call, from, to);
    });
    auto moved = rename_no_replace(dir / "from", dir / "to");
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, c.moved);
    if (c.moved) {
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"to"});
      EXPECT_EQ(read_text(dir / "to/inner/a.txt"), "a");
      // The extra parentheses keep the macro from splitting the list at its commas.
      EXPECT_EQ(script.seen,
                (std::vector<C>{C::kRenameNoReplace, C::kCreateFolder, C::kRenameOntoFolder}));
    } else {
      // In both refused rows the source stays whole and the other party's file is alone in the
      // target, with nothing merged into it.
      EXPECT_EQ(read_text(dir / "from/inner/a.txt"), "a");
      EXPECT_EQ(names_in(dir / "to"), std::vector<std::string>{"theirs.txt"});
    }
  }
}

TEST(RenameNoReplace, OtherFailuresAreFilesystemErrors) {
  TempDir dir;
  auto moved = rename_no_replace(dir / "missing", dir / "final");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), filesystem_error());
  write_text(dir / "tmp", "new");
  // EIO does not mean that the flag is unsupported, so no other way may be tried. The link and the
  // copy are not refused here, and either would have left a "final" in the folder.
  RenameScript script{{{FinalRenameCall::kRenameNoReplace, EIO}}, false, {}};
  ScopedFinalRenameHook hook(script.hook());
  moved = rename_no_replace(dir / "tmp", dir / "final");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), filesystem_error());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tmp"});
}

TEST(RenameNoReplace, TheCopyRoadKeepsTheSourceUntilTheCopyIsWhole) {
  using C = FinalRenameCall;
  TempDir dir;
  // The copy makes a new file, so both the bytes and the mode have to be carried over; 0640 is set
  // to check the latter.
  write_text(dir / "tmp", std::string(200'000, 'x'));
  ::chmod((dir / "tmp").c_str(), 0640);
  {
    // With all three ways refused the move is an error, and neither a partial "final" nor a lost
    // source may result. The block ends this hook before the second one is installed.
    RenameScript refused{
        {{C::kRenameNoReplace, EINVAL}, {C::kLink, EPERM}, {C::kCreateExclusive, EACCES}},
        false,
        {}};
    ScopedFinalRenameHook hook(refused.hook());
    auto moved = rename_no_replace(dir / "tmp", dir / "final");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), filesystem_error());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tmp"});
  }
  RenameScript copied{{{C::kRenameNoReplace, EINVAL}, {C::kLink, EPERM}}, false, {}};
  ScopedFinalRenameHook hook(copied.hook());
  auto moved = rename_no_replace(dir / "tmp", dir / "final");
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"final"});
  EXPECT_EQ(read_text(dir / "final"), std::string(200'000, 'x'));
  // A rename or a link would keep the mode by itself; a newly created file gets its mode from its
  // creation and the umask unless it is set.
  EXPECT_EQ(fs::status(dir / "final").permissions(), fs::perms(0640));
}

TEST(ReplaceFileWithBackup, ReplacesAndLeavesNoBackup) {
  TempDir dir;
  write_text(dir / "tmp", "new");
  write_text(dir / "final", "old");
  ASSERT_TRUE(replace_file_with_backup(dir / "tmp", dir / "final").has_value());
  // One name left means that both the temporary and the backup are gone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"final"});
  EXPECT_EQ(read_text(dir / "final"), "new");
}

TEST(ReplaceFileWithBackup, FailedFinalRenameKeepsTheOldFileAndNothingElse) {
  TempDir dir;
  write_text(dir / "tmp", "new");
  write_text(dir / "final", "old");
  // Refuses each plain rename, yet the old file comes back, so putting it back has to go by
  // another kind of call.
  RenameScript script{{{FinalRenameCall::kRename, EIO}}, false, {}};
  ScopedFinalRenameHook hook(script.hook());
  auto replaced = replace_file_with_backup(dir / "tmp", dir / "final");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), make_error("export_replace_failed", "error.generic", true));
  // The temporary is removed on this failure too, so only the old file remains.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"final"});
  EXPECT_EQ(read_text(dir / "final"), "old");
}

TEST(ReplaceFileWithBackup, AnOldFileThatCannotGoBackKeepsItsBackupName) {
  TempDir dir;
  write_text(dir / "tmp", "new");
  write_text(dir / "final", "old");
  // The final rename fails; a file appears at the name before the old one goes back.
  RenameScript script{{{FinalRenameCall::kRename, EIO}}, true, {}};
  // The backup rename passes without planting, the final rename is refused before the script gets
  // to planting, and so the rival file lands just before the old file is put back.
  ScopedFinalRenameHook hook(script.hook());
  auto replaced = replace_file_with_backup(dir / "tmp", dir / "final");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().code, "export_replace_failed");
  ASSERT_TRUE(replaced.error().safe_details.has_value());
  // The error names the backup, which is how a caller can learn where the old file is now.
  const std::string kept = replaced.error().safe_details->at("kept");
  EXPECT_TRUE(kept.starts_with(".quorlen-") && kept.ends_with(".backup")) << kept;
  std::vector<std::string> expected{kept, "final"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_text(dir / "final"), "planted");
  EXPECT_EQ(read_text(dir / kept), "old");
}

// Runs the modes against one folder as it fills up: the free name first, then the taken one in
// each mode, then a taken number.
TEST(ExportDestination, ChoosesByMode) {
  TempDir dir;
  const fs::path target = dir / "Name.srt";
  auto free = choose_export_destination(target, ExportWriteMode::kCreate, "srt");
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->path, target);
  write_text(target, "x");
  auto refused = choose_export_destination(target, ExportWriteMode::kCreate, "srt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), export_conflict_error());
  // Replace answers the target itself although it exists; the old file is dealt with only by the
  // move.
  auto replaced = choose_export_destination(target, ExportWriteMode::kReplace, "srt");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->path, target);
  auto second = choose_export_destination(target, ExportWriteMode::kKeepBoth, "srt");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path, dir / "Name (2).srt");
  // The number has to match the name, because the move continues its search from number + 1.
  EXPECT_EQ(second->number, 2);
  write_text(dir / "Name (2).srt", "x");
  auto third = choose_export_destination(target, ExportWriteMode::kKeepBoth, "srt");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->path, dir / "Name (3).srt");
}

TEST(ExportDestination, KeepBothEndsAtTenThousand) {
  TempDir dir;
  write_text(dir / "a.txt", "x");
  // Fills 2 to 10000, which is 9,999 files beside the target. They are empty, as only the names
  // count.
  for (int n = 2; n <= kMaxKeepBothNumber; ++n) {
    write_text(dir / ("a (" + std::to_string(n) + ").txt"), "");
  }
  auto exhausted = choose_export_destination(dir / "a.txt", ExportWriteMode::kKeepBoth, "txt");
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), make_error("export_name_exhausted", "error.generic", false));
}

// The destination is passed as {target, 1}, as if chosen while the name was free, and the rival
// file appears just before the rename. Create then answers the conflict, while keep-both goes on
// from 1 + 1 and ends at "Name (2).srt".
TEST(MoveExportIntoPlace, AFileThatAppearsBeforeTheFinalRenameSurvives) {
  struct Case {
    ExportWriteMode mode;
    bool moved;
    const char* final_name;  // where the export ends, when it moved
  };
  const Case cases[] = {
      {ExportWriteMode::kCreate, false, ""},
      {ExportWriteMode::kKeepBoth, true, "Name (2).srt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TempDir dir, records;
    const fs::path target = dir / "Name.srt";
    // The record lives in a folder of its own, so the names listed in dir are the exports' alone.
    ExportTemporary temporary = recorded(records, dir.path());
    // Recording writes only the record, so the test makes the temporary file itself.
    write_text(temporary.path(), "export");
    RenameScript script{{}, true, {}};
    ScopedFinalRenameHook hook(script.hook());
    auto placed = move_export_into_place(temporary, target, {target, 1}, c.mode, "srt");
    EXPECT_EQ(read_text(target), "planted");
    if (!c.moved) {
      ASSERT_FALSE(placed.has_value());
      EXPECT_EQ(placed.error(), export_conflict_error());
      // The temporary is gone although the move was refused.
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Name.srt"});
    } else {
      ASSERT_TRUE(placed.has_value());
      EXPECT_EQ(*placed, dir / c.final_name);
      EXPECT_EQ(read_text(*placed), "export");
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Name (2).srt", "Name.srt"}));
    }
  }
}

TEST(MoveExportIntoPlace, KeepBothMovesPastANumberTakenMeanwhile) {
  TempDir dir, records;
  const fs::path target = dir / "Name.srt";
  write_text(target, "first");
  ExportTemporary temporary = recorded(records, dir.path());
  write_text(temporary.path(), "export");
  // "Name.srt" exists, so the choice is "Name (2).srt" with number 2. The rival file takes that
  // name just before the rename, and the search resumes at 3.
  auto destination = choose_export_destination(target, ExportWriteMode::kKeepBoth, "srt");
  ASSERT_TRUE(destination.has_value());
  RenameScript script{{}, true, {}};
  ScopedFinalRenameHook hook(script.hook());
  auto placed =
      move_export_into_place(temporary, target, *destination, ExportWriteMode::kKeepBoth, "srt");
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(*placed, dir / "Name (3).srt");
  EXPECT_EQ(read_text(dir / "Name (2).srt"), "planted");
  EXPECT_EQ(read_text(dir / "Name (3).srt"), "export");
}

// The target exists, so the replace goes through a backup, which has to be recorded before the
// first rename. record_replace refuses a target that starts with ".quorlen-", and that error comes
// back with the target untouched and the temporary removed.
TEST(MoveExportIntoPlace, AReplaceOfAHiddenNameMovesNothing) {
  TempDir dir, records;
  const fs::path target = dir / ".quorlen-Name.srt";
  write_text(target, "theirs");
  ExportTemporary temporary = recorded(records, dir.path());
  write_text(temporary.path(), "export");
  auto placed =
      move_export_into_place(temporary, target, {target, 1}, ExportWriteMode::kReplace, "srt");
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(), validation_error("export_path"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".quorlen-Name.srt"});
  EXPECT_EQ(read_text(target), "theirs");
}

// The least an entry needs: park_export sets expires_at, and what tells the entries apart.
struct Parked {
  std::string what;
  std::int64_t expires_at = 0;
};

TEST(ParkedExports, TokensAreHonouredOnceUntilTheirExpiry) {
  PendingExports<Parked> pending({}, make_error("export_lock_failed", "error.generic", true));
  auto token = park_export(pending, Parked{"a"}, 1000);
  ASSERT_TRUE(token.has_value());
  // The length of a UUID in text form.
  EXPECT_EQ(token->size(), 36u);
  // Taken at 601,000, exactly the expiry, which still counts; only a later time is refused.
  auto taken = take_parked_export(pending, *token, 1000 + kExportConflictTtlMs);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->what, "a");
  EXPECT_EQ(taken->expires_at, 1000 + kExportConflictTtlMs);
  // The time is well within the entry's life, so the refusal shows that the first take removed it.
  auto again = take_parked_export(pending, *token, 1000);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), validation_error("export_conflict"));

  auto late = park_export(pending, Parked{"b"}, 0);
  ASSERT_TRUE(late.has_value());
  // One millisecond past the expiry of 600,000.
  auto expired = take_parked_export(pending, *late, kExportConflictTtlMs + 1);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), validation_error("export_conflict"));
  // The form of the token is checked before the map is searched, hence the different field.
  EXPECT_EQ(take_parked_export(pending, "not a token", 0).error(), validation_error("identifier"));
}

TEST(ParkedExports, ParkingDropsExpiredEntries) {
  PendingExports<Parked> pending({}, make_error("export_lock_failed", "error.generic", true));
  auto old = park_export(pending, Parked{"old"}, 0);
  auto kept = park_export(pending, Parked{"kept"}, 10);
  ASSERT_TRUE(old && kept);
  // Parks at 600,005. "old" expired at 600,000 and is dropped, while "kept" lasts until 600,010
  // and stays, so the map holds two entries.
  ASSERT_TRUE(park_export(pending, Parked{"new"}, kExportConflictTtlMs + 5).has_value());
  auto guard = pending.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->size(), 2u);
  EXPECT_FALSE((*guard)->contains(*old));
  EXPECT_TRUE((*guard)->contains(*kept));
}

TEST(ExportNames, LastComponentStemAndExtension) {
  EXPECT_EQ(last_path_component("a/b/"), "b");
  // The "." is dropped first and then the slash before it, which leaves "a/b".
  EXPECT_EQ(last_path_component("a/b/."), "b");
  EXPECT_EQ(last_path_component("/x.srt"), "x.srt");
  // A path that ends in ".." names a folder further up, so no name can be read from its text.
  EXPECT_EQ(last_path_component("a/.."), std::nullopt);
  EXPECT_EQ(last_path_component("/"), std::nullopt);
  EXPECT_EQ(last_path_component("."), std::nullopt);
  EXPECT_EQ(file_name_stem("a.tar.gz"), "a.tar");
  EXPECT_EQ(file_name_stem(".hidden"), ".hidden");
  EXPECT_EQ(file_name_stem(".."), std::nullopt);
  // The case is kept; it is check_export_target that compares without regard to it.
  EXPECT_EQ(file_name_extension("a.TXT"), "TXT");
  // A name that is only a dot and letters has no extension, so a target called ".srt" cannot take
  // an export.
  EXPECT_EQ(file_name_extension(".srt"), std::nullopt);
  EXPECT_EQ(file_name_extension("plain"), std::nullopt);
}

}  // namespace
}  // namespace quorlen

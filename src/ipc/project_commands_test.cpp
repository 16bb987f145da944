/*
 * Checks the project commands against a real database and a real folder tree, both supplied by the
 * fixture. Most tests make a project through the command or insert a bare row, run one operation,
 * then query the tables and look at the disk. Refused operations are judged by the field or code
 * of their error and, in many tests, by what they leave unchanged. Links are planted in several
 * trees to show that neither copying nor deleting reaches past the project's own folder.
 */
#include "ipc/project_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ipc/document_commands.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using ::quorlen::testing::read_text;
using ::quorlen::testing::write_text;
using testing::field_of;

// Projects come from two sources: create() makes the row and the folders, whereas the inherited
// add_project is used where only a row is wanted, with a chosen id and status.
class ProjectCommandsTest : public testing::StateTest {
 protected:
  database::ProjectSummary create(const std::string& title = "Draft") {
    auto created = create_project(state(), {ProjectType::kTtsDocument, title, "en-US"});
    // Reports a failure with its code and carries on with an empty summary, so later expectations
    // fail as well instead of reading a missing value.
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().code);
    return created.value_or(database::ProjectSummary{});
  }
  fs::path folder(const std::string& id) { return data_root() / "projects" / id; }
};

TEST_F(ProjectCommandsTest, CreateStoresTrimmedTitleEventAndFolders) {
  // The ideographic space U+3000 is trimmed like the ASCII blanks, tabs and line ends.
  auto summary = create("\u3000 Chapter one \t\n");
  EXPECT_EQ(summary.title, "Chapter one");
  EXPECT_EQ(summary.status, ProjectStatus::kActive);
  EXPECT_EQ(summary.id.size(), 36u);
  EXPECT_EQ(text("SELECT title FROM projects WHERE id = '" + summary.id + "'"), "Chapter one");
  // The metadata is compared as exact text, so a renamed key or a changed enum text fails here.
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'project_created' AND entity_id = '" +
                 summary.id + "'"),
            "{\"projectType\":\"tts_document\"}");
  for (std::string_view child : kProjectChildFolders) {
    EXPECT_TRUE(fs::is_directory(folder(summary.id) / child)) << child;
  }
}

TEST_F(ProjectCommandsTest, CreateRefusesBadTitlesAndLocales) {
  // The field names the part of the request that the error must blame.
  struct Case {
    std::string title;
    std::string locale;
    std::string field;  // empty: accepted
  };
  // The title limit lies between 200 and 201 characters. The padded title of 202 passes because it
  // is trimmed to 200 before it is measured. Locale parts are joined by hyphens, so "en_US" is
  // refused.
  const Case cases[] = {
      {" \t ", "en", "title"},           {std::string(201, 'a'), "en", "title"},
      {std::string(200, 'a'), "en", ""}, {" " + std::string(200, 'b') + " ", "en", ""},
      {"Ok", "en_US", "locale"},         {"Ok", "", "locale"},
      {"Ok", "zh-Hant-TW", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + "/" + c.locale);
    // Accepted rows stay in the table, so each case compares with the count just before it and not
    // with a fixed number.
    const auto before = count("SELECT COUNT(*) FROM projects");
    auto created = create_project(state(), {ProjectType::kSttImport, c.title, c.locale});
    if (c.field.empty()) {
      EXPECT_TRUE(created.has_value());
      EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), before + 1);
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(field_of(created.error()), c.field);
      EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), before);
    }
  }
}

TEST_F(ProjectCommandsTest, CreateWithTextStoresTheDocumentInTheSameTransaction) {
  CreateProjectRequest request{ProjectType::kTtsDocument, "Kept words", "en-US"};
  request.text = "Typed in the other tab.";
  auto created = create_project(state(), request);
  ASSERT_TRUE(created.has_value()) << created.error().code;
  auto loaded = load_project(state(), {created->id});
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->document.has_value());
  // Text given at creation goes into the normalized text; the original stays empty and the first
  // revision is 1.
  EXPECT_EQ(loaded->document->normalized_text, "Typed in the other tab.");
  EXPECT_EQ(loaded->document->original_text, "");
  EXPECT_EQ(loaded->document->revision, 1);

  // Refused texts leave no project, event or document behind.
  struct Case {
    ProjectType type;
    std::string text;
    std::string field;
  };
  // A transcript takes no text at all, and a speech document is refused at one character over the
  // limit.
  const Case refused[] = {
      {ProjectType::kSttImport, "words", "text"},
      {ProjectType::kTtsDocument, std::string(kMaxDocumentChars + 1, 'a'), "document"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.field);
    CreateProjectRequest bad{c.type, "Refused", "en-US"};
    bad.text = c.text;
    auto answer = create_project(state(), bad);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(field_of(answer.error()), c.field);
  }
  // The single row of each kind belongs to the accepted request at the top; the refused ones added
  // nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE event_type = 'project_created'"), 1);
}

TEST_F(ProjectCommandsTest, CreateLeavesNothingWhenFolderCannotBeMade) {
  // A regular file in the place of the projects folder makes folder creation fail after the row
  // and its event were inserted, so only a rollback can bring the counts to 0.
  write_text(data_root() / "projects", "not a folder");
  // Every retry fails the same way and leaves nothing behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = create_project(state(), {ProjectType::kTtsDocument, "Gone", "en"});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().code, "filesystem_operation_failed");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE event_type = 'project_created'"), 0);
  // The cleanup after the failure aims at a path below this file and must leave the file itself
  // alone.
  EXPECT_EQ(read_text(data_root() / "projects"), "not a folder");
}

// Goes through all nine pairs of old and new status, so a change to the rules shows up in exactly
// the rows it affects.
TEST_F(ProjectCommandsTest, StatusTransitionsFollowTheTable) {
  struct Case {
    std::string from;
    ProjectStatus to;
    bool allowed;
  };
  const Case cases[] = {
      {"active", ProjectStatus::kActive, false},     {"active", ProjectStatus::kArchived, true},
      {"active", ProjectStatus::kTrashed, true},     {"archived", ProjectStatus::kActive, true},
      {"archived", ProjectStatus::kArchived, false}, {"archived", ProjectStatus::kTrashed, true},
      {"trashed", ProjectStatus::kActive, true},     {"trashed", ProjectStatus::kArchived, false},
      {"trashed", ProjectStatus::kTrashed, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own project, p0 to p8, so that the event query by id finds only the event
    // of that case.
    const std::string id = "p" + std::to_string(n++);
    SCOPED_TRACE(c.from + "->" + std::string(enum_text(c.to)));
    add_project(id, c.from);
    auto changed = update_project_status(state(), {id, c.to});
    const std::string where = " FROM projects WHERE id = '" + id + "'";
    if (c.allowed) {
      ASSERT_TRUE(changed.has_value());
      EXPECT_EQ(text("SELECT status" + where), std::string(enum_text(c.to)));
      EXPECT_GT(count("SELECT updated_at" + where), 1);
      // An allowed move also records the new status in the history.
      EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE entity_id = '" + id +
                     "' AND event_type = 'project_status_changed'"),
                "{\"status\":\"" + std::string(enum_text(c.to)) + "\"}");
    } else {
      ASSERT_FALSE(changed.has_value());
      // The whole error is compared, including that it is not retryable: repeating the same move
      // cannot succeed.
      EXPECT_EQ(changed.error(),
                make_error("invalid_project_transition", "error.validation", false));
      // A refused move leaves the stored status as it was.
      EXPECT_EQ(text("SELECT status" + where), c.from);
    }
  }
}

TEST_F(ProjectCommandsTest, TrashSetsDeletedAtAndRestoreClearsIt) {
  add_project("p1");
  ASSERT_TRUE(update_project_status(state(), {"p1", ProjectStatus::kTrashed}).has_value());
  // COUNT is not needed here: the column itself is read, and a time above 0 shows that it was set.
  EXPECT_GT(count("SELECT deleted_at FROM projects WHERE id = 'p1'"), 0);
  ASSERT_TRUE(update_project_status(state(), {"p1", ProjectStatus::kActive}).has_value());
  // Looks for NULL and not for 0, because restoring must clear the time altogether.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'p1' AND deleted_at IS NULL"), 1);

  // Status changes take any id text; only the row decides.
  add_project("not an identifier!");
  EXPECT_TRUE(
      update_project_status(state(), {"not an identifier!", ProjectStatus::kArchived}).has_value());

  // An unknown id is reported as "project", after the lookup, and not as a bad identifier.
  auto missing = update_project_status(state(), {"nope", ProjectStatus::kArchived});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(field_of(missing.error()), "project");
}

TEST_F(ProjectCommandsTest, RenameTrimsAndNeedsAnExistingProject) {
  // A trashed project is used on purpose: renaming does not depend on the status.
  add_project("p1", "trashed");
  ASSERT_TRUE(rename_project(state(), {"p1", "  New name "}).has_value());
  EXPECT_EQ(text("SELECT title FROM projects WHERE id = 'p1'"), "New name");
  // The id would fail identifier validation, yet the error is "project", which shows that only the
  // row lookup decides.
  auto missing = rename_project(state(), {"not an identifier!", "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(field_of(missing.error()), "project");
  // The title is blank once trimmed, and the error blames the title although the project exists.
  auto blank = rename_project(state(), {"p1", "   "});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(field_of(blank.error()), "title");
}

TEST_F(ProjectCommandsTest, PermanentDeleteNeedsTrashedProject) {
  auto summary = create();
  // The project is still active, so the command must stop before it touches the folder, as the
  // check on the directory confirms.
  auto refused = permanently_delete_project(state(), {summary.id});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(field_of(refused.error()), "project");
  EXPECT_TRUE(fs::is_directory(folder(summary.id)));

  // An id of 65 characters is refused as an identifier, before any project is looked up.
  auto bad_id = permanently_delete_project(state(), {std::string(65, 'a')});
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(field_of(bad_id.error()), "identifier");
}

TEST_F(ProjectCommandsTest, PermanentDeleteRemovesFolderThenRow) {
  auto summary = create();
  write_text(folder(summary.id) / "source" / "a.txt", "x");
  fs::create_directories(data_root() / "outside");
  write_text(data_root() / "outside" / "keep.txt", "keep");
  // The link leads from inside the project to a folder outside it. Deleting must remove the link
  // and leave keep.txt behind it untouched.
  fs::create_symlink(data_root() / "outside", folder(summary.id) / "source" / "link");
  // Deletion is open only to trashed projects, so the project has to be moved there first.
  ASSERT_TRUE(update_project_status(state(), {summary.id, ProjectStatus::kTrashed}).has_value());

  ASSERT_TRUE(permanently_delete_project(state(), {summary.id}).has_value());
  EXPECT_FALSE(fs::exists(folder(summary.id)));
  EXPECT_EQ(read_text(data_root() / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = '" + summary.id + "'"), 0);
  // The row is gone, but the history keeps an event of the deletion.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE event_type = 'project_deleted'"), 1);
}

TEST_F(ProjectCommandsTest, PermanentDeleteWithoutFolderDeletesRow) {
  // Only the parent folder exists; the project has a row but no folder of its own, which deletion
  // accepts.
  fs::create_directories(data_root() / "projects");
  add_project("gone", "trashed");
  ASSERT_TRUE(permanently_delete_project(state(), {"gone"}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(ProjectCommandsTest, PermanentDeleteRemovesALinkToTheProjectsFolderItself) {
  fs::create_directories(data_root() / "projects" / "other");
  add_project("loop", "trashed");
  // The entry for this project is a link to the folder that holds all projects. If it were
  // followed, the folder "other" would be lost.
  fs::create_directory_symlink(data_root() / "projects", folder("loop"));
  ASSERT_TRUE(permanently_delete_project(state(), {"loop"}).has_value());
  std::error_code ec;
  // Asks about the link itself; fs::exists would follow it and answer for its target.
  EXPECT_EQ(fs::symlink_status(folder("loop"), ec).type(), fs::file_type::not_found);
  EXPECT_TRUE(fs::is_directory(data_root() / "projects" / "other"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(ProjectCommandsTest, DuplicateCopiesTreesAndRecords) {
  auto summary = create("Original");
  // A nested folder shows that the copy goes below the first level.
  write_text(folder(summary.id) / "source" / "nested" / "text.md", "hello");
  write_text(folder(summary.id) / "recordings" / "take.wav", "RIFF");
  ::chmod((folder(summary.id) / "recordings" / "take.wav").c_str(), 0640);
  // Generated audio is not carried over, so the copy's folder of that name must be empty below.
  write_text(folder(summary.id) / "generated" / "out.wav", "not copied");
  // Revision 7 differs from the value a new document gets, so the last expectation can tell a
  // restarted revision from a copied one.
  exec(
      "INSERT INTO documents(id, project_id, original_text, normalized_text, revision, "
      "updated_at) VALUES ('d1', '" +
      summary.id + "', 'orig', 'norm', 7, 5)");

  auto copy = duplicate_project(state(), {summary.id});
  ASSERT_TRUE(copy.has_value()) << copy.error().code;
  EXPECT_NE(copy->id, summary.id);
  EXPECT_EQ(copy->title, "Original");
  EXPECT_EQ(read_text(folder(copy->id) / "source" / "nested" / "text.md"), "hello");
  EXPECT_EQ(read_text(folder(copy->id) / "recordings" / "take.wav"), "RIFF");
  // The mode 0640 set on the original must reach the copy, which shows that permission bits are
  // carried over and not left to the defaults for new files.
  EXPECT_EQ(fs::status(folder(copy->id) / "recordings" / "take.wav").permissions(),
            fs::perms(0640));
  EXPECT_TRUE(fs::is_empty(folder(copy->id) / "generated"));
  EXPECT_TRUE(fs::is_empty(folder(copy->id) / "waveform"));
  EXPECT_EQ(count("SELECT revision FROM documents WHERE project_id = '" + copy->id + "'"), 1);
}

TEST_F(ProjectCommandsTest, TreeCopyCountsEveryEntryIncludingItsOwnFolder) {
  const fs::path from = data_root() / "tree";
  write_text(from / "a", "a");
  write_text(from / "sub" / "b", "b");
  // tree, a, sub, sub/b
  EXPECT_TRUE(copy_project_tree(from, data_root() / "copy4", 4).has_value());
  EXPECT_EQ(read_text(data_root() / "copy4" / "sub" / "b"), "b");
  // One entry fewer than the tree holds: the fourth entry raises the count above 3 and is refused,
  // whichever order the folder is read in.
  auto refused = copy_project_tree(from, data_root() / "copy3", 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(field_of(refused.error()), "project");
}

TEST_F(ProjectCommandsTest, DuplicateWithoutSourceFolderCopiesRecordings) {
  auto summary = create();
  // A project may lack one of its trees; the recordings must still be copied and the copy still
  // gets an empty source folder.
  fs::remove_all(folder(summary.id) / "source");
  write_text(folder(summary.id) / "recordings" / "r.wav", "r");
  auto copy = duplicate_project(state(), {summary.id});
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(fs::is_empty(folder(copy->id) / "source"));
  EXPECT_EQ(read_text(folder(copy->id) / "recordings" / "r.wav"), "r");
}

TEST_F(ProjectCommandsTest, DuplicateRefusesLinkLeavesNoFolderAndNoRow) {
  auto summary = create();
  write_text(data_root() / "secret.txt", "s");
  // The target is an ordinary file that could be copied, so the refusal shows that links are not
  // followed.
  fs::create_symlink(data_root() / "secret.txt", folder(summary.id) / "source" / "link.txt");
  // Counted before the attempt, so that an equal count afterwards proves the half-made folder of
  // the copy was removed.
  const auto folders_before = std::distance(fs::directory_iterator(data_root() / "projects"), {});

  auto copy = duplicate_project(state(), {summary.id});
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(field_of(copy.error()), "path");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_root() / "projects"), {}), folders_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(ProjectCommandsTest, DuplicateOfTrashedProjectRemovesNewFolder) {
  auto summary = create();
  write_text(folder(summary.id) / "source" / "a.txt", "a");
  // The files are still in place and are copied first; only the store refuses a trashed project,
  // which makes this a test of the late cleanup.
  ASSERT_TRUE(update_project_status(state(), {summary.id, ProjectStatus::kTrashed}).has_value());
  auto copy = duplicate_project(state(), {summary.id});
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(field_of(copy.error()), "project");
  // The one remaining entry is the folder of the original.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_root() / "projects"), {}), 1);
}

TEST_F(ProjectCommandsTest, DuplicateOfProjectWithoutFolderIsFilesystemFailure) {
  // The projects folder exists, so the failure comes from resolving the project's own folder and
  // not from its parent.
  fs::create_directories(data_root() / "projects");
  add_project("nofolder");
  auto copy = duplicate_project(state(), {"nofolder"});
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().code, "filesystem_operation_failed");
  // A filesystem failure is marked as retryable, unlike the refused status moves.
  EXPECT_TRUE(copy.error().retryable);
}

TEST_F(ProjectCommandsTest, LoadChecksIdentifier) {
  // The first id is refused by its form. "abc" has a valid form but no row, so it gets past that
  // check and fails in the store with another field.
  auto loaded = load_project(state(), {"../x"});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(field_of(loaded.error()), "identifier");
  auto missing = load_project(state(), {"abc"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(field_of(missing.error()), "project");
}

}  // namespace
}  // namespace quorlen::ipc

/*
 * Runs the validation against real folders and SQLite stores. The fixture builds one sound backup
 * per test, and a test then spoils a single thing and compares the reported field or code, which
 * shows that the intended check fired and not merely some check. Since validation stops at the
 * first failure, whatever comes before the check under test has to stay correct; tests that alter
 * the store therefore rewrite the manifest or call the database check directly.
 */
#include "infrastructure/backup/backup_validation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "infrastructure/backup/testing/backup_fixture.h"
#include "platform/process.h"

namespace quorlen::backup {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;
using testing::make_backup;
using testing::manifest_for;
using testing::write_manifest;

// Gives one string for either kind of error: the "field" entry where there are safe details, else
// the code. Details without a "field" entry would make at() throw.
std::string field_of(const AppError& error) {
  return error.safe_details ? error.safe_details->at("field") : error.code;
}

class BackupValidationTest : public ::testing::Test {
 protected:
  // Runs before each test on a new temporary folder, so damage done by one test does not reach the
  // next.
  void SetUp() override { make_backup(folder()); }
  fs::path folder() const { return dir_ / "backup"; }
  BackupManifest manifest() { return read_backup_manifest(folder()).value(); }

  // The failure's field (or code) of validating the folder with limit 5.
  std::string failure() {
    // Success becomes "ok", so tests can compare a pass and a refusal in the same way.
    auto result = validate_backup_folder(folder(), kRestoreSchemaLimit);
    if (result) return "ok";
    return field_of(result.error());
  }

  TempDir dir_;
};

TEST_F(BackupValidationTest, SoundFolderPassesWithItsSummary) {
  auto result = validate_backup_folder(folder(), kRestoreSchemaLimit);
  ASSERT_TRUE(result.has_value()) << result.error().code;
  EXPECT_EQ(result->schema_version, 6);
  EXPECT_EQ(result->file_count, 2u);
  // The 5 bytes are projects/p1/a.txt, the other listed file. manifest.json is in neither the
  // count nor the total.
  EXPECT_EQ(result->total_bytes, fs::file_size(folder() / "quorlen.sqlite3") + 5);
  // Resolved through a link to the folder; an empty stray folder is harmless.
  fs::create_directory_symlink(folder(), dir_ / "link");
  // The walk only refuses files, links and special files, so a folder with nothing in it leaves no
  // trace in the result.
  fs::create_directories(folder() / "projects/empty");
  EXPECT_TRUE(validate_backup_folder(dir_ / "link", kRestoreSchemaLimit).has_value());
}

TEST_F(BackupValidationTest, ManifestValueRules) {
  // Each change breaks one rule and names the first check that notices. Schema 7 is above the
  // limit of 6 and fails with the manifest, while 4 is within range and fails only when compared
  // with the store's 6. A size of 4 for the 5-byte file fails before hashing. "recovery/none" is
  // in scope but does not exist, so lstat fails and the error has a code only.
  const struct {
    void (*change)(BackupManifest&);
    const char* field;
  } cases[] = {
      {[](BackupManifest& m) { m.format_version = 2; }, "backup_manifest"},
      {[](BackupManifest& m) { m.app = "quorlen"; }, "backup_manifest"},
      {[](BackupManifest& m) { m.credentials_included = true; }, "backup_manifest"},
      {[](BackupManifest& m) { m.schema_version = 7; }, "backup_manifest"},
      {[](BackupManifest& m) { m.schema_version = 0; }, "backup_manifest"},
      {[](BackupManifest& m) { m.files.clear(); }, "backup_manifest"},
      {[](BackupManifest& m) { m.schema_version = 4; }, "backup_database"},
      {[](BackupManifest& m) { m.files.push_back(m.files[0]); }, "backup_manifest"},
      {[](BackupManifest& m) { m.files[0].path = "projectsX/a"; }, "backup_scope"},
      {[](BackupManifest& m) { m.files[0].path = "projects/"; }, "backup_path"},
      {[](BackupManifest& m) { m.files[0].path = "projects/p1/../p1/a.txt"; }, "backup_path"},
      {[](BackupManifest& m) { m.files[0].path = "projects/p1//a.txt"; }, "backup_path"},
      {[](BackupManifest& m) { m.files[0].path = "projects/./p1/a.txt"; }, "backup_path"},
      // The same file named three ways once counted three times.
      {[](BackupManifest& m) {
         // As strings these differ from "projects/p1/a.txt", so the duplicate test would let them
         // through. They are stopped by join_backup_path, which refuses "." and empty names.
         m.files.push_back({"projects/./p1/a.txt", m.files[0].size, m.files[0].sha256});
         m.files.push_back({"projects//p1/a.txt", m.files[0].size, m.files[0].sha256});
       },
       "backup_path"},
      // A NUL once ended the text the system saw: a second spelling of a.txt.
      {[](BackupManifest& m) {
         // The length must be given, or the string would end at the NUL: 17 characters of path,
         // the NUL and the "x" make 19.
         m.files.push_back(
             {std::string("projects/p1/a.txt\0x", 19), m.files[0].size, m.files[0].sha256});
       },
       "backup_path"},
      {[](BackupManifest& m) { m.files[0].path = "projects/p1/a.txt\n"; }, "backup_path"},
      {[](BackupManifest& m) { m.files[0].size = 4; }, "backup_file"},
      {[](BackupManifest& m) { m.files[0].sha256[0] = m.files[0].sha256[0] == 'a' ? 'b' : 'a'; },
       "backup_checksum"},
      {[](BackupManifest& m) {
         // Digests are compared as text, so the same value in upper case does not match.
         for (char& c : m.files[0].sha256) c = static_cast<char>(std::toupper(c));
       },
       "backup_checksum"},
      {[](BackupManifest& m) { m.files.pop_back(); }, "backup_database"},
      {[](BackupManifest& m) { m.files[1].path = "recovery/none"; }, "filesystem_operation_failed"},
  };
  const BackupManifest sound = manifest();
  // The cases change files[0] as the text file and files[1] as the store, so they depend on this
  // order.
  ASSERT_EQ(sound.files[0].path, "projects/p1/a.txt");
  for (const auto& c : cases) {
    // Starts from the sound manifest each time, so changes do not add up. Only manifest.json is
    // rewritten; the files it lists stay as they were.
    BackupManifest changed = sound;
    c.change(changed);
    write_manifest(folder(), changed);
    EXPECT_EQ(failure(), c.field) << serialize_backup_manifest(changed);
  }
}

// Another program read the backup's store (sqlite3 -readonly): SQLite's empty
// log and its index beside it are taken; a log that holds changes, or any other
// file, is refused naming the file and why.
TEST_F(BackupValidationTest, SideFilesOfAReadOnlyOpenAreTakenAndAnExtraFileIsNamed) {
  const fs::path store = folder() / "quorlen.sqlite3";
  // Needs the sqlite3 command-line tool. Unlike the program's own immutable open, this one leaves
  // side files next to the store.
  const platform::ProcessOutput read = platform::run_process(
      {"sqlite3", "-readonly", store.string(), "SELECT COUNT(*) FROM schema_migrations;"});
  ASSERT_EQ(read.exit_code, 0);
  // Without these two files the "ok" below would prove nothing about side files.
  ASSERT_TRUE(fs::exists(folder() / "quorlen.sqlite3-wal"));
  ASSERT_TRUE(fs::exists(folder() / "quorlen.sqlite3-shm"));
  EXPECT_EQ(failure(), "ok");

  // Returns all the safe details, so an unexpected extra entry fails the comparison too. A pass
  // gives an empty map.
  const auto refusal = [&] {
    auto result = validate_backup_folder(folder(), kRestoreSchemaLimit);
    return result ? std::map<std::string, std::string>{}
                  : result.error().safe_details.value_or(std::map<std::string, std::string>{});
  };
  // A log that is not empty makes the index refusable as well. The walk takes the last pushed
  // entry first, so naming the log here relies on read_dir_owned returning the index before it.
  write_text(folder() / "quorlen.sqlite3-wal", "changes");
  EXPECT_EQ(refusal(), (std::map<std::string, std::string>{{"field", "backup_extra_file"},
                                                           {"path", "quorlen.sqlite3-wal"},
                                                           {"reason", "store_log"}}));
  // The index is now alone. A missing log counts as empty, so the index is still accepted.
  fs::remove(folder() / "quorlen.sqlite3-wal");
  EXPECT_EQ(failure(), "ok");
  // The file name holds one backslash; escaped_text doubles it in the reported path.
  write_text(folder() / "projects/p1/notes\\x.txt", "mine");
  EXPECT_EQ(refusal(), (std::map<std::string, std::string>{{"field", "backup_extra_file"},
                                                           {"path", "projects/p1/notes\\\\x.txt"},
                                                           {"reason", "not_listed"}}));
}

TEST_F(BackupValidationTest, FolderContentRules) {
  write_text(folder() / ".DS_Store", "x");
  EXPECT_EQ(failure(), "backup_extra_file");
  fs::remove(folder() / ".DS_Store");
  // The link is refused for being a link, whether or not its target exists.
  fs::create_symlink("/etc/hostname", folder() / "projects/link");
  EXPECT_EQ(failure(), "backup_symlink");
  fs::remove(folder() / "projects/link");
  EXPECT_EQ(failure(), "ok");
  // Parses as JSON but lacks the members, so it is refused while reading, before any listed file
  // is looked at.
  write_text(folder() / "manifest.json", "{}");
  EXPECT_EQ(failure(), "backup_manifest");
  // A regular file given as the folder exists and resolves, so it gets as far as the folder test
  // and reports "backup"; a path that does not exist already fails when it is resolved.
  EXPECT_EQ(field_of(validate_backup_folder(folder() / "manifest.json", 5).error()), "backup");
  EXPECT_EQ(field_of(validate_backup_folder(dir_ / "none", 5).error()),
            "filesystem_operation_failed");
}

TEST_F(BackupValidationTest, DamagedDatabaseCopy) {
  // Garbage over a page in the middle of the file: the checks answer problems.
  const fs::path db = folder() / "quorlen.sqlite3";
  {
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites bytes 12288 to 16383 and leaves the header alone, so the file still looks like a
    // database when it is opened.
    file.seekp(4096 * 3);
    std::string junk(4096, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Records the size and hash of the damaged file. With the old manifest the result would be
  // "backup_checksum" and the database checks would not run.
  write_manifest(folder(), manifest_for(folder(), {"projects/p1/a.txt", "quorlen.sqlite3"}));
  auto result = validate_backup_folder(folder(), kRestoreSchemaLimit);
  ASSERT_FALSE(result.has_value());
  // Both outcomes are accepted, since SQLite may either give up on a query, which yields a code of
  // its own, or finish and report the damage, which yields the field.
  EXPECT_EQ(result.error().code.starts_with("backup_database") ||
                field_of(result.error()) == "backup_database",
            true)
      << result.error().code;

  // A file that is no database cannot be opened for the checks at all.
  write_text(db, std::string(8192, 'x'));
  // Called directly, so no manifest has to match the garbage.
  auto garbage = validate_backup_database(db, 5, 5);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().code.rfind("backup_database_", 0), 0u) << garbage.error().code;
  EXPECT_EQ(garbage.error().message_key, "error.validation");
}

TEST(BackupDatabaseTest, UriEscapesInOrderAndOpensOddNames) {
  // The "%" already in the name becomes "%25", giving "%2523", while the "#" and "?" become single
  // escapes. The only bare "?" left is the one that starts the query.
  EXPECT_EQ(backup_database_uri("/a/%23/b#c?d.sqlite3"),
            "file:/a/%2523/b%23c%3Fd.sqlite3?immutable=1");
  TempDir dir;
  // An unescaped "#" or "?" would cut the path short and an unescaped "%23" would be decoded to
  // "#", so the store is found only if all three are handled.
  const fs::path db = dir / "odd %23 #?" / "quorlen.sqlite3";
  testing::make_store(db);
  EXPECT_TRUE(validate_backup_database(db, 6, 6).has_value());
  // The store is at version 6. Here it differs from the expected 5; in the next line it equals the
  // expected version but exceeds the limit of 5.
  EXPECT_EQ(field_of(validate_backup_database(db, 5, 6).error()), "backup_database");
  EXPECT_EQ(field_of(validate_backup_database(db, 6, 5).error()), "backup_database");
  EXPECT_EQ(validate_backup_database(dir / "none.sqlite3", 6, 6).error().code,
            "backup_database_open_failed");
  EXPECT_FALSE(fs::exists(dir / "none.sqlite3"));  // never created
  // The explicit length of 8 keeps the NUL and the "b" after it in the path.
  EXPECT_EQ(validate_backup_database(std::string("/tmp/a\0b", 8), 6, 6).error().code,
            "backup_database_open_failed");
}

TEST(BackupDatabaseTest, ForeignKeyViolationAndMissingSchema) {
  TempDir dir;
  const fs::path db = dir / "quorlen.sqlite3";
  // With enforcement off SQLite accepts a row that points to a missing project. The violation
  // stays in the file, where the foreign-key check finds it and the result is a field, not a code.
  testing::make_store(
      db,
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO documents(id, project_id, original_text, normalized_text, updated_at) "
      "VALUES ('d', 'missing', '', '', 1);");
  EXPECT_EQ(field_of(validate_backup_database(db, 6, 6).error()), "backup_database");
  // With the table gone the version query cannot be prepared, which is reported as a schema
  // failure and not as version 0.
  testing::make_store(dir / "plain.sqlite3", "DROP TABLE schema_migrations;");
  EXPECT_EQ(validate_backup_database(dir / "plain.sqlite3", 6, 6).error().code,
            "backup_database_schema_failed");
}

}  // namespace
}  // namespace quorlen::backup

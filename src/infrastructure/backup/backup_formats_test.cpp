/*
 * Pins the text forms of the backup manifest and the restore marker, and the rules for naming and
 * finding backup folders. The parser is tested first on strings, against the serializer's own
 * output and hand-written variants, and then through the file readers, which add a size limit and
 * error codes. Errors are told apart in two ways: a file that cannot be read by the error's code,
 * unacceptable content by the "field" entry of its safe details. Tests that touch the disk work in
 * their own temporary folder, so they share only the constant manifest.
 */
#include "infrastructure/backup/backup_formats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

namespace quorlen::backup {
namespace {

using quorlen::testing::TempDir;
using quorlen::testing::write_text;

// The quotes in the first path make the serializer escape them. The digest "ff" is far shorter
// than 64 digits and still has to read back, so digest length is not a rule of this layer; a wrong
// digest only shows when the file is hashed.
const BackupManifest kManifest{
    1,
    "Quorlen",
    "1.0.0",
    5,
    1700000000123,
    {{"projects/a \"q\".wav", 12, std::string(64, 'a')}, {"quorlen.sqlite3", 4096, "ff"}},
    false};

// The whole text is compared, so a change of member order, indent or escaping fails here even if
// the parser would still read the result.
TEST(BackupFormatsTest, ManifestIsWrittenByteForByte) {
  const std::string expected =
      "{\n"
      "  \"formatVersion\": 1,\n"
      "  \"app\": \"Quorlen\",\n"
      "  \"appVersion\": \"1.0.0\",\n"
      "  \"schemaVersion\": 5,\n"
      "  \"createdAt\": 1700000000123,\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"path\": \"projects/a \\\"q\\\".wav\",\n"
      "      \"size\": 12,\n"
      "      \"sha256\": \"" +
      std::string(64, 'a') +
      "\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"quorlen.sqlite3\",\n"
      "      \"size\": 4096,\n"
      "      \"sha256\": \"ff\"\n"
      "    }\n"
      "  ],\n"
      "  \"credentialsIncluded\": false\n"
      "}";
  EXPECT_EQ(serialize_backup_manifest(kManifest), expected);
  // An empty list stays on one line as [], with no line break between the brackets.
  BackupManifest empty = kManifest;
  empty.files.clear();
  EXPECT_NE(serialize_backup_manifest(empty).find("  \"files\": [],\n"), std::string::npos);
}

TEST(BackupFormatsTest, ManifestReadsBackAndInOtherForms) {
  auto read = parse_backup_manifest(serialize_backup_manifest(kManifest));
  ASSERT_TRUE(read.has_value());
  // Uses the defaulted operator==, so a member added to the struct is compared here without a
  // change to the test.
  EXPECT_EQ(*read, kManifest);

  // Other member order, unknown keys of any shape, and the array form.
  auto reordered = parse_backup_manifest(
      R"({"credentialsIncluded":false,"files":[["quorlen.sqlite3",1,"x"]],"extra":{"a":[1,{}]},)"
      R"("createdAt":-4,"schemaVersion":2,"appVersion":"v","app":"Quorlen","formatVersion":2})");
  ASSERT_TRUE(reordered.has_value());
  // Version 2 and a negative time are accepted because parsing checks only form and number range.
  // That the version must be 1 is decided later, by validate_backup_folder.
  EXPECT_EQ(reordered->format_version, 2);
  EXPECT_EQ(reordered->created_at, -4);
  ASSERT_EQ(reordered->files.size(), 1u);
  EXPECT_EQ(reordered->files[0].path, "quorlen.sqlite3");
  auto array = parse_backup_manifest(R"([1,"Quorlen","1.0.0",5,7,[],false])");
  ASSERT_TRUE(array.has_value());
  // In the array form position alone names the member: 7 stands fifth, where created_at is
  // declared, so reordering the struct's members in the parser would change what such text means.
  EXPECT_EQ(array->created_at, 7);
}

TEST(BackupFormatsTest, ManifestReadingRefusals) {
  // The members other than formatVersion, without braces, so that each case can put its own
  // formatVersion in front, leave it out, or append more after it.
  const std::string base =
      R"("app":"Quorlen","appVersion":"1","schemaVersion":5,"createdAt":1,"files":[],)"
      R"("credentialsIncluded":false)";
  // The manifest object is itself one level. 127 arrays inside it make 128, the deepest nesting
  // allowed, and 129 make 130, which is refused even though the value belongs to an unknown key.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  std::string shallow(127, '[');
  shallow += std::string(127, ']');
  // The number cases follow from the member types: 256 does not fit the 8-bit formatVersion, and a
  // size of -1 does not fit an unsigned field. A repeated key is refused only if it names a
  // member; "x" given twice is skipped both times.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"formatVersion\":1," + base + "}", true},
      {"{\"formatVersion\":256," + base + "}", false},
      {"{\"formatVersion\":-1," + base + "}", false},
      {"{\"formatVersion\":1.5," + base + "}", false},
      {"{" + base + "}", false},                                          // missing member
      {"{\"formatVersion\":1,\"formatVersion\":1," + base + "}", false},  // repeated
      {"{\"formatVersion\":1," + base + "} {}", false},                   // trailing value
      {"{\"formatVersion\":1," + base + "}x", false},
      {" \n{\"formatVersion\":1," + base + "}\n ", true},
      {"{\"formatVersion\":1," + base + ",\"x\":" + shallow + "}", true},  // 128 levels
      {"{\"formatVersion\":1," + base + ",\"x\":" + deep + "}", false},    // 130 levels
      {R"({"formatVersion":1,"app":"Quorlen","appVersion":"1","schemaVersion":5,"createdAt":1,)"
       R"("files":[{"path":"quorlen.sqlite3","size":-1,"sha256":"x"}],"credentialsIncluded":false})",
       false},
      {"{\"formatVersion\":1," + base + ",\"app\":\"Quorlen\"}", false},
      {"{\"formatVersion\":1," + base + ",\"x\":1,\"x\":[2]}", true},  // not a member
      {"[1,\"Quorlen\",\"1\",5,1,[],false,\"extra\"]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_backup_manifest(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(BackupFormatsTest, MarkerFormAndSizeLimits) {
  EXPECT_EQ(serialize_restore_marker("restore-stage-x"),
            R"({"stagedDirectory":"restore-stage-x"})");
  TempDir dir;
  const auto marker = dir / "pending-restore.json";

  auto missing = read_restore_marker(marker);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "filesystem_operation_failed");

  // Valid JSON without the stagedDirectory member, so the file reads but is no marker: the error
  // carries a field, unlike the absent file above.
  write_text(marker, "{}");
  auto empty = read_restore_marker(marker);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().safe_details->at("field"), "restore_marker");

  // Exactly 4096 bytes reads; one more is refused unread.
  std::string text = R"({"stagedDirectory":"restore-stage-a"})";
  // Blanks after the value are allowed, so the padding changes only the size. The JSON is 37 bytes
  // long, and 4059 blanks bring it to exactly 4096.
  text += std::string(4096 - text.size(), ' ');
  write_text(marker, text);
  auto read = read_restore_marker(marker);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->staged_directory, "restore-stage-a");
  write_text(marker, text + " ");
  auto large = read_restore_marker(marker);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().safe_details->at("field"), "restore_marker");
}

TEST(BackupFormatsTest, ManifestFileSizeLimit) {
  TempDir dir;
  std::string text = serialize_backup_manifest(kManifest);
  // The same boundary for the manifest, padded with newlines up to 4194304 bytes. The subtraction
  // is unsigned, so the serialized manifest must stay shorter than the limit.
  text += std::string(kManifestMaxBytes - text.size(), '\n');
  write_text(dir / "manifest.json", text);
  EXPECT_TRUE(read_backup_manifest(dir.path()).has_value());
  write_text(dir / "manifest.json", text + "\n");
  auto large = read_backup_manifest(dir.path());
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().safe_details->at("field"), "backup_manifest");
  auto absent = read_backup_manifest(dir / "none");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code, "filesystem_operation_failed");
}

TEST(BackupFormatsTest, StagedDirectoryNameRule) {
  // The bare prefix passes: nothing has to follow it. Without its last "-" it fails, and so does
  // the prefix anywhere but at the start.
  EXPECT_TRUE(is_staged_directory_name("restore-stage-"));
  EXPECT_TRUE(is_staged_directory_name("restore-stage-0b7e"));
  EXPECT_FALSE(is_staged_directory_name("restore-stage"));
  EXPECT_FALSE(is_staged_directory_name("restore-stage-a/b"));
  EXPECT_FALSE(is_staged_directory_name("restore-stage-a\\b"));
  EXPECT_FALSE(is_staged_directory_name("x-restore-stage-a"));
}

TEST(BackupFormatsTest, ManifestPathString) {
  EXPECT_EQ(manifest_path_string("projects/a/b.wav").value(), "projects/a/b.wav");
  // A "." between names is dropped, whereas the leading one in the list below is refused. The
  // empty path is refused too, so a result always holds at least one name.
  EXPECT_EQ(manifest_path_string("projects/./a").value(), "projects/a");
  for (const char* bad : {"projects/../a", "/projects/a", "./projects", "projects/\xff.wav", ""}) {
    auto result = manifest_path_string(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().safe_details->at("field"), "backup_path");
  }
}

// Only a folder that got its name once its manifest was written counts, so the
// words of a start never send the user to a backup that is not whole.
TEST(BackupFormatsTest, TheNewestFinishedBackupIsTheLastNamedWithAManifestAndAStore) {
  // The two flags say which of the required files the test writes into the folder.
  struct Folder {
    std::string name;
    bool manifest;
    bool store;
  };
  struct Case {
    const char* name;
    std::vector<Folder> folders;
    std::optional<std::string> newest;
  };
  // The time in the name has a fixed width, so sorting by name is sorting by time: 20250102 comes
  // after 20240101. A later folder lacking either file must not hide an earlier complete one. The
  // name of the backup at work starts with a dot and so misses the required prefix, although both
  // of its files are there.
  const Case cases[] = {
      {"two finished",
       {{"quorlen-backup-20240101-000000-aaaaaaaa", true, true},
        {"quorlen-backup-20250102-030405-bbbbbbbb", true, true}},
       "quorlen-backup-20250102-030405-bbbbbbbb"},
      {"a later one without its manifest",
       {{"quorlen-backup-20240101-000000-aaaaaaaa", true, true},
        {"quorlen-backup-20260101-000000-cccccccc", false, true}},
       "quorlen-backup-20240101-000000-aaaaaaaa"},
      {"a later one without its store",
       {{"quorlen-backup-20240101-000000-aaaaaaaa", true, true},
        {"quorlen-backup-20260101-000000-cccccccc", true, false}},
       "quorlen-backup-20240101-000000-aaaaaaaa"},
      {"only a backup at work",
       {{".quorlen-backup-20260101-000000-cccccccc.tmp", true, true}},
       std::nullopt},
      {"another folder", {{"my-backup", true, true}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no backup of an earlier case can be found.
    TempDir dir;
    const std::filesystem::path backups = dir / "backups";
    std::filesystem::create_directories(backups);
    for (const Folder& folder : c.folders) {
      std::filesystem::create_directories(backups / folder.name);
      // "{}" is not a valid manifest, yet the folder counts: the search asks only for regular
      // files of these names and does not parse them.
      if (folder.manifest) write_text(backups / folder.name / std::string(kManifestFile), "{}");
      if (folder.store) write_text(backups / folder.name / "quorlen.sqlite3", "store");
    }
    const auto newest = newest_finished_backup(backups);
    if (c.newest) {
      EXPECT_EQ(newest, backups / *c.newest);
    } else {
      EXPECT_EQ(newest, std::nullopt);
    }
  }
  // A link is not a backup folder.
  TempDir dir;
  const std::filesystem::path backups = dir / "backups";
  std::filesystem::create_directories(dir / "elsewhere");
  write_text(dir / "elsewhere" / std::string(kManifestFile), "{}");
  write_text(dir / "elsewhere" / "quorlen.sqlite3", "store");
  std::filesystem::create_directories(backups);
  // The link has a proper name and its target holds both files, so being a link is the only thing
  // that can rule it out.
  std::filesystem::create_directory_symlink(dir / "elsewhere",
                                            backups / "quorlen-backup-20260101-000000-cccccccc");
  EXPECT_EQ(newest_finished_backup(backups), std::nullopt);
}

}  // namespace
}  // namespace quorlen::backup

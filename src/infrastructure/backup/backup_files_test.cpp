/*
 * Exercises the file and text helpers against real files in a temporary folder and against tables
 * of literal inputs. The copy tests compare size, digest and content with values computed apart
 * from the copier, then check which field or code each refusal carries. The text tests run
 * manifest_text_problem and escaped_text on the same inputs, because a text can be storable and
 * still need escaping. Each test builds its own data, so their order does not matter.
 */
#include "infrastructure/backup/backup_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/hashing.h"
#include "common/testing/temp_dir.h"

namespace quorlen::backup {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

TEST(CopyFileHashedTest, CopiesAcrossBlocksIntoNewFolders) {
  TempDir dir;
  // Two full blocks and a part, so the digest covers every block once.
  std::string content;
  // 2 * 65536 + 123 gives 131195 bytes, so the copy needs at least three reads and ends on a
  // partial block. A block left out or written twice would change the size as well as the digest.
  for (std::size_t i = 0; i < 2 * kCopyBlock + 123; ++i) content += static_cast<char>(i * 7);
  write_text(dir / "source.bin", content);
  write_text(dir / "out/deep/target.bin", "older and longer content than nothing");
  fs::remove(dir / "out/deep/target.bin");
  auto copied = copy_file_hashed(dir / "source.bin", dir / "new/deep/target.bin");
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->size, content.size());
  EXPECT_EQ(copied->sha256, sha256_hex(content));
  EXPECT_EQ(read_text(dir / "new/deep/target.bin"), content);

  // An existing longer target is truncated.
  write_text(dir / "short.bin", "ab");
  // The target holds 131195 bytes from the first copy. Without truncation, "ab" would replace only
  // its first two bytes and the old rest would remain.
  ASSERT_TRUE(copy_file_hashed(dir / "short.bin", dir / "new/deep/target.bin").has_value());
  EXPECT_EQ(read_text(dir / "new/deep/target.bin"), "ab");
}

TEST(CopyFileHashedTest, Refusals) {
  TempDir dir;
  write_text(dir / "real.bin", "12345");
  fs::create_symlink(dir / "real.bin", dir / "link.bin");

  auto link = copy_file_hashed(dir / "link.bin", dir / "t1");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().safe_details->at("field"), "backup_symlink");
  // The link is refused before any target is opened, so not even an empty file is left behind.
  EXPECT_FALSE(fs::exists(dir / "t1"));

  // Fails at the first lookup of the source. The error is told by its code here, whereas the
  // refusals by rule are told by their "field" detail.
  auto missing = copy_file_hashed(dir / "none", dir / "t2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "filesystem_operation_failed");

  // The cap is inclusive: exactly the limit copies, one byte more fails.
  ASSERT_TRUE(copy_file_hashed(dir / "real.bin", dir / "t3", 5).has_value());
  // All five bytes arrive in one read and are written before 5 > 4 is noticed, so the refusal
  // comes after t4 has been created.
  auto large = copy_file_hashed(dir / "real.bin", dir / "t4", 4);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().safe_details->at("field"), "backup_size");
}

// The "/data/temporary/x" row is the one a plain text prefix test would get wrong: "/data/temp"
// begins its text, but "temporary" and "temp" are different names. The rows also cover a base
// equal to the path, a base with a trailing separator and a base longer than the path.
TEST(PathStartsWithTest, ComparesWholeNames) {
  const struct {
    const char* path;
    const char* base;
    bool expected;
  } cases[] = {
      {"/data/temp/previews", "/data/temp", true},
      {"/data/temp", "/data/temp", true},
      {"/data/temp/previews", "/data/temp/", true},
      {"/data/temporary/x", "/data/temp", false},
      {"/data", "/data/temp", false},
      {"/other/temp", "/data", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_starts_with(c.path, c.base), c.expected) << c.path << " " << c.base;
  }
}

TEST(ReadDirOwnedTest, ListsEntriesWithTheirOwnTypes) {
  TempDir dir;
  write_text(dir / "f.txt", "x");
  fs::create_directory(dir / "sub");
  // Points at a folder, so following the link would report kFolder; the expected kSymlink shows
  // that the entry itself is examined.
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  auto listed = read_dir_owned(dir.path());
  ASSERT_TRUE(listed.has_value());
  // readdir promises no order, so the entries are sorted before being checked by index: f.txt,
  // pipe, sub, sublink.
  std::sort(listed->begin(), listed->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].name, "f.txt");
  EXPECT_EQ((*listed)[0].type, EntryType::kFile);
  EXPECT_EQ((*listed)[1].type, EntryType::kOther);
  EXPECT_EQ((*listed)[2].type, EntryType::kFolder);
  EXPECT_EQ((*listed)[3].type, EntryType::kSymlink);
  // A folder that cannot be opened gives an error, which callers can tell from an empty list.
  EXPECT_FALSE(read_dir_owned(dir / "none").has_value());
}

// The refused paths cover each place an unwanted name can stand: first, middle and last. The
// control characters include both ends of the C0 range, U+0000 and U+001F, because a slip in a
// range comparison would show there first.
TEST(JoinBackupPathTest, AcceptsPlainNamesOnly) {
  EXPECT_EQ(join_backup_path("/b", "projects/a").value(), fs::path("/b/projects/a"));
  EXPECT_EQ(join_backup_path("/b", "quorlen.sqlite3").value(), fs::path("/b/quorlen.sqlite3"));
  // Printable text beyond ASCII stays a plain name (U+00A0 and U+00E9 follow the C1 range).
  EXPECT_TRUE(join_backup_path("/b", "projects/\xc2\xa0\xc3\xa9 a~").has_value());
  using namespace std::string_view_literals;
  // The sv suffix keeps the literal's full length. Built from a plain char pointer, "projects/a\0"
  // would end at the NUL and arrive as the acceptable "projects/a".
  for (std::string_view bad :
       {""sv, "/projects/a"sv, "projects\\a"sv, "./projects/a"sv, "projects/a/../b"sv, ".."sv,
        "projects//a"sv, "projects/./a"sv, "projects/a/."sv, "projects/"sv, "projects/a/"sv,
        // Control characters, C0, DEL and C1 (U+0085 as UTF-8).
        "projects/a.txt\0x"sv, "projects/a\0"sv, "projects/\x01a"sv, "projects/a\nb"sv,
        "projects/a\tb"sv, "projects/a\x1f"sv, "projects/a\x7f"sv, "projects/a\xc2\x85"sv}) {
    auto joined = join_backup_path("/b", bad);
    // Printed through PrintToString because the failing input may hold control characters or a
    // NUL.
    ASSERT_FALSE(joined.has_value()) << ::testing::PrintToString(std::string(bad));
    EXPECT_EQ(joined.error().safe_details->at("field"), "backup_path");
  }
}

TEST(ManifestTextTest, NamesTheProblemAndShowsEveryCharacter) {
  struct Case {
    // A std::string rather than a char pointer, so that the row with an embedded NUL keeps all
    // three of its bytes.
    std::string text;
    NameProblem problem;
    std::string escaped;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x07b" would be read as one escape, not as the byte 07 and then "b". The neighbour row holds
  // U+061B, U+061D, U+200D, U+202F, U+2065 and U+206A, each just outside an escaped range, to pin
  // the bounds.
  const Case cases[] = {
      {"projects/p/take 1 \xc3\xa9\xe4\xb8\xad.wav", NameProblem::kNone,
       "projects/p/take 1 \xc3\xa9\xe4\xb8\xad.wav"},
      {"projects/a\x07"
       "b.wav",
       NameProblem::kControlCharacter, "projects/a\\u0007b.wav"},
      {std::string("a\0b", 3), NameProblem::kControlCharacter, "a\\u0000b"},
      {"a\nb\x7f", NameProblem::kControlCharacter, "a\\u000ab\\u007f"},
      {"a\xc2\x85", NameProblem::kControlCharacter, "a\\u0085"},
      {"a\\b", NameProblem::kBackslash, "a\\\\b"},
      // A backslash and then a "u" is told from an escape by its doubled backslash.
      {"a\\u0007", NameProblem::kBackslash, "a\\\\u0007"},
      {"a\xff"
       "b",
       NameProblem::kNotUtf8,
       "a\\xff"
       "b"},
      // A surrogate's bytes are no strict UTF-8: each shows as a byte.
      {"a\xed\xa0\x80", NameProblem::kNotUtf8, "a\\xed\\xa0\\x80"},
      // The first problem counts.
      {"\x01\xff", NameProblem::kControlCharacter, "\\u0001\\xff"},
      // Storable, yet shown escaped: a right-to-left override and a line separator.
      {"a\xe2\x80\xae"
       "b\xe2\x80\xa8",
       NameProblem::kNone, "a\\u202eb\\u2028"},
      // The other direction controls (U+061C, U+200E, U+200F, U+202A-U+202D, U+2066-U+2069)
      // and the paragraph separator; their neighbours stay as they are.
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", NameProblem::kNone, "\\u061c\\u200e\\u200f"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", NameProblem::kNone,
       "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xe2\x80\xa9", NameProblem::kNone,
       "\\u2066\\u2067\\u2068\\u2069\\u2029"},
      {"\xd8\x9b\xd8\x9d\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", NameProblem::kNone,
       "\xd8\x9b\xd8\x9d\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(manifest_text_problem(c.text), c.problem);
    EXPECT_EQ(escaped_text(c.text), c.escaped);
  }
}

// Valid text must come back byte for byte, and a lone FF must become the three bytes EF BF BD
// without swallowing the "b" after it.
TEST(PathTextLossyTest, ReplacesInvalidBytes) {
  EXPECT_EQ(path_text_lossy("/a/\xc3\xa9"), "/a/\xc3\xa9");
  EXPECT_EQ(path_text_lossy("/a/\xff"
                            "b"),
            "/a/\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace quorlen::backup

/*
 * Checks the path, title, locale and single-integer helpers, mostly through tables of inputs with
 * the expected outcome. The path tests build real folders and links in temporary directories and
 * look at the disk as well as the answer, because a refused path must also create nothing. The
 * query test runs against a newly opened database, whose schema supplies the tables it reads.
 */
#include "infrastructure/database/validation.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace quorlen::database {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::TempDir;

// Every folder and file under root, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  // Sorted because directory iteration has no fixed order. A link to a folder is listed itself but
  // not entered.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ResolveRelativePath, PathRules) {
  struct Case {
    std::string relative;
    bool ok;
    std::vector<std::string> created;  // folders under the base afterwards
  };
  // Folders come from the components before the last: "a/b/" creates only a, and "a/./x" and
  // "a//x" do the same. A ".." is refused wherever it stands, even in "a/../x", which would end up
  // inside the base.
  const Case cases[] = {
      {"projects/p1/generated/a.wav", true, {"projects", "projects/p1", "projects/p1/generated"}},
      {"a.wav", true, {}},
      {"a/./x", true, {"a"}},
      {"a//x", true, {"a"}},
      {"a/b/", true, {"a"}},
      {"/etc/x", false, {}},
      {"../x", false, {}},
      {"a/../x", false, {}},
      {"a/..", false, {}},
      {"./x", false, {}},
      {".", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // A new directory for each case, so the folders found are those this case created.
    TempDir dir;
    const fs::path base = dir / "base";
    fs::create_directory(base);
    // The base is reached through a link: the answer uses its canonical form.
    fs::create_directory_symlink(base, dir / "via");
    auto result = resolve_relative_path(dir / "via", c.relative);
    EXPECT_EQ(tree(base), c.created);
    if (c.ok) {
      ASSERT_TRUE(result);
      // Compares the raw text, since comparing paths would treat "a//x" and "a/x" as equal and
      // miss a change to the part given by the caller.
      EXPECT_EQ(result->native(), fs::canonical(base).native() + "/" + c.relative);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), validation_error("path"));
    }
  }
}

TEST(ResolveRelativePath, RefusesPathThroughSymlinkOutOfBaseCreatingNothing) {
  TempDir dir;
  fs::create_directories(dir / "base");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "base" / "link");
  // The first path would need new folders behind the link; the second has its whole parent
  // already. Both must be refused, and the empty outside folder shows that the check comes before
  // any creation.
  for (const char* relative : {"link/new/deeper/file.wav", "link/file.wav"}) {
    SCOPED_TRACE(relative);
    auto result = resolve_relative_path(dir / "base", relative);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), validation_error("path"));
    EXPECT_TRUE(tree(dir / "outside").empty());
  }
}

TEST(ResolveRelativePath, FollowsLinksThatStayInside) {
  TempDir dir;
  fs::create_directories(dir / "base" / "real");
  fs::create_directory_symlink(dir / "base" / "real", dir / "base" / "link");
  auto result = resolve_relative_path(dir / "base", "link/new/a.wav");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, fs::canonical(dir / "base") / "link/new/a.wav");
  // The missing folder appears in the link's target, while the answer above keeps the link's name.
  EXPECT_TRUE(fs::is_directory(dir / "base" / "real" / "new"));
}

TEST(ResolveRelativePath, LeavesTheLastComponentUnresolved) {
  TempDir dir;
  fs::create_directories(dir / "base");
  // The link points outside the base, yet the path is accepted: only the parent is resolved, and
  // the answer names the link and not its target.
  fs::create_symlink("/etc/passwd", dir / "base" / "last");
  auto result = resolve_relative_path(dir / "base", "last");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, fs::canonical(dir / "base") / "last");
}

TEST(ResolveRelativePath, FilesystemFailuresCreateNothing) {
  TempDir dir;
  // Missing base.
  auto missing = resolve_relative_path(dir / "nope", "a/b.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), filesystem_error());
  EXPECT_FALSE(fs::exists(dir / "nope"));

  // A regular file where a folder is needed.
  fs::create_directories(dir / "base");
  quorlen::testing::write_text(dir / "base" / "file", "x");
  // The regular file exists and lies inside the base, so the comparison with the base passes. It
  // is the attempt to open it as a folder that fails.
  auto blocked = resolve_relative_path(dir / "base", "file/sub/a.wav");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), filesystem_error());

  // A dangling link in the way.
  fs::create_directory_symlink(dir / "gone", dir / "base" / "dangling");
  // The link is found but its target is not, so resolving stops with an error and the missing
  // target is not created.
  auto dangling = resolve_relative_path(dir / "base", "dangling/a.wav");
  ASSERT_FALSE(dangling);
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(ValidateTitle, BlankOrLongTitlesFail) {
  struct Case {
    std::string title;
    bool ok;
  };
  const std::string han = "\xe4\xb8\xad";  // one character, three bytes
  std::string han200;
  for (int i = 0; i < 200; ++i) han200 += han;
  // The limit of 200 counts characters: 200 three-byte characters are 600 bytes and pass, one more
  // fails. White space at the ends counts as well, so a blank plus 199 letters passes and a
  // further blank makes 201. A lone 0xFF byte is not valid UTF-8.
  const Case cases[] = {
      {"", false},
      {" \t\n\r\v\f", false},
      {"\xc2\xa0\xe3\x80\x80", false},  // no-break space, ideographic space
      {"My project", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {han200, true},
      {han200 + han, false},
      {" " + std::string(199, 'a'), true},
      {" " + std::string(199, 'a') + " ", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto result = validate_title(c.title);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), validation_error("title"));
    }
  }
}

TEST(ValidateLocale, AsciiTagsOnly) {
  struct Case {
    std::string tag;
    bool ok;
  };
  // Both sides of the length limit are tried, 35 and 36 bytes. The underscore form "en_US" fails
  // just like a blank or a non-ASCII letter.
  const Case cases[] = {
      {"en", true},
      {"zh-CN", true},
      {"ms-MY", true},
      {std::string(35, 'a'), true},
      {std::string(36, 'a'), false},
      {"", false},
      {"en_US", false},
      {"en US", false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto result = validate_locale(c.tag);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), validation_error("locale"));
    }
  }
}

TEST(QuerySingleI64, ReadsOneIntegerOrFails) {
  TempDir dir;
  auto db = open_database(dir / "quorlen.sqlite3");
  ASSERT_TRUE(db);
  auto guard = lock_database(*db);
  ASSERT_TRUE(guard);
  struct Case {
    const char* sql;
    std::optional<std::int64_t> value;
  };
  // MAX over an empty table is NULL, which COALESCE turns into 0. The 6 is the highest migration
  // version of a new database and must follow when a higher one is added. The remaining statements
  // give no row, a text, a fraction, a NULL and an unbound parameter.
  const Case cases[] = {
      {"SELECT COALESCE(MAX(position) + 1, 0) FROM job_queue_order", 0},
      {"SELECT COALESCE(MAX(version), 0) FROM schema_migrations", 6},
      {"SELECT 1 WHERE 0", std::nullopt},
      {"SELECT 'text'", std::nullopt},
      {"SELECT 1.5", std::nullopt},
      {"SELECT NULL", std::nullopt},
      {"SELECT ?1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stmt = (*guard)->prepare(c.sql);
    ASSERT_TRUE(stmt);
    auto value = query_single_i64(*stmt);
    if (c.value) {
      EXPECT_EQ(value, *c.value);
    } else {
      // All these failures give the same error, so a caller cannot tell a missing row from a value
      // of the wrong type.
      EXPECT_EQ(value, fail(database_error()));
    }
  }
}

}  // namespace
}  // namespace quorlen::database

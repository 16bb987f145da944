#include "infrastructure/database/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/hashing.h"
#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

// The scripts' digests are recorded in every store, so their exact bytes matter.
TEST(Migrations, ScriptsHaveTheirExactLayout) {
  struct Case {
    std::int64_t version;
    size_t bytes;
    long line_feeds;
  };
  const Case cases[] = {{1, 5645, 160}, {2, 836, 22}, {3, 1754, 41},
                        {4, 618, 13},   {5, 950, 14}, {6, 47, 1}};
  ASSERT_EQ(MIGRATIONS.size(), std::size(cases));
  for (size_t i = 0; i < MIGRATIONS.size(); ++i) {
    SCOPED_TRACE(cases[i].version);
    const std::string_view script = MIGRATIONS[i].script;
    EXPECT_EQ(MIGRATIONS[i].version, cases[i].version);
    EXPECT_EQ(script.size(), cases[i].bytes);
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), cases[i].line_feeds);
    EXPECT_EQ(script.find_first_of("\r\t"), std::string_view::npos);
    // Only version 1 ends with a further empty line.
    EXPECT_TRUE(script.ends_with(i == 0 ? ";\n\n" : ";\n"));
    EXPECT_EQ(script.ends_with("\n\n"), i == 0);
    EXPECT_EQ(sha256_hex(script), testing::kReleasedMigrationDigests[i]);
  }
}

}  // namespace
}  // namespace quorlen::database

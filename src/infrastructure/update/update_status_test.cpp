#include "infrastructure/update/update_status.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "infrastructure/update/update_config.h"

namespace quorlen::update {
namespace {

using quorlen::testing::TempDir;
using quorlen::testing::write_text;

TEST(UpdateStatusTest, DefaultStatusText) {
  EXPECT_EQ(serialize_update_status(default_update_status()),
            R"({"state":"not_checked","currentVersion":"1.0.0","latestVersion":null,)"
            R"("updateAvailable":false,"publishedAt":null,"lastCheckedAt":null,"notes":null,)"
            R"("downloadPageUrl":null,"errorCode":null})");
}

TEST(UpdateStatusTest, ReadersRefuseUnknownAndRepeatedKeys) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case statuses[] = {
      {R"({"state":"whatever","currentVersion":"1.0.0","updateAvailable":false})", true},
      {R"({"state":"error","currentVersion":"1.0.0","updateAvailable":false,"notes":null,)"
       R"("errorCode":"UPDATE_SERVICE_UNAVAILABLE"})",
       true},
      {R"({"state":"x","currentVersion":"1.0.0"})", false},  // a required key missing
      {R"({"state":"x","currentVersion":"1.0.0","updateAvailable":false,"extra":1})", false},
      {R"({"state":"x","state":"y","currentVersion":"1.0.0","updateAvailable":false})", false},
      {R"({"state":"x","currentVersion":"1.0.0","updateAvailable":false,"notes":5})", false},
      {R"(["x","1.0.0",null,false,null,null,null,null,null])", false},
      {R"({"state":"x","currentVersion":"1.0.0","updateAvailable":false} {})", false},
  };
  for (const Case& c : statuses) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_update_status(c.text).has_value(), c.reads);
  }
  const Case stored[] = {
      {R"({"serviceApiUrl":"u","status":{"state":"x","currentVersion":"1","updateAvailable":true}})",
       true},
      {R"({"serviceApiUrl":"u"})", false},
      {R"({"serviceApiUrl":"u","status":{"state":"x","currentVersion":"1","updateAvailable":true},"v":1})",
       false},
      {R"({"serviceApiUrl":"u","status":{"state":"x","currentVersion":"1","updateAvailable":true,"updateAvailable":false}})",
       false},
  };
  for (const Case& c : stored) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_stored_update_status(c.text).has_value(), c.reads);
  }
}

TEST(UpdateStatusTest, TheCacheCountsOnlyForThisEndpointAndVersion) {
  TempDir dir;
  UpdateStatus status = default_update_status();
  status.state = "up_to_date";
  status.last_checked_at = "2023-11-14T22:13:20+00:00";
  ASSERT_TRUE(store_update_status(dir.path(), update_endpoint(), status));
  EXPECT_EQ(load_update_status(dir.path(), update_endpoint()), status);
  EXPECT_EQ(load_update_status(dir.path(), "https://elsewhere.example/api/update/check").state,
            "not_checked");

  UpdateStatus other_version = status;
  other_version.current_version = "1.0.1";
  ASSERT_TRUE(store_update_status(dir.path(), update_endpoint(), other_version));
  EXPECT_EQ(load_update_status(dir.path(), update_endpoint()), default_update_status());

  write_text(dir / "cache/software-update-status.json", "{broken");
  EXPECT_EQ(load_update_status(dir.path(), update_endpoint()), default_update_status());
}

}  // namespace
}  // namespace quorlen::update

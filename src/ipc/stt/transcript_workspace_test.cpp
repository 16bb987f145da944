/*
 * Checks the workspace load and the segment pages against rows written straight into the store.
 * The main subject is the page boundary: how many segments come back, which cursor follows, and
 * whether following the cursors gives each position once. Other tests compare the JSON itself,
 * since the view depends on its keys, nulls and order. Deleted segments are part of the data
 * throughout, because these reads return them with a flag and do not hide them.
 */
#include "ipc/stt/transcript_workspace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipc/stt/testing/transcript_fixture.h"

namespace quorlen::ipc {
namespace {

// Adds bulk rows and two shortcuts to the shared transcript fixture. Sessions are not created
// here, so a test calls add_session before add_segments.
class TranscriptWorkspaceTest : public testing::TranscriptTest {
 protected:
  // n segments at positions 0..n-1, every third one deleted.
  void add_segments(const std::string& session, int n) {
    // The statements are collected and run in one exec, which spares a call for each row when a
    // test needs 502 of them.
    std::string sql;
    for (int i = 0; i < n; ++i) {
      sql +=
          "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
          "original_text, edited_text, revision, deleted_at) VALUES ('" +
          session + "-" + std::to_string(i) + "', '" + session + "', " + std::to_string(i) + ", " +
          std::to_string(i * 10) + ", " + std::to_string(i * 10 + 5) + ", 'o', 'e', 1, " +
          (i % 3 == 2 ? "9" : "NULL") + ");";
    }
    exec(sql);
  }
  // The page's answer, parsed.
  Result<nlohmann::json> page(const TranscriptPageRequest& request) {
    auto answer = list_transcript_segments(state(), request);
    if (!answer) return fail(answer.error());
    return nlohmann::json::parse(*answer);
  }
  // It returns a value, so ASSERT cannot be used; a failed load is reported and an empty workspace
  // takes its place. The message after << is evaluated only on failure, so error() is not read
  // from a good result.
  SttWorkspace workspace(const std::string& project = "p1") {
    auto loaded = load_stt_workspace(state(), ProjectSttRequest{project});
    EXPECT_TRUE(loaded.has_value()) << loaded.error().code;
    return loaded.value_or(SttWorkspace{});
  }
};

TEST_F(TranscriptWorkspaceTest, ProjectWithoutSession) {
  EXPECT_EQ(serialize_stt_workspace(workspace()),
            "{\"session\":null,\"segments\":[],\"segmentsNextAfterPosition\":null,\"notes\":\"\","
            "\"bookmarks\":[],\"recoveries\":[]}");
  // An unknown project is no error and looks just like a known one that has no session yet.
  EXPECT_EQ(serialize_stt_workspace(workspace("unknown")), serialize_stt_workspace(workspace()));
}

TEST_F(TranscriptWorkspaceTest, FirstPageHoldsAtMost250) {
  struct Case {
    int segments;
    std::size_t returned;
    std::optional<std::int64_t> next;
  };
  // 250 segments fill the page exactly and leave no cursor. With 251 the last one is held back,
  // and the cursor is 249, the position of the last segment returned.
  const Case cases[] = {{0, 0, std::nullopt}, {250, 250, std::nullopt}, {251, 250, 249}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    // The segments have to go along with their session: the third case uses the ids s1-0 to s1-249
    // of the second one again.
    exec("DELETE FROM stt_sessions");
    add_session("s1");
    add_segments("s1", c.segments);
    SttWorkspace w = workspace();
    ASSERT_TRUE(w.session.has_value());
    ASSERT_EQ(w.segments.size(), c.returned);
    EXPECT_EQ(w.segments_next_after_position, c.next);
    for (std::size_t i = 0; i < w.segments.size(); ++i) {
      EXPECT_EQ(w.segments[i].position, static_cast<std::int64_t>(i));
      EXPECT_EQ(w.segments[i].deleted, i % 3 == 2);
    }
  }
}

TEST_F(TranscriptWorkspaceTest, LatestSessionWithNotesBookmarksAndRecoveries) {
  // "lost" wins by its update time, 300, not by the order of insertion. "elsewhere" is newer still
  // at 900 but belongs to p2, so it may appear neither as the session nor among the recoveries.
  add_session("old", "completed", 100);
  add_session("lost", "recoverable", 300);
  add_session("older_lost", "recoverable", 200);
  add_project("p2");
  add_session("elsewhere", "recoverable", 900, "p2");
  add_segments("lost", 3);
  // b2 is inserted before b1 with the same creation time, so the expected order cannot come from
  // insertion or created_at.
  exec(
      "INSERT INTO stt_session_notes(session_id, notes, updated_at) VALUES ('lost', 'n', 1);"
      "INSERT INTO stt_bookmarks(id, session_id, position_ms, label, created_at) VALUES "
      "('b2', 'lost', 20, 'two', 1), ('b1', 'lost', 10, 'one', 1);");
  auto json = nlohmann::json::parse(serialize_stt_workspace(workspace()));
  EXPECT_EQ(json["session"]["id"], "lost");
  EXPECT_EQ(json["session"]["state"], "recoverable");
  EXPECT_EQ(json["segments"].size(), 3u);
  EXPECT_EQ(json["notes"], "n");
  EXPECT_EQ(json["bookmarks"], nlohmann::json::parse(
                                   R"([{"id":"b1","positionMs":10,"label":"one"},
                                       {"id":"b2","positionMs":20,"label":"two"}])"));
  // Newest first, and the session already shown as the latest is listed as well. "old" is missing
  // because it is completed.
  EXPECT_EQ(
      json["recoveries"],
      nlohmann::json::parse(
          R"([{"sessionId":"lost","projectId":"p1","locale":"en-US","segmentCount":3,"updatedAt":300},
                    {"sessionId":"older_lost","projectId":"p1","locale":"en-US","segmentCount":0,"updatedAt":200}])"));
}

// The row exists but its text is empty, which must give the same result as having no row.
TEST_F(TranscriptWorkspaceTest, EmptyNotesRowReadsAsEmptyText) {
  add_session("s1");
  exec("INSERT INTO stt_session_notes(session_id, notes, updated_at) VALUES ('s1', '', 1)");
  EXPECT_EQ(workspace().notes, "");
}

TEST_F(TranscriptWorkspaceTest, PagesJoinWithoutGapOrOverlap) {
  add_session("s1");
  add_segments("s1", 7);
  std::vector<std::int64_t> positions;
  std::optional<std::int64_t> after;
  int pages = 0;
  // Seven segments in pages of three: 0 to 2 with cursor 2, 3 to 5 with cursor 5, then 6 alone
  // with null, which ends the loop. Positions 2 and 5 are deleted and still count.
  do {
    auto got = page(TranscriptPageRequest{"s1", after, 3});
    ASSERT_TRUE(got.has_value());
    for (const auto& s : (*got)["items"]) positions.push_back(s["position"]);
    after = (*got)["nextAfterPosition"].is_null()
                ? std::nullopt
                : std::optional<std::int64_t>((*got)["nextAfterPosition"]);
    ++pages;
  } while (after);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(TranscriptWorkspaceTest, PageRequests) {
  add_session("s1");
  add_segments("s1", 502);
  struct Case {
    std::string session;
    std::optional<std::int64_t> after;
    std::uint16_t limit;
    std::optional<std::string> field;  // the refusal, if any
    std::size_t items;
    std::optional<std::int64_t> next;
  };
  // The 502 segments have positions 0 to 501. After 0, a page of 500 ends at 500 and 501 remains,
  // so there is a cursor; after 1 it ends at 501 and there is none. After 495 six are left, 496 to
  // 501. Limits of 0 and 501 lie just outside the allowed range, and an id of 65 characters is too
  // long.
  const Case cases[] = {
      {"s1", std::nullopt, 0, "transcript_page", 0, std::nullopt},
      {"s1", std::nullopt, 501, "transcript_page", 0, std::nullopt},
      {"s1", -1, 10, "transcript_page", 0, std::nullopt},
      {std::string(65, 'a'), std::nullopt, 10, "identifier", 0, std::nullopt},
      {"s 1", std::nullopt, 10, "identifier", 0, std::nullopt},
      {"s1", std::nullopt, 500, std::nullopt, 500, 499},
      {"s1", 0, 500, std::nullopt, 500, 500},
      {"s1", 1, 500, std::nullopt, 500, std::nullopt},
      {"s1", 495, 10, std::nullopt, 6, std::nullopt},
      {"unknown", std::nullopt, 10, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // -99 only marks a missing position in the trace; it is not sent in the request.
    SCOPED_TRACE(c.session + " " + std::to_string(c.after.value_or(-99)) + " " +
                 std::to_string(c.limit));
    auto got = page(TranscriptPageRequest{c.session, c.after, c.limit});
    if (c.field) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), validation_error(*c.field));
      continue;
    }
    ASSERT_TRUE(got.has_value());
    const nlohmann::json& items = (*got)["items"];
    EXPECT_EQ(items.size(), c.items);
    EXPECT_EQ((*got)["nextAfterPosition"],
              c.next ? nlohmann::json(*c.next) : nlohmann::json(nullptr));
    // Reading starts behind the given position, and the test's positions have no gaps, so the
    // first item is exactly one further.
    if (!items.empty() && c.after) {
      EXPECT_EQ(items.front()["position"], *c.after + 1);
    }
  }
}

TEST_F(TranscriptWorkspaceTest, PageJsonKeepsDeletedSegments) {
  add_session("s1");
  add_segment("s1", {.id = "a",
                     .position = 0,
                     .start_ms = 0,
                     .end_ms = 5,
                     .text = "x",
                     .label = "Ana",
                     .deleted = true,
                     .revision = 3,
                     .confidence = std::nullopt});
  // Calls the function directly and not through the page helper, because parsing would lose the
  // key order and spacing compared below. A missing confidence must be written as null, not left
  // out.
  auto page = list_transcript_segments(state(), TranscriptPageRequest{"s1", std::nullopt, 250});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page,
            "{\"items\":[{\"id\":\"a\",\"sessionId\":\"s1\",\"position\":0,\"startMs\":0,"
            "\"endMs\":5,\"originalText\":\"x\",\"editedText\":\"x\",\"confidence\":null,"
            "\"speakerLabel\":\"Ana\",\"uncertain\":false,\"revision\":3,\"deleted\":true}],"
            "\"nextAfterPosition\":null}");
}

}  // namespace
}  // namespace quorlen::ipc

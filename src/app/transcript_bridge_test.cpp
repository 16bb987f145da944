// The transcript commands through the running program's bridge, on a store
// seeded with sessions and segments.
#include <fstream>

#include "app/testing/bridge_fixture.h"
#include "platform/dialog/dialog.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorlen::testing::read_text;

// Adds to the bridge a project for transcripts, a scripted save dialog and helpers that write
// sessions and segments straight into the store. Tests seed through SQL and then act through
// commands, so the rows must satisfy the real schema.
class TranscriptBridgeTest : public testing::BridgeTest {
 protected:
  // The save dialog answers these paths in order.
  std::unique_ptr<dialog::DialogService> dialog_service() override {
    // The answers are used up one per dialog, so their order is tied to the export test: five
    // formats, then two more srt exports that meet the existing file, then a cancel. An export
    // added in between shifts all later answers.
    std::ofstream script(scratch_ / "dialogs");
    for (const char* name : {"t.txt", "t.md", "t.json", "t.srt", "t.vtt", "t.srt", "t.srt"}) {
      script << "save " << (out() / name).string() << "\n";
    }
    script << "save cancel\n";
    return dialog::make_scripted_dialog_service(scratch_ / "dialogs");
  }

  // The output folder is made first because the scripted answers point into it; the project comes
  // last because creating it needs the running bridge.
  void SetUp() override {
    fs::create_directories(out());
    BridgeTest::SetUp();
    project_ = ok("create_project", request({{"projectType", "stt_import"},
                                             {"title", "Interview"},
                                             {"locale", "en-US"}}))["id"];
  }

  fs::path out() const { return scratch_.path() / "out"; }

  void exec(const std::string& sql) {
    // The guard ends with this helper, so the store is unlocked again before the test posts its
    // next command.
    auto guard = database::lock_database(state()->database_handle);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->execute_batch(sql).has_value()) << sql;
  }
  void add_session(const std::string& id, const std::string& state, int updated_at) {
    // Values are joined into the SQL unescaped, so ids and states must not contain a single quote.
    exec(
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
        "raw_recording_enabled, created_at, updated_at) VALUES ('" +
        id + "', '" + project_ + "', 'import', 'en-US', '" + state + "', 0, 1, " +
        std::to_string(updated_at) + ")");
  }
  // Segments 0..n-1 of one second each, texts "w<i> x<i>".
  void add_segments(const std::string& session, int n) {
    // The inserts are gathered into one batch, so even 252 segments take the lock once. For i = 2
    // the row is "s1-2" at position 2, from 2000 to 3000 ms, with "w2 x2" as both original and
    // edited text.
    std::string sql;
    for (int i = 0; i < n; ++i) {
      const std::string t = "'w" + std::to_string(i) + " x" + std::to_string(i) + "'";
      sql +=
          "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
          "original_text, edited_text) VALUES ('" +
          session + "-" + std::to_string(i) + "', '" + session + "', " + std::to_string(i) + ", " +
          std::to_string(i * 1000) + ", " + std::to_string(i * 1000 + 1000) + ", " + t + ", " + t +
          ");";
    }
    exec(sql);
  }
  // The folder is a compile-time definition, so the build has to supply QUORLEN_TRANSCRIPT_GOLDEN.
  static std::string golden(const std::string& name) {
    return read_text(fs::path(QUORLEN_TRANSCRIPT_GOLDEN) / name);
  }

  // Built before SetUp runs, as both the dialog script and the output folder live in it.
  quorlen::testing::TempDir scratch_;
  std::string project_;
};

// One long scenario in which each step relies on the revisions and positions left by the one
// before; moving a step changes the numbers expected later.
TEST_F(TranscriptBridgeTest, WorkspacePagesEditsNotesAndBookmarks) {
  add_session("older", "recoverable", 100);
  add_segments("older", 2);
  add_session("s1", "completed", 200);
  // 252 segments take positions 0 to 251, two more than the 250 the workspace loads at once, so a
  // second page is needed.
  add_segments("s1", 252);

  json workspace = ok("load_stt_workspace", request({{"projectId", project_}}));
  // The later, completed session is the one opened; the older, recoverable one appears only among
  // the recoveries, with its count of 2 segments.
  EXPECT_EQ(workspace["session"]["id"], "s1");
  EXPECT_EQ(workspace["session"].size(), 16u);
  EXPECT_EQ(workspace["segments"].size(), 250u);
  EXPECT_EQ(workspace["segmentsNextAfterPosition"], 249);
  EXPECT_EQ(workspace["notes"], "");
  EXPECT_EQ(workspace["recoveries"],
            json::parse(R"([{"sessionId":"older","projectId":")" + project_ +
                        R"(","locale":"en-US","segmentCount":2,"updatedAt":100}])"));

  // The cursor is exclusive: after position 249 come 250 and 251, and the null cursor marks the
  // last page.
  json page = ok("list_transcript_segments",
                 request({{"sessionId", "s1"}, {"afterPosition", 249}, {"limit", 250}}));
  EXPECT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["position"], 250);
  EXPECT_TRUE(page["nextAfterPosition"].is_null());
  // 501 still decodes as a number and is refused by the page check, with a field in the error.
  EXPECT_EQ(refused("list_transcript_segments",
                    request({{"sessionId", "s1"}, {"limit", 501}}))["safeDetails"]["field"],
            "transcript_page");
  // 70000 does not fit in 16 bits (at most 65535), so decoding the arguments fails earlier. The
  // answer is then a bare JSON string and not an error object, which is why this call compares the
  // raw body.
  auto [status, body] =
      post("list_transcript_segments", request({{"sessionId", "s1"}, {"limit", 70000}}).dump());
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body,
            "\"invalid args `request` for command `list_transcript_segments`: invalid value: "
            "integer `70000`, expected u16\"");

  // The edit is trimmed before it is stored, and success raises the revision from 1 to 2.
  json updated = ok("update_transcript_segment", request({{"id", "s1-0"},
                                                          {"editedText", " Hello world "},
                                                          {"uncertain", true},
                                                          {"expectedRevision", 1},
                                                          {"speakerLabel", "Ana"}}));
  EXPECT_EQ(updated["editedText"], "Hello world");
  EXPECT_EQ(updated["revision"], 2);
  // Revision 1 is now stale. The refusal must leave the segment at 2, which the split below relies
  // on.
  EXPECT_EQ(refused("update_transcript_segment",
                    request({{"id", "s1-0"},
                             {"editedText", "x"},
                             {"uncertain", false},
                             {"expectedRevision", 1}}))["safeDetails"]["field"],
            "transcript_revision");

  // Index 5 cuts "Hello world" after "Hello", and the second half loses its leading space. The
  // first half keeps the id and goes to revision 3.
  json split =
      ok("split_transcript_segment",
         request({{"id", "s1-0"}, {"splitMs", 500}, {"splitIndex", 5}, {"expectedRevision", 2}}));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0]["editedText"], "Hello");
  EXPECT_EQ(split[0]["revision"], 3);
  EXPECT_EQ(split[1]["editedText"], "world");
  EXPECT_EQ(split[1]["position"], 1);
  // The new half took position 1 and pushed the later segments up by one, so "s1-251" is now at
  // 252, the first after 251.
  EXPECT_EQ(
      ok("list_transcript_segments",
         request({{"sessionId", "s1"}, {"afterPosition", 251}, {"limit", 5}}))["items"][0]["id"],
      "s1-251");

  // Here expectedRevision stands beside the request object, not inside it. The merge undoes the
  // split: the text is joined with a space, the end returns to 1000 ms and the revision rises to
  // 4.
  json merged =
      ok("merge_transcript_segment", {{"request", {{"id", "s1-0"}}}, {"expectedRevision", 3}});
  EXPECT_EQ(merged["editedText"], "Hello world");
  EXPECT_EQ(merged["endMs"], 1000);
  EXPECT_EQ(merged["revision"], 4);

  json deleted = ok("delete_transcript_segment", request({{"id", "s1-1"}}));
  EXPECT_TRUE(deleted["deleted"]);
  json restored = ok("restore_transcript_segment", request({{"id", "s1-1"}}));
  EXPECT_FALSE(restored["deleted"]);
  // Restoring does not raise the revision above the one the deletion answered.
  EXPECT_EQ(restored["revision"], deleted["revision"]);

  EXPECT_TRUE(ok("save_stt_notes", request({{"sessionId", "s1"}, {"notes", "n1"}})).is_null());
  json bookmark = ok("add_stt_bookmark",
                     request({{"sessionId", "s1"}, {"positionMs", 0}, {"label", "  intro "}}));
  EXPECT_EQ(bookmark["label"], "intro");
  // An unknown session is reported here through the general database code, so the test reads the
  // code and not a field.
  EXPECT_EQ(refused("add_stt_bookmark",
                    request({{"sessionId", "nobody"}, {"positionMs", 0}, {"label", "x"}}))["code"],
            "database_operation_failed");

  workspace = ok("load_stt_workspace", request({{"projectId", project_}}));
  EXPECT_EQ(workspace["notes"], "n1");
  EXPECT_EQ(workspace["bookmarks"], json::array({bookmark}));
  EXPECT_EQ(workspace["segments"][0]["editedText"], "Hello world");
  // Deleted segments stay in the list with their flag set, so position 1 is still occupied.
  EXPECT_TRUE(workspace["segments"][1]["deleted"]);  // the merged-away second part
}

TEST_F(TranscriptBridgeTest, ExportsMatchGoldenTextsAndResolveConflicts) {
  add_session("s1", "completed", 200);
  // The rows cover the hard cases: g0 has padded text, g1 is deleted, and g2 holds blank lines and
  // an arrow like that of subtitle timings. g2 starts at 3723004 ms, which is 01:02:03.004, and g3
  // at 360000000 ms, exactly 100 hours, so the hours need three digits.
  exec(R"sql(
    INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text,
      edited_text, confidence, speaker_label, revision, deleted_at) VALUES
    ('g0', 's1', 0, 0, 1500, 'hello there', '  Hello there  ', 0.5, 'Ana', 1, NULL),
    ('g1', 's1', 1, 5000000, 5000001, '  ', '  ', 0.5, NULL, 1, 7),
    ('g2', 's1', 2, 3723004, 3724000, 'Line one' || char(13, 10, 10, 32, 9, 10) ||
      'line two --> next', 'Line one' || char(13, 10, 10, 32, 9, 10) || 'line two --> next',
      NULL, NULL, 4, NULL),
    ('g3', 's1', 3, 360000000, 360001000, 'Last', 'Last', 1.0, '', 1, NULL);
  )sql");
  for (const char* format : {"txt", "md", "json", "srt", "vtt"}) {
    SCOPED_TRACE(format);
    const std::string name = std::string("t.") + format;
    json status = ok("begin_transcript_export",
                     request({{"sessionId", "s1"}, {"format", format}, {"suggestedName", "x"}}));
    // The file name comes from the path the dialog answered, not from the suggested name "x".
    EXPECT_EQ(status, json::parse(R"({"status":"completed","conflictToken":null,"fileName":")" +
                                  name + "\"}"));
    EXPECT_EQ(read_text(out() / name), golden(std::string("transcript.") + format));
  }

  // t.srt exists since the loop, so the export stops with a token and names no file until a choice
  // is made.
  json conflict = ok("begin_transcript_export",
                     request({{"sessionId", "s1"}, {"format", "srt"}, {"suggestedName", "x"}}));
  EXPECT_EQ(conflict["status"], "conflict");
  EXPECT_TRUE(conflict["fileName"].is_null());
  json kept = ok("resolve_transcript_export",
                 request({{"conflictToken", conflict["conflictToken"]}, {"choice", "keep_both"}}));
  EXPECT_EQ(kept["fileName"], "t (2).srt");
  EXPECT_EQ(read_text(out() / "t (2).srt"), golden("transcript.srt"));
  // A token works once: the same choice with the same token is refused.
  EXPECT_EQ(refused("resolve_transcript_export",
                    request({{"conflictToken", conflict["conflictToken"]},
                             {"choice", "keep_both"}}))["safeDetails"]["field"],
            "export_conflict");

  conflict = ok("begin_transcript_export",
                request({{"sessionId", "s1"}, {"format", "srt"}, {"suggestedName", "x"}}));
  EXPECT_EQ(ok("resolve_transcript_export",
               request({{"conflictToken", conflict["conflictToken"]}, {"choice", "cancel"}})),
            json::parse(R"({"status":"cancelled","conflictToken":null,"fileName":null})"));
  // The script has reached its "save cancel" line, which ends the export as a normal answer and
  // not as an error.
  EXPECT_EQ(ok("begin_transcript_export",
               request({{"sessionId", "s1"}, {"format", "txt"}, {"suggestedName", "x"}}))["status"],
            "cancelled");
  EXPECT_EQ(
      refused("begin_transcript_export", request({{"sessionId", "nope"},
                                                  {"format", "txt"},
                                                  {"suggestedName", "x"}}))["safeDetails"]["field"],
      "stt_session");

  // The guard is held to the end of the test, so this check comes after the last command.
  auto guard = database::lock_database(state()->database_handle);
  ASSERT_TRUE(guard.has_value());
  auto rows = (*guard)->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM exports WHERE job_id IS NULL AND settings_json = '{}'");
  ASSERT_TRUE(rows.has_value());
  // Five formats and the kept second copy make 6; the cancelled and refused exports leave no row.
  EXPECT_EQ(*rows, 6);
}

}  // namespace
}  // namespace quorlen::app

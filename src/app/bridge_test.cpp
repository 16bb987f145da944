// The project, settings and document commands through the running program's
// bridge: the real shell, the real invoke handler and dispatcher.
#include "app/testing/bridge_fixture.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BridgeTest;

// Takes one project through create, rename, duplicate, status changes and permanent delete, then
// looks at the copy again. The title is sent with a space on either side and must come back as
// `Interview`.
TEST_F(BridgeTest, ProjectLifeCycle) {
  json created =
      ok("create_project",
         request({{"projectType", "stt_import"}, {"title", " Interview "}, {"locale", "ms-MY"}}));
  const std::string id = created["id"];
  EXPECT_EQ(created["title"], "Interview");
  EXPECT_EQ(created["status"], "active");
  EXPECT_TRUE(fs::is_directory(data_root() / "projects" / id / "recovery"));

  // Renaming comes before duplicating, so the copy's title `Panel` shows that the duplicate is
  // made from the stored title and not from the one given at creation.
  EXPECT_TRUE(ok("rename_project", request({{"id", id}, {"title", "Panel"}})).is_null());
  json copy = ok("duplicate_project", request({{"id", id}}));
  EXPECT_EQ(copy["title"], "Panel");
  EXPECT_EQ(copy["projectType"], "stt_import");

  // The sequence restores the project from trashed to active once, and ends on trashed, so the
  // delete below starts from a trashed project.
  for (const char* status : {"archived", "trashed", "active", "trashed"}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(ok("update_project_status", request({{"id", id}, {"status", status}})).is_null());
    EXPECT_EQ(ok("load_project", request({{"id", id}}))["project"]["status"], status);
  }
  EXPECT_TRUE(ok("permanently_delete_project", request({{"id", id}})).is_null());
  EXPECT_EQ(refused("load_project", request({{"id", id}}))["safeDetails"]["field"], "project");
  EXPECT_FALSE(fs::exists(data_root() / "projects" / id));
  // The copy was made before the status changes, so active here proves that neither they nor the
  // delete of the original reached it.
  EXPECT_EQ(ok("load_project", request({{"id", copy["id"]}}))["project"]["status"], "active");
}

TEST_F(BridgeTest, SettingsAndDocuments) {
  EXPECT_TRUE(ok("save_settings", request({{"theme", "dark"}})).is_null());
  // The whole error object is compared, so an added or missing member fails the test as well as a
  // wrong code.
  EXPECT_EQ(
      refused("save_settings", request({{"recoveryRetentionDays", 366}})),
      json::parse(R"({"code":"validation_failed","messageKey":"error.validation",)"
                  R"("remediation":null,"retryable":false,"safeDetails":{"field":"settings"}})"));

  const std::string id =
      ok("create_project",
         request({{"projectType", "tts_document"}, {"title", "Doc"}, {"locale", "en"}}))["id"];
  EXPECT_TRUE(ok("save_document",
                 request({{"projectId", id}, {"originalText", "one"}, {"normalizedText", "one"}}))
                  .is_null());
  EXPECT_TRUE(ok("save_document",
                 request({{"projectId", id}, {"originalText", "two"}, {"normalizedText", "two"}}))
                  .is_null());
  json document = ok("load_project", request({{"id", id}}))["document"];
  // Neither save named a revision, so both were accepted: the first stored 1, the second 2.
  EXPECT_EQ(document["revision"], 2);
  EXPECT_EQ(document["normalizedText"], "two");
  // A save that names the revision it read answers the one it stored; a stale one is refused.
  EXPECT_EQ(ok("save_document", request({{"projectId", id},
                                         {"originalText", "one"},
                                         {"normalizedText", "three"},
                                         {"expectedRevision", 2}})),
            json::parse(R"({"revision":3})"));
  // Revision 2 was current until the previous save stored 3, so naming it again must be refused.
  EXPECT_EQ(refused("save_document", request({{"projectId", id},
                                              {"originalText", "one"},
                                              {"normalizedText", "lost"},
                                              {"expectedRevision", 2}}))["code"],
            "document_changed");
  // Loading again shows that the refused text `lost` was not stored and that both texts come from
  // the third save.
  document = ok("load_project", request({{"id", id}}))["document"];
  EXPECT_EQ(document["normalizedText"], "three");
  EXPECT_EQ(document["originalText"], "one");
}

TEST_F(BridgeTest, ShellTexts) {
  // The name carries a trailing space. Lookup compares names exactly, so the command is unknown,
  // and the space reappears in the answer, which is why the text has two in a row.
  auto [status, body] = post("bootstrap_app ", "{}");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, "\"Command bootstrap_app  not found\"");
  // An empty body is answered as arguments that lack the key, not as a JSON syntax error.
  std::tie(status, body) = post("load_project", "");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body,
            "\"invalid args `request` for command `load_project`: command load_project missing "
            "required key request\"");
  // An unknown job is not a failure for this command: it succeeds with null.
  EXPECT_TRUE(ok("get_job_audio", request({{"id", "no-such-job"}})).is_null());
}

}  // namespace
}  // namespace quorlen::app

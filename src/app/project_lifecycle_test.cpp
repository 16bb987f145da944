/*
 * Drives the project, settings and job audio commands by name with JSON arguments and checks both
 * the answers and what they leave in the store and on disk. The fixture wraps arguments in a
 * request object, dispatches them on a handle built over the test's shared state, runs the queued
 * work by hand and parses the single answer. Tests then query the store with SQL or inspect the
 * data folder, so a command that answers well but stores the wrong thing still fails. Steps within
 * a test build on each other, because each status change decides which later commands are
 * accepted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/testing/manual_app_handle.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using testing::invoke;
using testing::ManualAppHandle;

class ProjectLifecycleTest : public ipc::testing::StateTest {
 protected:
  ProjectLifecycleTest() : app_(std::make_shared<ManualAppHandle>(shared_state())) {}

  // Calls a command that must succeed (running its task, if any) and answers its parsed result.
  nlohmann::json ok(const std::string& name, const nlohmann::json& args) {
    auto invocation = invoke(app_, name, args.dump());
    // Some commands answer only from a queued task, so the queue has to run before the answers are
    // counted.
    app_->run_queued();
    EXPECT_TRUE(invocation.known);
    EXPECT_EQ(invocation.log->size(), 1u) << name;
    // EXPECT macros do not stop the function, so this return keeps answers[0] from being read when
    // there is none. The null it gives would satisfy an is_null() check, but the failed size
    // expectation above has already marked the test as failed.
    if (invocation.log->size() != 1) return nullptr;
    auto [resolved, json] = invocation.log->answers[0];
    EXPECT_TRUE(resolved) << name << ": " << json;
    last_raw_ = json;
    return nlohmann::json::parse(json);
  }
  // Counterpart of ok() for a call that must be refused: it dispatches and drains the queue the
  // same way but expects an unresolved answer. It leaves last_raw_ alone, so that still holds the
  // latest success.
  nlohmann::json error(const std::string& name, const nlohmann::json& args) {
    auto invocation = invoke(app_, name, args.dump());
    app_->run_queued();
    EXPECT_EQ(invocation.log->size(), 1u) << name;
    if (invocation.log->size() != 1) return nullptr;
    auto [resolved, json] = invocation.log->answers[0];
    EXPECT_FALSE(resolved) << name << ": " << json;
    return nlohmann::json::parse(json);
  }
  // Commands take their input under one "request" key: {{"id", "p"}, {"title", "T"}} becomes
  // {"request":{"id":"p","title":"T"}}.
  static nlohmann::json request(nlohmann::json r) { return {{"request", std::move(r)}}; }
  std::string status_of(const std::string& id) {
    return text("SELECT status FROM projects WHERE id = '" + id + "'").value_or("<none>");
  }

  std::shared_ptr<ManualAppHandle> app_;
  std::string last_raw_;  // the text of the last successful answer
};

TEST_F(ProjectLifecycleTest, CreateEditCopyArchiveTrashRestoreDelete) {
  auto created =
      ok("create_project",
         request({{"projectType", "tts_document"}, {"title", "  Story  "}, {"locale", "en-GB"}}));
  const std::string id = created["id"];
  // Compares the raw text because parsing would lose the key order. updatedAt varies between runs,
  // so its value is taken from the answer itself. The spaces around the title are gone.
  EXPECT_EQ(last_raw_, "{\"id\":\"" + id +
                           "\",\"title\":\"Story\",\"projectType\":\"tts_document\","
                           "\"status\":\"active\",\"locale\":\"en-GB\",\"updatedAt\":" +
                           created["updatedAt"].dump() + "}");

  EXPECT_TRUE(ok("rename_project", request({{"id", id}, {"title", " Saga "}})).is_null());
  EXPECT_TRUE(ok("save_document",
                 request({{"projectId", id}, {"originalText", "a"}, {"normalizedText", "b"}}))
                  .is_null());
  // The second save sends a different original text, yet the load below still finds "a" from the
  // first one. Only the normalized text moves on to "c", and the revision reaches 2.
  EXPECT_TRUE(ok("save_document",
                 request({{"projectId", id}, {"originalText", "x"}, {"normalizedText", "c"}}))
                  .is_null());

  auto loaded = ok("load_project", request({{"id", id}}));
  EXPECT_EQ(loaded["project"]["title"], "Saga");
  EXPECT_EQ(loaded["document"]["originalText"], "a");
  EXPECT_EQ(loaded["document"]["normalizedText"], "c");
  EXPECT_EQ(loaded["document"]["revision"], 2);
  EXPECT_TRUE(loaded["ttsSettings"].is_null());

  auto copy = ok("duplicate_project", request({{"id", id}}));
  const std::string copy_id = copy["id"];
  EXPECT_NE(copy_id, id);
  EXPECT_EQ(copy["title"], "Saga");
  // A copy counts its own revisions: it starts at 1 although its source is at 2.
  EXPECT_EQ(ok("load_project", request({{"id", copy_id}}))["document"]["revision"], 1);

  EXPECT_TRUE(ok("update_project_status", request({{"id", id}, {"status", "archived"}})).is_null());
  EXPECT_EQ(status_of(id), "archived");
  // Moving to the status a project already has is refused as a transition, not accepted as a
  // no-op.
  auto refused = error("update_project_status", request({{"id", id}, {"status", "archived"}}));
  EXPECT_EQ(refused["code"], "invalid_project_transition");
  EXPECT_EQ(refused["messageKey"], "error.validation");

  EXPECT_TRUE(ok("update_project_status", request({{"id", id}, {"status", "trashed"}})).is_null());
  // A trashed project takes no document changes, and the error names the project, not the text.
  EXPECT_EQ(error("save_document", request({{"projectId", id},
                                            {"originalText", "a"},
                                            {"normalizedText", "z"}}))["safeDetails"]["field"],
            "project");
  EXPECT_TRUE(ok("update_project_status", request({{"id", id}, {"status", "active"}})).is_null());
  // Restored to active, the project cannot be deleted for good; it has to go back to the trash
  // first, as the next step does.
  EXPECT_EQ(error("permanently_delete_project", request({{"id", id}}))["safeDetails"]["field"],
            "project");
  EXPECT_TRUE(ok("update_project_status", request({{"id", id}, {"status", "trashed"}})).is_null());
  EXPECT_TRUE(ok("permanently_delete_project", request({{"id", id}})).is_null());

  EXPECT_EQ(status_of(id), "<none>");
  EXPECT_FALSE(fs::exists(data_root() / "projects" / id));
  EXPECT_EQ(status_of(copy_id), "active");
  EXPECT_TRUE(fs::is_directory(data_root() / "projects" / copy_id / "source"));
  // Counted after the delete, so the history must outlive the project's row. Seven matches the
  // create, the rename, four accepted status changes and the delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE entity_id = '" + id + "'"), 7);
}

TEST_F(ProjectLifecycleTest, PermanentDeleteFollowsNoLink) {
  const fs::path projects = data_root() / "projects";
  const fs::path active = projects / "active-one";
  // A sibling of the data folder, so a delete that followed a link there would leave the data
  // root.
  const fs::path outside = data_root().parent_path() / "outside";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and receive each path as an
    // argument.
    void (*arrange)(const fs::path& trashed, const fs::path& active, const fs::path& outside);
  };
  const Case cases[] = {
      {"the folder is a link to an active project's folder",
       [](const fs::path& trashed, const fs::path& active, const fs::path&) {
         fs::create_directory_symlink(active, trashed);
       }},
      {"the folder is a link to a folder outside the data folder",
       [](const fs::path& trashed, const fs::path&, const fs::path& outside) {
         fs::create_directory_symlink(outside, trashed);
       }},
      {"the folder holds links to both",
       [](const fs::path& trashed, const fs::path& active, const fs::path& outside) {
         ::quorlen::testing::write_text(trashed / "source/own.txt", "own");
         fs::create_directory_symlink(active, trashed / "source/active");
         fs::create_directory_symlink(outside / "kept", trashed / "kept");
         fs::create_symlink(active / "source/take.txt", trashed / "take.txt");
       }},
  };
  add_project("active-one", "active");
  ::quorlen::testing::write_text(active / "source/take.txt", "active take");
  ::quorlen::testing::write_text(outside / "kept/file.txt", "outside");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset of c in the array gives trashed-0, trashed-1 and trashed-2. The loop must bind by
    // reference, since a copy's address would not lie in the array.
    const std::string id = std::string("trashed-") + std::to_string(&c - cases);
    add_project(id, "trashed");
    // Creating a link needs an existing parent folder, and the first two cases put the link
    // directly under projects.
    fs::create_directories(projects);
    c.arrange(projects / id, active, outside);

    EXPECT_TRUE(ok("permanently_delete_project", request({{"id", id}})).is_null());
    EXPECT_EQ(status_of(id), "<none>");
    std::error_code ec;
    // symlink_status looks at the entry itself; fs::exists would follow a link and report a
    // dangling one as gone.
    EXPECT_EQ(fs::symlink_status(projects / id, ec).type(), fs::file_type::not_found);
    // The active project and the outside folder are shared by all cases, so they are checked after
    // every delete.
    EXPECT_EQ(status_of("active-one"), "active");
    EXPECT_EQ(::quorlen::testing::read_text(active / "source/take.txt"), "active take");
    EXPECT_EQ(::quorlen::testing::read_text(outside / "kept/file.txt"), "outside");
  }
}

TEST_F(ProjectLifecycleTest, SaveSettingsFillsDefaults) {
  EXPECT_TRUE(ok("save_settings", request(nlohmann::json::object())).is_null());
  EXPECT_EQ(text("SELECT value_json FROM app_settings WHERE key = 'main'"),
            "{\"locale\":\"en\",\"theme\":\"system\",\"rawRecordingEnabled\":false,"
            "\"historyRetentionDays\":90,\"logsRetentionDays\":30,"
            "\"rawRecordingsRetentionDays\":90,\"recoveryRetentionDays\":14,"
            "\"generatedAudioRetentionDays\":90,\"cacheRetentionDays\":30}");
  // Theme names are case-sensitive, and the error names the settings as a whole. dump() sorts the
  // keys, so this comparison fixes the fields and values but not their order in the answer.
  auto refused = error("save_settings", request({{"theme", "Dark"}}));
  EXPECT_EQ(refused.dump(),
            "{\"code\":\"validation_failed\",\"messageKey\":\"error.validation\",\"remediation\":"
            "null,\"retryable\":false,\"safeDetails\":{\"field\":\"settings\"}}");
  EXPECT_TRUE(ok("save_settings", request({{"theme", "dark"}})).is_null());
  EXPECT_NE(text("SELECT value_json FROM app_settings")->find("\"theme\":\"dark\""),
            std::string::npos);
}

TEST_F(ProjectLifecycleTest, GetJobAudioAnswersNullWithoutFinishedAudio) {
  // No job was added, and an unknown id is answered with null, not an error. An id of 65
  // characters is refused before that, even though each character is plain.
  EXPECT_TRUE(ok("get_job_audio", request({{"id", "job-1"}})).is_null());
  EXPECT_EQ(error("get_job_audio", request({{"id", std::string(65, 'a')}}))["safeDetails"]["field"],
            "identifier");
}

}  // namespace
}  // namespace quorlen::app

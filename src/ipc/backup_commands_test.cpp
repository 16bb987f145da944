/*
 * Runs the backup, restore, retention and diagnostics commands by name through a manual app handle
 * and checks both the JSON answers and what is left on disk, in the database and in the vault.
 * Each call queues its work, runs it at once and reads the single answer it logged. A restore
 * takes two calls in order: an inspection, fed by a scripted folder dialog, answers a token, and
 * staging then spends that token. The clock, the in-memory vault and the data folder are shared
 * with the commands, so a test changes the outcome by altering them between calls.
 */
#include "ipc/backup_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/testing/manual_app_handle.h"
#include "common/error_object.h"
#include "infrastructure/backup/testing/backup_fixture.h"
#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/provider/credentials.h"
#include "ipc/testing/state_fixture.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using app::testing::invoke;
using app::testing::ManualAppHandle;
using quorlen::testing::read_text;
using quorlen::testing::write_text;

// Milliseconds since the Unix epoch: 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC, which is
// where the 20231114-221320 in the expected file names comes from.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Stored in the engine profile and used as the name of the vault entry, so both sides must keep
// this same text to refer to one secret.
constexpr const char* kReference = "provider:azure:7d444840-9dc0-11d1-b245-5ffdce74fad2";

// One command's outcome: json holds the result when ok is true and the serialized error when it is
// false. The text is kept as it was written because some tests compare it exactly; value() parses
// it afresh on each call.
struct Answer {
  bool ok = false;
  std::string json;
  nlohmann::json value() const { return nlohmann::json::parse(json); }
  // The error object's field, or its code when it has none.
  std::string failure() const {
    // An error with "safeDetails":{"field":"backup_path"} gives "backup_path"; one with null
    // safeDetails gives its code, such as "dialog_unavailable". The copy is not const, so looking
    // up an absent key yields null instead of being undefined.
    auto v = value();
    if (v.is_string()) return v.get<std::string>();
    if (v["safeDetails"].is_object() && v["safeDetails"].contains("field")) {
      return v["safeDetails"]["field"].get<std::string>();
    }
    return v["code"].get<std::string>();
  }
};

// Sets up a data folder with its usual children and a handle whose commands see the test's own
// vault and clock.
class BackupCommandsTest : public testing::StateTest {
 protected:
  BackupCommandsTest() {
    for (const char* child : {"projects", "recovery", "backups", "temp", "logs", "cache"}) {
      fs::create_directories(data_root() / child);
    }
    state().vault = vault_;
    // Reads now_ at each call rather than copying it, so a test moves time simply by assigning
    // now_.
    state().clock = [this] { return now_; };
    app_ = std::make_shared<ManualAppHandle>(shared_state());
  }

  // Runs a command to its end and takes its one answer. When the count of answers is not one, the
  // default Answer comes back with empty json, and value() on that throws, so check ok first.
  Answer call(const std::string& name, const std::string& args = "{}") {
    auto invocation = invoke(app_, name, args);
    EXPECT_TRUE(invocation.known);
    app_->run_queued();
    EXPECT_EQ(invocation.log->size(), 1u) << name;
    if (invocation.log->size() != 1) return {};
    return {invocation.log->answers[0].first, invocation.log->answers[0].second};
  }

  // Scripts the folder dialog's next answers ("folder PATH", "folder cancel").
  void script_dialog(const std::vector<std::string>& lines) {
    // The script lies beside the data folder, not in it, so it cannot show up among the files a
    // command handles. Each use overwrites it and installs a new dialog service; an empty list
    // leaves an empty script.
    const fs::path script = data_root().parent_path() / "dialog-script";
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    write_text(script, text);
    app_->set_dialog(dialog::make_scripted_dialog_service(script));
  }

  // A backup folder outside the data folder and a token for it.
  std::string inspect_backup() {
    backup::testing::make_backup(backup_folder(), {{"projects/p1/a.txt", "alpha"}});
    script_dialog({"folder " + backup_folder().string()});
    Answer inspected = call("inspect_restore_backup");
    EXPECT_TRUE(inspected.ok) << inspected.json;
    // A failed inspection is recorded by the expectation above and gives an empty token, so the
    // test goes on and fails at its own next check.
    return inspected.ok ? inspected.value()["token"].get<std::string>() : "";
  }
  Answer stage(const std::string& token) {
    // The token is pasted into the JSON unescaped, so it must hold no quote or backslash.
    return call("stage_restore_backup", R"({"request":{"token":")" + token + R"("}})");
  }

  void connect_azure() {
    database::ProviderConnection connection;
    connection.credential_reference = kReference;
    // A fatal assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(database::upsert_engine_profile(state().database_handle, "azure", connection));
    vault_->put(std::string(provider::kKeychainService), kReference, R"({"credential":"k"})");
  }

  // Names in temp that a staging leaves.
  std::vector<std::string> staged_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_root() / "temp")) {
      names.push_back(e.path().filename());
    }
    // Directory iteration has no set order. Sorting puts "pending-restore.json" before
    // "restore-stage-...", which lets tests address the two by index.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path backup_folder() const { return data_root().parent_path() / "chosen backup"; }

  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<ManualAppHandle> app_;
  // Milliseconds, like kNow.
  std::int64_t now_ = kNow;
};

TEST_F(BackupCommandsTest, CreatesABackupFolderAndAnswersItsPath) {
  write_text(data_root() / "projects/p1/a.txt", "alpha");
  Answer created = call("create_backup");
  ASSERT_TRUE(created.ok) << created.json;
  const fs::path folder = created.value().get<std::string>();
  EXPECT_EQ(folder.parent_path(), data_root() / "backups");
  // The time part follows from the fixed clock, while the eight hex digits vary, so the name is
  // matched by pattern.
  EXPECT_TRUE(std::regex_match(folder.filename().string(),
                               std::regex("quorlen-backup-20231114-221320-[0-9a-f]{8}")));
  EXPECT_EQ(read_text(folder / "projects/p1/a.txt"), "alpha");

  // The row alone makes the store look busy; no job really runs.
  exec(
      "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, "
      "created_at, updated_at) VALUES ('j1', 'x', 'backup', 'running', 'local', '{}', 1, 1)");
  EXPECT_EQ(call("create_backup").failure(), "backup_active_work");
}

TEST_F(BackupCommandsTest, AFileWhoseNameCannotBeStoredReachesThePageNamedInPrintableText) {
  write_text(data_root() / "projects/p1/a.txt", "alpha");
  // The hex escape stops at the dot, as a dot is no hex digit, so the name holds the single
  // control byte 0x07.
  write_text(data_root() / "projects/p1/source/take\x07.wav", "x");
  Answer created = call("create_backup");
  ASSERT_FALSE(created.ok);
  EXPECT_EQ(created.json,
            R"({"code":"validation_failed","messageKey":"error.validation","remediation":null,)"
            R"("retryable":false,"safeDetails":{"field":"backup_path",)"
            R"("path":"projects/p1/source/take\\u0007.wav","reason":"control_character"}})");
}

TEST_F(BackupCommandsTest, InspectionAnswersTheFactsAndStagingDeletesSecrets) {
  connect_azure();
  const std::string token = inspect_backup();
  ASSERT_FALSE(token.empty());

  // A second inspection must leave the first token usable, since it is the first one that is
  // staged below.
  script_dialog({"folder " + backup_folder().string()});
  Answer inspected = call("inspect_restore_backup");
  ASSERT_TRUE(inspected.ok);
  auto facts = inspected.value();
  std::vector<std::string> keys;
  for (auto it = facts.begin(); it != facts.end(); ++it) keys.push_back(it.key());
  // The ten characters are {"token":" and show that the token is written first; the parsed object
  // could not show this because it sorts its keys.
  EXPECT_EQ(inspected.json.substr(0, 10), R"({"token":")");
  EXPECT_NE(facts["token"], token);  // every inspection makes its own token
  EXPECT_EQ(facts["appVersion"], "1.0.0");
  EXPECT_EQ(facts["schemaVersion"], 6);
  EXPECT_EQ(facts["createdAt"], 1700000000000);
  // The two files are the database and a.txt; the 5 added to the database size below is the length
  // of "alpha".
  EXPECT_EQ(facts["fileCount"], 2);
  EXPECT_EQ(facts["totalBytes"], fs::file_size(backup_folder() / "quorlen.sqlite3") + 5);
  EXPECT_EQ(facts["providerConnectionsWillDisconnect"], true);

  // Kept for comparison after staging: the live database file must still have the same bytes, as
  // the answer asks for a restart instead of replacing the store at once.
  const std::string live_before = read_text(data_root() / "quorlen.sqlite3");
  Answer staged = stage(token);
  ASSERT_TRUE(staged.ok) << staged.json;
  EXPECT_EQ(staged.json, R"({"restartRequired":true,"providerConnectionsDisconnected":true})");
  EXPECT_EQ(vault_->size(), 0u);
  // Both halves of a connection have to go, the enabled flag and the reference; a row keeping
  // either would be counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1 OR "
                  "credential_reference IS NOT NULL"),
            0);
  const auto names = staged_names();
  // Staging leaves exactly a marker file and one folder with the staged copy.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "pending-restore.json");
  EXPECT_TRUE(names[1].starts_with("restore-stage-"));
  EXPECT_EQ(read_text(data_root() / "temp" / names[1] / "manifest.json"),
            read_text(backup_folder() / "manifest.json"));
  EXPECT_EQ(read_text(data_root() / "quorlen.sqlite3"), live_before);

  EXPECT_EQ(stage(token).failure(), "restore_token");  // spent
}

TEST_F(BackupCommandsTest, TokensAreOneTimeAndExpire) {
  // A token that was never issued, one that expired and one already spent all give the same
  // failure.
  EXPECT_EQ(stage("never-issued").failure(), "restore_token");

  const std::string token = inspect_backup();
  // One millisecond past the lifetime is refused, while an age equal to the lifetime is accepted
  // at the end of this test.
  now_ = kNow + kRestoreTokenLifetime + 1;
  EXPECT_EQ(stage(token).failure(), "restore_token");
  // With the clock set back the token would be young enough again, so a second refusal proves that
  // the expired attempt removed it.
  now_ = kNow;
  EXPECT_EQ(stage(token).failure(), "restore_token");  // removed all the same
  EXPECT_TRUE(staged_names().empty());

  const std::string last = inspect_backup();
  now_ = kNow + kRestoreTokenLifetime;  // still valid in its last millisecond
  EXPECT_TRUE(stage(last).ok);
}

TEST_F(BackupCommandsTest, ActiveWorkKeepsTheToken) {
  const std::string token = inspect_backup();
  exec(
      "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, "
      "created_at, updated_at) VALUES ('j1', 'x', 'backup', 'queued', 'local', '{}', 1, 1)");
  // Active work is refused without spending the token, so the user need not choose the folder
  // again once the work is done.
  EXPECT_EQ(stage(token).failure(), "restore_active_work");
  exec("DELETE FROM jobs");
  EXPECT_TRUE(stage(token).ok);
}

TEST_F(BackupCommandsTest, ABackupChangedAfterInspectionIsNotStaged) {
  const std::string token = inspect_backup();
  // The new text has the same five bytes in length, so a check of sizes would miss the change and
  // only the checksum can reveal it.
  write_text(backup_folder() / "projects/p1/a.txt", "ALPHA");
  EXPECT_EQ(stage(token).failure(), "backup_checksum");
  // Unlike a refusal for active work, a failed checksum has used up the token.
  EXPECT_EQ(stage(token).failure(), "restore_token");
  EXPECT_TRUE(staged_names().empty());
}

TEST_F(BackupCommandsTest, AFailingKeychainDeletionLeavesNothingStaged) {
  connect_azure();
  const std::string token = inspect_backup();
  // Makes the vault refuse deletions, so staging fails at the step that removes the stored
  // credential.
  vault_->faults().remove = true;
  Answer staged = stage(token);
  ASSERT_FALSE(staged.ok);
  EXPECT_EQ(staged.failure(), "credential_delete_failed");
  // Neither the marker nor the staged folder may remain, or a restore that was reported as failed
  // would still look pending.
  EXPECT_TRUE(staged_names().empty());
}

TEST_F(BackupCommandsTest, DialogOutcomes) {
  backup::testing::make_backup(backup_folder());
  // A folder holding the live store itself, under another name.
  const fs::path live = data_root().parent_path() / "live store";
  fs::create_directories(live);
  // A hard link is the same file under a second path, so comparing path texts would not show that
  // this is the live store.
  fs::create_hard_link(state().database_path, live / "quorlen.sqlite3");
  struct Case {
    std::vector<std::string> script;  // empty: no script line left
    const char* answer;               // "null" or the failure
  };
  // Cancelling is no error and answers null, while a dialog without a script line left is a
  // failure. A relative path counts as missing just like an absent one; a path that exists but is
  // no backup, be it a folder or a file, gets its own code.
  const Case cases[] = {
      {{"folder cancel"}, "null"},
      {{}, "restore_dialog_failed"},
      {{"folder relative/backup"}, "restore_path_missing"},
      {{"folder " + (data_root() / "missing").string()}, "restore_path_missing"},
      {{"folder " + (data_root() / "missing" / "deeper").string()}, "restore_path_missing"},
      {{"folder " + (data_root() / "projects").string()}, "restore_not_backup"},
      {{"folder " + state().database_path.string()}, "restore_not_backup"},
      {{"folder " + live.string()}, "restore_not_backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    script_dialog(c.script);
    Answer inspected = call("inspect_restore_backup");
    if (std::string(c.answer) == "null") {
      EXPECT_TRUE(inspected.ok);
      EXPECT_EQ(inspected.json, "null");
    } else {
      ASSERT_FALSE(inspected.ok);
      EXPECT_EQ(inspected.failure(), c.answer);
    }
  }
  // No outcome above, cancelling included, may register a restore candidate.
  auto candidates = state().restore_candidates.lock();
  ASSERT_TRUE(candidates.has_value());
  EXPECT_TRUE((*candidates)->empty());
}

TEST_F(BackupCommandsTest, MissingPathAndNonBackupHaveTheirOwnTexts) {
  // The two lines are used up in order, one by each inspection below.
  script_dialog({"folder relative/backup", "folder " + (data_root() / "projects").string()});
  EXPECT_EQ(
      call("inspect_restore_backup").json,
      serialize_app_error(make_error("restore_path_missing", "error.restorePathMissing", false)));
  EXPECT_EQ(call("inspect_restore_backup").json,
            serialize_app_error(make_error("restore_not_backup", "error.restoreNotBackup", false)));
}

TEST_F(BackupCommandsTest, NoDialogCanBeShownReachesThePageWithItsCause) {
  app_->set_dialog(
      dialog::make_unavailable_dialog_service(dialog::DialogUnavailableCause::zenity_missing));
  Answer inspected = call("inspect_restore_backup");
  ASSERT_FALSE(inspected.ok);
  EXPECT_EQ(inspected.json,
            R"({"code":"dialog_unavailable","messageKey":"error.dialogUnavailable",)"
            R"("remediation":null,"retryable":false,"safeDetails":{"cause":"zenity_missing"}})");
}

TEST_F(BackupCommandsTest, RetentionAndDiagnosticsAnswerTheirRecords) {
  Answer preview = call("preview_retention");
  ASSERT_TRUE(preview.ok) << preview.json;
  EXPECT_EQ(preview.value()["categories"].size(), 6u);
  // Nothing changes between the two calls, so applying answers the very text that the preview
  // gave.
  EXPECT_EQ(call("apply_retention").json, preview.json);

  Answer diagnostics = call("preview_diagnostics");
  // The position matters: the list is an ordered array, and "platform" is expected third.
  EXPECT_EQ(diagnostics.value()["includedFields"][2], "platform");
  Answer exported = call("export_diagnostics");
  ASSERT_TRUE(exported.ok);
  EXPECT_EQ(fs::path(exported.value().get<std::string>()),
            data_root() / "logs" / "quorlen-diagnostics-20231114-221320.json");
}

}  // namespace
}  // namespace quorlen::ipc

/*
 * Drives the update and About commands by name and JSON arguments through a manual app handle,
 * with a fake update service, a fixed clock and a recording script in place of the system opener.
 * start issues a command and leaves its queued work waiting; call also runs the queue and returns
 * the single answer. Status passes between commands through the cache under data_root, which the
 * cache helper fills directly when a test needs a chosen state.
 */
#include "ipc/update/update_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "app/testing/manual_app_handle.h"
#include "infrastructure/update/testing/update_fake.h"
#include "infrastructure/update/update_config.h"
#include "infrastructure/update/update_status.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using app::testing::invoke;
using app::testing::ManualAppHandle;
using quorlen::testing::read_text;
using quorlen::testing::write_text;

std::string host() { return std::string(update::update_host()); }
std::string https(std::string_view path) { return "https://" + host() + std::string(path); }

// The download address lies on the update host, so it passes the check that open_update_download
// makes, and tests vary just availability and version.
std::string service_answer(bool available, std::string latest) {
  return std::string(R"({"ok":true,"available":)") + (available ? "true" : "false") +
         R"(,"currentVersion":"1.0.0","latestVersion":")" + latest + R"(","downloadUrl":")" +
         https("/download/2") + R"(","message":"m"})";
}

// Puts a recording xdg-open first on PATH for the test's lifetime.
class RecordingOpener {
 public:
  // Keeps the old PATH for the destructor and also appends it behind the script's folder, so other
  // programs are still found.
  RecordingOpener() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const fs::path script = dir_ / "bin/xdg-open";
    // The script appends its first argument to the record and then exits with 3 if the flag file
    // exists. The flag is looked up on every run, so fail_from_now affects later opens without a
    // new script, and a failing open is recorded too.
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record().string() + "'\n[ -e '" +
                           failing_flag().string() + "' ] && exit 3\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow.
  ~RecordingOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  // Every opened address, one a line.
  std::string opened() const { return fs::exists(record()) ? read_text(record()) : ""; }
  void fail_from_now() const { write_text(failing_flag(), ""); }

 private:
  fs::path record() const { return dir_ / "opened.txt"; }
  fs::path failing_flag() const { return dir_ / "failing"; }
  quorlen::testing::TempDir dir_;
  std::string old_path_;
};

// ok tells a resolved call from a rejected one. json holds the answer in both cases, so a bare
// code arrives as a quoted string.
struct Answer {
  bool ok = false;
  std::string json;
};

class UpdateCommandsTest : public testing::StateTest {
 protected:
  // The clock and the network seam are replaced before a command can run, so checks go to the fake
  // service.
  UpdateCommandsTest() {
    state().clock = [] { return 1'700'000'000'000; };
    state().network_seam = fake_.seam();
    app_ = std::make_shared<ManualAppHandle>(shared_state());
  }

  // Hands back the log without running the queue, which is what a test needs to overlap two
  // commands.
  std::shared_ptr<app::testing::AnswerLog> start(const std::string& name, const std::string& args) {
    auto invocation = invoke(app_, name, args);
    EXPECT_TRUE(invocation.known);
    return invocation.log;
  }
  // Runs the queued work on the calling thread, so the answer is in the log when that returns. Any
  // number of answers other than one fails the test and gives a default Answer with ok false.
  Answer call(const std::string& name, const std::string& args = "{}") {
    auto log = start(name, args);
    app_->run_queued();
    EXPECT_EQ(log->size(), 1u) << name;
    if (log->size() != 1) return {};
    return {log->answers[0].first, log->answers[0].second};
  }
  // Stores under the same folder and endpoint that the commands load from.
  void cache(const update::UpdateStatus& status) {
    ASSERT_TRUE(update::store_update_status(data_root(), update::update_endpoint(), status));
  }

  update::testing::UpdateFake fake_;
  RecordingOpener opener_;
  std::shared_ptr<ManualAppHandle> app_;
};

// The folder is fresh, so the status equals the default and the download is refused before the
// opener is reached.
TEST_F(UpdateCommandsTest, BeforeAnyCheckNothingIsAvailable) {
  Answer status = call("get_update_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.json, update::serialize_update_status(update::default_update_status()));
  Answer download = call("open_update_download");
  EXPECT_FALSE(download.ok);
  EXPECT_EQ(download.json, R"("UPDATE_NOT_AVAILABLE")");
  EXPECT_EQ(opener_.opened(), "");
}

TEST_F(UpdateCommandsTest, ACheckIsCachedAndItsDownloadPageOpens) {
  fake_.answer_json(service_answer(true, "2.0.0"));
  Answer checked = call("check_for_updates", R"({"manual":true})");
  ASSERT_TRUE(checked.ok) << checked.json;
  EXPECT_NE(checked.json.find(R"("state":"available")"), std::string::npos);
  // Equal text shows that the status read back from the cache loses nothing of the one just
  // answered.
  EXPECT_EQ(call("get_update_status").json, checked.json);
  Answer opened = call("open_update_download");
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.json, "null");
  EXPECT_EQ(opener_.opened(), https("/download/2") + "\n");

  // The status is still cached, so the same page is tried again and now fails in the opener, not
  // in a check before it.
  opener_.fail_from_now();
  EXPECT_EQ(call("open_update_download").json, R"("UPDATE_DOWNLOAD_OPEN_FAILED")");
}

// A 500 from the service does not reject the command: the error code travels inside the status,
// which is cached like a good one.
TEST_F(UpdateCommandsTest, AFailedCheckIsTheStatusShown) {
  fake_.answer_json("{}", 500);
  Answer checked = call("check_for_updates", R"({"manual":false})");
  ASSERT_TRUE(checked.ok);
  EXPECT_NE(checked.json.find(R"("errorCode":"UPDATE_SERVICE_UNAVAILABLE")"), std::string::npos);
  EXPECT_EQ(call("get_update_status").json, checked.json);
  // Found at 1 and not 0, because the message follows the opening quote of a JSON string.
  EXPECT_EQ(call("check_for_updates", R"({"manual":"yes"})").json.find("invalid args"), 1u);
}

TEST_F(UpdateCommandsTest, CachedDownloadPagesAreCheckedAgain) {
  struct Case {
    bool available;
    std::optional<std::string> url;
    const char* answer;
  };
  // Follows the order of the command's checks: availability, which wins even over a good address,
  // then presence, then the address itself, which fails on another host, on plain http and on a
  // user name before the host.
  const Case cases[] = {
      {false, https("/download"), R"("UPDATE_NOT_AVAILABLE")"},
      {true, std::nullopt, R"("UPDATE_DOWNLOAD_UNAVAILABLE")"},
      {true, "https://other.example/download", R"("UPDATE_DOWNLOAD_INVALID")"},
      {true, "http://" + host() + "/download", R"("UPDATE_DOWNLOAD_INVALID")"},
      {true, "https://me@" + host() + "/download", R"("UPDATE_DOWNLOAD_INVALID")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    update::UpdateStatus status = update::default_update_status();
    status.state = "available";
    status.update_available = c.available;
    status.download_page_url = c.url;
    cache(status);
    Answer opened = call("open_update_download");
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.json, c.answer);
  }
  EXPECT_EQ(opener_.opened(), "");
}

TEST_F(UpdateCommandsTest, AboutLinksOpenThroughTheSystemOpener) {
  struct Case {
    const char* kind;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"guide", https("/docs")},
      {"support", https("/contact")},
      {"feedback", https("/contact")},
      {"purchase", https("/pricing")},
      {"whatsapp", std::string(update::chat_link())},
      {"Guide", std::nullopt},
      {"", std::nullopt},
      {"guide ", std::nullopt},
  };
  // Grows by one line for each accepted kind and is compared after every case, so a refused kind
  // that opened something would be caught at once.
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Answer opened = call("open_about_link", std::string(R"({"kind":")") + c.kind + R"("})");
    if (c.url) {
      EXPECT_TRUE(opened.ok);
      EXPECT_EQ(opened.json, "null");
      expected += *c.url + "\n";
    } else {
      EXPECT_FALSE(opened.ok);
      EXPECT_EQ(opened.json, R"("ABOUT_LINK_INVALID")");
    }
    EXPECT_EQ(opener_.opened(), expected);
  }
  opener_.fail_from_now();
  EXPECT_EQ(call("open_about_link", R"({"kind":"guide"})").json, R"("ABOUT_LINK_OPEN_FAILED")");
}

// Holds one check inside the service's handler while a second one arrives, which needs the first
// to run on a thread of its own.
TEST_F(UpdateCommandsTest, ASecondCheckWhileOneRunsIsRefusedAtOnce) {
  fake_.answer([this](const httplib::Request&, httplib::Response& res) {
    // Passes straight through until hold() is called, so the first check below completes normally.
    fake_.wait_while_held();
    res.set_content(service_answer(false, "1.0.0"), "application/json");
  });
  ASSERT_TRUE(call("check_for_updates", R"({"manual":true})").ok);  // a fresh cache

  fake_.hold();
  // manual true goes to the service in spite of the fresh cache, which yields the request that is
  // held.
  auto first = start("check_for_updates", R"({"manual":true})");
  std::thread runner([this] { app_->run_queued(); });
  // The permit is taken before the request is sent, so once the fake has seen the second request
  // the gate is known to be taken.
  ASSERT_TRUE(fake_.wait_for_requests(2));
  // Refused even though a fresh cache would answer it.
  Answer second = call("check_for_updates", R"({"manual":false})");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.json, R"("UPDATE_CHECK_IN_PROGRESS")");
  // Has to come before the join, since the runner waits for the held response until then.
  fake_.release();
  runner.join();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->answers[0].first);
  // The gate is free again once the first check has answered.
  EXPECT_TRUE(call("check_for_updates", R"({"manual":false})").ok);
}

}  // namespace
}  // namespace quorlen::ipc

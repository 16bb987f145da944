#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/embedded_assets.h"
#include "common/file_helpers.h"
#include "common/testing/temp_dir.h"
#include "platform/shell/shell.h"

namespace quorlen::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPortFile = "QuorlenData/kept-port";

Result<void> setup_succeeds(Application& app) {
  return ensure_private_dir(app.app_data_dir() / "QuorlenData");
}

Result<void> setup_fails(Application&) {
  return fail(make_error("database_open_failed", "error.generic", false));
}

ApplicationContext small_context() {
  ApplicationContext context;
  context.window = {"main", "index.html", "Quorlen", 1440, 900, 900, 620};
  context.assets = web::embedded_assets();
  return context;
}

std::unique_ptr<Application> build(SetupStep setup) {
  auto app = Builder("k").setup(setup).keep_port_in(kPortFile).build(small_context());
  EXPECT_TRUE(app);
  return app ? std::move(*app) : nullptr;
}

// A start listens where the last one did, so an address kept from it reaches this program,
// which says that it is of an earlier start; a port that is taken gives way to a new one,
// and only a start that got past its setup keeps its port.
TEST(KeptPort, AStartListensOnThePortOfTheLastRunWhenFreeElseOnANewOne) {
  testing::ScopedDataHome home;
  auto first = build(&setup_succeeds);
  ASSERT_TRUE(first);
  auto url = first->serve();
  ASSERT_TRUE(url);
  const int port = first->port();
  const fs::path kept = first->app_data_dir() / kPortFile;
  EXPECT_EQ(testing::read_text(kept), std::to_string(port) + "\n");
  // The connection stays open as the program ends, which closes it first: its end of it
  // then waits out its time on the port.
  httplib::Client browser("127.0.0.1", port);
  browser.set_keep_alive(true);
  auto launch = browser.Get(url->substr(url->find("/?launch=")));
  ASSERT_TRUE(launch);
  ASSERT_EQ(launch->status, 303);
  const std::string earlier_session = launch->get_header_value("Location");
  first.reset();

  auto second = build(&setup_succeeds);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->serve());
  EXPECT_EQ(second->port(), port);
  httplib::Client reload("127.0.0.1", port);
  auto page = reload.Get(earlier_session, {{"Accept-Language", "en"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_NE(page->body.find("This address is from an earlier start of Quorlen"), std::string::npos);

  // The port is taken (by the running program): a new one, and a setup that fails keeps
  // nothing.
  auto third = build(&setup_fails);
  ASSERT_TRUE(third);
  EXPECT_NE(third->port(), port);
  EXPECT_FALSE(third->serve());
  EXPECT_EQ(testing::read_text(kept), std::to_string(port) + "\n");
}

}  // namespace
}  // namespace quorlen::shell

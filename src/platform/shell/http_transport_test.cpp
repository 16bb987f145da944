#include "platform/shell/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "app/embedded_assets.h"
#include "common/hashing.h"
#include "common/percent_encode.h"
#include "common/testing/temp_dir.h"
#include "platform/shell/server_pages.h"
#include "platform/shell/shell.h"
#include "platform/shell/z85.h"

namespace quorlen::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the test command handler saw.
struct Seen {
  // Guards threads, held, draining and stopped. The counters beside them are atomic, so tests can
  // read them without taking it.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  // Counts the handler calls running at this moment; max_in_flight keeps the highest count
  // reached. A maximum of 1 after many parallel clients shows that calls do not overlap.
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> setup_runs{0};
  // The port the application reported inside the setup hook. It stays 0 until the hook runs, so a
  // match with the served port shows that the bind came first.
  std::atomic<int> setup_port{0};
  // The "held" command's responder, kept until the test answers it.
  std::condition_variable held_cv;
  // Empty until a "held" command arrives. Keeping the responder here keeps that request unanswered
  // for as long as a test wants, which is how the stop tests get a request that is received but
  // not finished.
  std::optional<Responder> held;
  // Under mutex, signalled on held_cv: the stop waits for a request already received;
  // stop() has returned.
  bool draining = false;
  bool stopped = false;
};
// The handler and the hooks are plain functions or lambdas without captures, so they reach the
// current test's record through this pointer. SetUp sets it before the application exists and
// TearDown clears it after the application is gone; between those points it must not be null.
Seen* seen = nullptr;

// Plays the program's side of a command. The name picks how the responder is used: answered at
// once, answered from a spawned task, kept for the test, or dropped. The return value says whether
// the name is known; on false the caller sees "Command NAME not found", as the tests for unknown
// names expect.
bool test_handler(Application& app, const CommandRequest& request, Responder responder) {
  {
    std::lock_guard lock(seen->mutex);
    seen->threads.insert(std::this_thread::get_id());
  }
  int now = ++seen->in_flight;
  int max = seen->max_in_flight;
  // Raises the recorded maximum without a lock. With now = 2 and max = 1 the exchange stores 2. If
  // another thread stored 3 in between, the exchange fails, loads 3 into max, and the loop ends
  // because 2 > 3 is false. A plain store could overwrite the higher value.
  while (now > max && !seen->max_in_flight.compare_exchange_weak(max, now)) {
  }
  bool known = true;
  if (request.name == "echo") {
    responder.resolve(request.args_json);
  } else if (request.name == "fail") {
    responder.reject(R"({"code":"validation_failed"})");
  } else if (request.name == "task") {
    // The task takes its own copy of the responder, so the answer can come after this handler has
    // returned. in_flight counts only the handler's own time, not the task's.
    app.spawn([responder] { responder.resolve(R"("from task")"); });
  } else if (request.name == "held") {
    std::lock_guard lock(seen->mutex);
    // Stored and signalled under the mutex, so a test that wakes in wait_for_held() finds the
    // responder in place. A second "held" command in the same test would replace the first one's
    // responder.
    seen->held.emplace(std::move(responder));
    seen->held_cv.notify_all();
  } else if (request.name == "silent") {
    // drops the responder unanswered
  } else {
    known = false;
  }
  --seen->in_flight;
  return known;
}

// Counts its runs and notes the port, so a test can tell both that setup happened exactly once and
// that the port was known by then.
Result<void> test_setup(Application& app) {
  ++seen->setup_runs;
  seen->setup_port = app.port();
  return {};
}

// The error code given here must turn up in the text the process prints when setup fails; the
// death test matches it literally.
Result<void> failing_setup(Application&) {
  return fail(make_error("database_open_failed", "error.generic", false));
}

// The values here come back in the tests: 1440 by 900 is the answer of shell:window.inner_size,
// and "Quorlen" that of shell:window.title. Changing them means changing the expected answers too.
ApplicationContext test_context() {
  ApplicationContext context;
  context.window = {"main", "index.html", "Quorlen", 1440, 900, 900, 620};
  context.assets = web::embedded_assets();
  // The asset tests rest on these patterns: a WAV file below projects/p1/generated or
  // temp/previews is served, while projects/p1/source/take.wav matches neither of the first two
  // and gets 403 although the file exists.
  context.asset_scope = {
      {"$APPDATA/QuorlenData/projects/*/generated/*.wav",
       "$APPDATA/QuorlenData/temp/previews/*.wav"},
      {"$APPDATA/QuorlenData/**/*credential*", "$APPDATA/QuorlenData/**/*.sqlite3"}};
  // A shell command missing from this list is answered "not allowed by ACL". shell:window.set_size
  // and shell:dialog.open are left out and serve as the refused examples in
  // AnswersCommandsAndTheirFailures.
  context.granted_shell_commands = {
      "shell:event.listen",      "shell:event.unlisten",    "shell:event.emit",
      "shell:event.emit_to",     "shell:window.inner_size", "shell:window.is_maximized",
      "shell:window.is_focused", "shell:window.title",      "shell:window.toggle_maximize"};
  return context;
}

// Gives the form a Content-Security-Policy uses after "sha256-": padded Base64 of the raw digest.
// A digest of 32 bytes becomes 44 characters, and EVP_EncodeBlock adds a NUL, so 45 of the 64
// bytes are used. The returned n leaves the NUL out, which keeps it from ending up in the string.
std::string base64_sha256(std::string_view bytes) {
  Sha256Digest digest = sha256(bytes);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Gives each test a running application, already launched, and a client that holds no cookie by
// itself. Tests choose per request whether to send cookie and key, so leaving one out is a test of
// the refusal. GoogleTest makes a new fixture for each test, so the token, session and key are not
// shared between tests.
class ShellHttpTest : public ::testing::Test {
 protected:
  // Follows the path of a real launch: build, serve, redeem the token, keep the cookie and the
  // session path. A failed ASSERT here makes GoogleTest skip the test body, so tests may rely on
  // each of these members being filled.
  void SetUp() override {
    seen_ = std::make_unique<Seen>();
    // Must come before the build and serve() below: the setup hook and the handler dereference
    // this pointer as soon as they are called.
    seen = seen_.get();
    auto key = make_bridge_key();
    ASSERT_TRUE(key);
    key_ = *key;
    Builder builder(key_);
    // The draining hook sets its flag and signals under the same mutex the tests wait with.
    // Without that, a test could check the flag, miss the signal and sleep until its timeout.
    builder.setup(&test_setup).invoke_handler(&test_handler).on_draining([] {
      std::lock_guard lock(seen->mutex);
      seen->draining = true;
      seen->held_cv.notify_all();
    });
    // Called after the default hooks are in place and before the build, so a derived fixture can
    // add to them or replace them. SetUp is the right place for it, since a virtual call from the
    // base constructor would not reach the override.
    configure(builder);
    auto built = builder.build(test_context());
    ASSERT_TRUE(built);
    app_ = std::move(*built);
    auto url = app_->serve();
    ASSERT_TRUE(url);
    launch_ = *url;
    port_ = app_->port();
    // The 7 skips the length of "launch=", leaving the bare token.
    token_ = launch_.substr(launch_.find("launch=") + 7);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // This spends the token: any later request with token_ has to be refused. The client does not
    // follow redirects by default, so the 303 and its headers can be read here.
    auto res = client_->Get("/?launch=" + token_);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
    std::string set_cookie = res->get_header_value("Set-Cookie");
    // Keeps only "name=value". Attributes such as HttpOnly and Path come after the first semicolon
    // and do not belong in a Cookie request header.
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    // The redirect's target is the session's path, "/s/<32 hex>/". Its final slash matters,
    // because at() appends to it directly.
    base_ = res->get_header_value("Location");
  }

  // The application goes first, while seen still points at the record, because its hooks and
  // handler use that pointer until it has ended.
  void TearDown() override {
    app_.reset();
    seen = nullptr;
  }

  // A path of the session: "/x" is "SESSION" + "x".
  std::string at(std::string_view path) const { return base_ + std::string(path.substr(1)); }

  virtual void configure(Builder&) {}

  // Waits until the "held" command has its request.
  bool wait_for_held() {
    std::unique_lock lock(seen->mutex);
    return seen->held_cv.wait_for(lock, 10s, [] { return seen->held.has_value(); });
  }

  // Runs stop() on a thread of its own; seen->stopped once it has returned.
  std::thread stop_in_background() {
    return std::thread([this] {
      app_->stop();
      std::lock_guard lock(seen->mutex);
      seen->stopped = true;
      seen->held_cv.notify_all();
    });
  }

  // Waits until the stop waits for a request already received, or has returned without
  // waiting; the caller holds lock on seen->mutex.
  static bool wait_for_drain_or_stop(std::unique_lock<std::mutex>& lock) {
    return seen->held_cv.wait_for(lock, 30s, [] { return seen->draining || seen->stopped; });
  }

  // Headers is a multimap, so emplace adds a Cookie line rather than replacing one. Tests that
  // send cookies of their own therefore build their headers without this helper.
  httplib::Headers with_cookie(httplib::Headers extra = {}) {
    extra.emplace("Cookie", cookie_);
    return extra;
  }

  // Sends the right bridge key unless the caller gives another. The command name is
  // percent-encoded, so names with bytes such as 0xff can travel in the path.
  httplib::Result invoke(const std::string& command, const std::string& body,
                         std::optional<std::string> key = std::nullopt) {
    httplib::Headers headers = with_cookie({{"Quorlen-Key", key.value_or(key_)}});
    return client_->Post(at("/__quorlen__/invoke/") + quorlen::percent_encode(command), headers,
                         body, "application/json");
  }

  fs::path data_folder() const { return app_->app_data_dir() / "QuorlenData"; }

  // Members are destroyed in reverse order, so the data home declared first outlives the
  // application that stores files in it, even when a test leaves early.
  testing::ScopedDataHome home_;
  std::unique_ptr<Seen> seen_;
  std::string key_;
  std::unique_ptr<Application> app_;
  std::string launch_, token_, cookie_, base_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// The port noted inside the hook equals the one served, so the hook ran with the socket already
// bound. The launch address is compared as a whole, which also shows that it carries nothing but
// the token.
TEST_F(ShellHttpTest, SetupRanOnceAfterTheBind) {
  EXPECT_EQ(seen->setup_runs, 1);
  EXPECT_EQ(seen->setup_port, port_);
  EXPECT_EQ(launch_, "http://127.0.0.1:" + std::to_string(port_) + "/?launch=" + token_);
  EXPECT_EQ(token_.size(), 32u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Uses a client of its own and repeats the fixture's launch. The refusal must also come without
// Set-Cookie, or a spent token would still hand out the session.
TEST_F(ShellHttpTest, LaunchSetsAStrictCookieAndIsSpentAfterUse) {
  httplib::Client fresh("127.0.0.1", port_);
  // SetUp redeemed the token: it is spent now, and a wrong one never worked.
  auto again = fresh.Get("/?launch=" + token_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  // The port is part of the cookie's name, since browsers share cookies between all ports of a
  // host: two programs running at once then keep separate cookies.
  EXPECT_EQ(cookie_.substr(0, cookie_.find('=')), "quorlen_" + std::to_string(port_));
}

// Starts a second program beside the fixture's, each with its own key, session path and cookie.
// Comparing the two shows what is made new per program, and a second launch of the same program
// shows what stays the same within it.
TEST_F(ShellHttpTest, CookieHasTheSessionAttributes) {
  // A second program gives a second token to look at.
  testing::ScopedDataHome home;
  auto key = make_bridge_key();
  auto other = Builder(*key).build(test_context());
  ASSERT_TRUE(other);
  auto url = (*other)->serve();
  ASSERT_TRUE(url);
  httplib::Client client("127.0.0.1", (*other)->port());
  auto res = client.Get(url->substr(url->find("/?launch=")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  // The session's own path, new at each start of a program.
  const std::string session = res->get_header_value("Location");
  EXPECT_TRUE(std::regex_match(session, std::regex("/s/[0-9a-f]{32}/"))) << session;
  EXPECT_NE(session, base_);
  std::string cookie = res->get_header_value("Set-Cookie");
  // regex_match must cover the whole header, so an added, missing or reordered attribute fails the
  // test. The Path has to be the very session path the redirect named.
  EXPECT_TRUE(std::regex_match(cookie, std::regex("quorlen_" + std::to_string((*other)->port()) +
                                                  "=[0-9a-f]{32}; HttpOnly; SameSite=Strict; "
                                                  "Path=" +
                                                  session)))
      << cookie;
  EXPECT_NE(*key, key_);
  // Every launch of the program enters the same session, with the same cookie.
  auto second = (*other)->new_launch();
  ASSERT_TRUE(second);
  auto again = client.Get(second->substr(second->find("/?launch=")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 303);
  EXPECT_EQ(again->get_header_value("Location"), session);
  EXPECT_EQ(again->get_header_value("Set-Cookie"), cookie);
}

// Covers the page, the bridge script and the event stream, so that a route which forgets the
// cookie check shows up by its path.
TEST_F(ShellHttpTest, RefusesRequestsWithoutTheCookie) {
  httplib::Client fresh("127.0.0.1", port_);
  for (const std::string& path :
       {at("/"), at("/index.html"), at("/__quorlen__/bridge.js"), at("/__quorlen__/events")}) {
    SCOPED_TRACE(path);
    auto res = fresh.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  // Changes just the last character of the cookie. The value is made of hexadecimal digits, so "x"
  // can never happen to be the right one, and a comparison that ignores the end would be caught.
  auto res = fresh.Get(at("/"), {{"Cookie", cookie_.substr(0, cookie_.size() - 1) + "x"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(ShellHttpTest, RefusesAForeignHost) {
  std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {{"127.0.0.1:" + port, 200},
                        {"localhost:" + port, 200},
                        {"evil.example:" + port, 403},
                        {"127.0.0.1", 403},
                        {"127.0.0.1:" + port + "0", 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto res = client_->Get(at("/"), with_cookie({{"Host", c.host}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

// Another page on 127.0.0.1 can set a cookie of our name (cookies ignore ports) with a
// longer path, which the browser sends first.
TEST_F(ShellHttpTest, ACookieSetBesideOursChangesNothing) {
  const std::string name = cookie_.substr(0, cookie_.find('=') + 1);
  struct Case {
    std::string cookies;
    int status;
  };
  // The session is granted when any cookie of the name holds the right value, whatever its
  // position: a wrong one before it, after it, or an empty one does no harm. The last row has two
  // cookies of the name and neither is right, so the answer is 403.
  const Case cases[] = {
      {name + "x; " + cookie_, 200},
      {cookie_ + "; " + name + "x", 200},
      {"a=1; " + name + "; " + cookie_, 200},
      {name + "x; " + name + "y", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookies);
    auto page = client_->Get(at("/"), {{"Cookie", c.cookies}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status);
    // The same cookies are tried on a command, since a page load and a command could otherwise
    // differ in how they read the Cookie header.
    auto command =
        client_->Post(at("/__quorlen__/invoke/echo"),
                      {{"Cookie", c.cookies}, {"Quorlen-Key", key_}}, "{}", "application/json");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, c.status);
  }
}

// A navigation another site started (the launch's forwarding file among them) carries no
// SameSite=Strict cookie: the page reloads itself once as its own origin, which does.
TEST_F(ShellHttpTest, ANavigationWithoutTheCookieReloadsOnceThenSaysHowToGetIn) {
  httplib::Client fresh("127.0.0.1", port_);
  // Sends the headers a browser adds to a top-level navigation; only the site value varies. "none"
  // is what browsers send when the user opened the address directly.
  auto navigate = [&](const char* site) {
    return fresh.Get(
        at("/"),
        {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", site}});
  };
  for (const char* site : {"cross-site", "none"}) {
    SCOPED_TRACE(site);
    auto crossing = navigate(site);
    ASSERT_TRUE(crossing);
    EXPECT_EQ(crossing->status, 403);
    EXPECT_NE(crossing->body.find("<meta http-equiv=\"refresh\" content=\"0\">"),
              std::string::npos);
    EXPECT_EQ(crossing->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(crossing->body.find("bridge.js"), std::string::npos);
  }
  // After the refresh the page is its own initiator, so the site value is now same-origin. The
  // answer must hold no further refresh: a browser that still has no cookie would otherwise reload
  // for ever.
  auto reloaded = navigate("same-origin");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status, 403);
  EXPECT_EQ(reloaded->body.find("refresh"), std::string::npos);
  EXPECT_NE(reloaded->body.find("This tab has no access to Quorlen."), std::string::npos);
  EXPECT_NE(reloaded->body.find("start it again"), std::string::npos);
  // Any other request without the cookie is told the same, and no page of ours comes.
  auto fetched = fresh.Get(at("/"), {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 403);
  EXPECT_EQ(fetched->body, reloaded->body);
  EXPECT_EQ(reloaded->body.find("bridge.js"), std::string::npos);
}

// A tab whose cookie other pages pushed out of the browser gets it again with the key it
// keeps, from its own origin only; the cookie is the launch's, on the session's path.
TEST_F(ShellHttpTest, TheKeyRenewsTheSessionCookieForThePageItself) {
  // Loads the bridge once to use up the key's single delivery. The check at the end of the test
  // can then tell whether a renewal makes the bridge give the key out again.
  auto first =
      client_->Get(at("/__quorlen__/bridge.js"), with_cookie({{"Sec-Fetch-Site", "same-origin"}}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->body.starts_with(R"(window.__QUORLEN_BRIDGE__ = {"key":")" + key_));
  httplib::Client fresh("127.0.0.1", port_);
  const std::string renew = at("/__quorlen__/renew");
  auto post = [&](httplib::Headers headers) {
    return fresh.Post(renew, headers, "", "text/plain");
  };
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  // Each row breaks one condition: the key is absent or wrong, or the request does not declare
  // itself same-origin. The right key alone is not enough, as the last two rows show.
  const Case refused[] = {
      {"no key", {{"Sec-Fetch-Site", "same-origin"}}},
      {"a wrong key", {{"Sec-Fetch-Site", "same-origin"}, {"Quorlen-Key", std::string(20, 'x')}}},
      {"another port's page", {{"Sec-Fetch-Site", "same-site"}, {"Quorlen-Key", key_}}},
      {"no fetch site", {{"Quorlen-Key", key_}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = post(c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  // The headers are those of a valid renewal, and only the method differs: a GET must not renew
  // anything.
  auto got = fresh.Get(renew, {{"Sec-Fetch-Site", "same-origin"}, {"Quorlen-Key", key_}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 403);
  EXPECT_FALSE(got->has_header("Set-Cookie"));
  // Outside the session there is nothing to renew.
  auto outside =
      fresh.Post("/__quorlen__/renew", {{"Sec-Fetch-Site", "same-origin"}, {"Quorlen-Key", key_}},
                 "", "text/plain");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
  EXPECT_FALSE(outside->has_header("Set-Cookie"));

  // Without any cookie, and beside a stale one of the same name.
  for (const char* cookie : {"", "quorlen_1=x"}) {
    SCOPED_TRACE(cookie);
    httplib::Headers headers{{"Sec-Fetch-Site", "same-origin"}, {"Quorlen-Key", key_}};
    if (*cookie != '\0') headers.emplace("Cookie", cookie);
    auto renewed = post(headers);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->status, 204);
    const std::string set_cookie = renewed->get_header_value("Set-Cookie");
    // Renewal returns the launch's own cookie with the same attributes, not a new value. Other
    // tabs of the session therefore keep working with the cookie they already have.
    EXPECT_EQ(set_cookie, cookie_ + "; HttpOnly; SameSite=Strict; Path=" + base_);
    // Uses the value just received rather than cookie_, so the renewed cookie is shown to open a
    // command and not only to look right.
    auto called =
        fresh.Post(at("/__quorlen__/invoke/echo"),
                   {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}, {"Quorlen-Key", key_}},
                   R"({"a":1})", "application/json");
    ASSERT_TRUE(called);
    EXPECT_EQ(called->status, 200);
  }
  // The key goes to the first load after a launch only: a renewal gives the bridge none.
  auto bridge =
      client_->Get(at("/__quorlen__/bridge.js"), with_cookie({{"Sec-Fetch-Site", "same-origin"}}));
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(bridge->body.starts_with(R"(window.__QUORLEN_BRIDGE__ = {"key":null)"));
}

// The no-session page runs its one script, by its hash, and may only call its own origin.
TEST_F(ShellHttpTest, TheNoSessionPageMayRunOnlyItsRenewal) {
  httplib::Client fresh("127.0.0.1", port_);
  auto page = fresh.Get(at("/"), {{"Sec-Fetch-Mode", "navigate"},
                                  {"Sec-Fetch-Dest", "document"},
                                  {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  const size_t open = page->body.find("<script>");
  const size_t close = page->body.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // The 8 is the length of "<script>", so the text runs from just after the tag to just before the
  // closing one. A browser hashes exactly this text; one extra space or line break would give
  // another hash and the script would be blocked.
  const std::string script = page->body.substr(open + 8, close - open - 8);
  EXPECT_NE(script.find("__quorlen__/renew"), std::string::npos);
  EXPECT_EQ(
      page->get_header_value("Content-Security-Policy"),
      "default-src 'none'; script-src 'sha256-" + base64_sha256(script) + "'; connect-src 'self'");
  // Every other page of the server's runs nothing.
  for (const std::string& path : {std::string("/"), "/?launch=" + token_}) {
    auto other = fresh.Get(path);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->get_header_value("Content-Security-Policy"), "default-src 'none'");
    EXPECT_EQ(other->body.find("<script"), std::string::npos);
  }
}

// Nothing of the program is served outside the session's path, whatever the cookie: a page
// that does not know the path can reach nothing.
TEST_F(ShellHttpTest, NothingIsServedOutsideTheSession) {
  // Has the form of a session's path but is not this program's. The server can then say that the
  // address is from an earlier start, where other unknown paths only learn that they are not part
  // of the program.
  const std::string other_session = "/s/" + std::string(32, '0') + "/";
  for (const std::string& path :
       {std::string("/"), std::string("/index.html"), std::string("/__quorlen__/bridge.js"),
        std::string("/brand/icon.png"), other_session, other_session + "__quorlen__/bridge.js",
        base_.substr(0, base_.size() - 1), "/s/" + base_}) {
    SCOPED_TRACE(path);
    // The request carries the valid cookie and a same-origin site, so the path alone can be the
    // reason for the refusal. Among the paths are the session's without its final slash and the
    // session's behind a second "/s/".
    auto res = client_->Get(path, with_cookie({{"Sec-Fetch-Site", "same-origin"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_NE(res->body.find(path.starts_with(other_session)
                                 ? "This address is from an earlier start of Quorlen"
                                 : "This address is not part of Quorlen"),
              std::string::npos);
    EXPECT_EQ(res->body.find("__QUORLEN_BRIDGE__"), std::string::npos);
  }
  auto command = client_->Post("/__quorlen__/invoke/echo", with_cookie({{"Quorlen-Key", key_}}),
                               "{}", "application/json");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->status, 403);
}

// The pages the server writes itself follow the language chosen in the program, as it is
// after the latest command; with none stored, the browser's.
TEST_F(ShellHttpTest, TheServersOwnPagesAreInTheChosenLanguageElseTheBrowsers) {
  testing::ScopedDataHome home;
  // Shared between the test and the callback, which keeps its own reference. Each case changes the
  // text, and the application reads it the next time it is asked for the language.
  auto chosen = std::make_shared<std::optional<std::string>>();
  auto key = make_bridge_key();
  auto other = Builder(*key)
                   .invoke_handler(&test_handler)
                   .chosen_locale([chosen](Application&) { return *chosen; })
                   .build(test_context());
  ASSERT_TRUE(other);
  auto url = (*other)->serve();
  ASSERT_TRUE(url);
  httplib::Client client("127.0.0.1", (*other)->port());
  auto launch = client.Get(url->substr(url->find("/?launch=")));
  ASSERT_TRUE(launch);
  const std::string set_cookie = launch->get_header_value("Set-Cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const std::string session = launch->get_header_value("Location");
  // The launch was redeemed a few lines above, so the same address now leads to the page for a
  // spent token.
  const std::string spent = url->substr(url->find("/?launch="));

  struct Case {
    const char* name;
    std::optional<std::string> chosen;  // as stored before the latest command
    std::string accept_language;
    std::string path;
    httplib::Headers extra;
    std::string says;
  };
  // With these headers the request counts as the page's own reload, so the server answers with the
  // no-access page and not with the one that refreshes.
  const httplib::Headers own_reload{{"Sec-Fetch-Mode", "navigate"},
                                    {"Sec-Fetch-Dest", "document"},
                                    {"Sec-Fetch-Site", "same-origin"}};
  // The rows pair a chosen language with a different browser language, so the text found shows
  // which of them was used. With nothing chosen, Accept-Language decides; with "zh-CN" chosen, a
  // browser asking for "ms" still gets Chinese.
  const Case cases[] = {
      {"spent, the browser's Malay",
       std::nullopt,
       "ms-MY,ms;q=0.9",
       spent,
       {},
       "Alamat Quorlen ini tidak boleh dibuka lagi"},
      {"outside, the browser's Chinese", std::nullopt, "zh-CN", "/", {}, "此地址不属于 Quorlen"},
      {"no cookie, the browser's English", std::nullopt, "en-GB", session, own_reload,
       "This tab has no access to Quorlen"},
      {"spent, chosen Chinese over the browser's Malay",
       "zh-CN",
       "ms",
       spent,
       {},
       "此 Quorlen 地址已无法打开"},
      {"no cookie, chosen Malay", "ms-MY", "zh-CN", session, own_reload,
       "Tab ini tiada akses kepada Quorlen"},
      {"another host, chosen Malay",
       "ms-MY",
       "en",
       session,
       {{"Host", "evil.example"}},
       "Permintaan ini tiada akses kepada Quorlen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *chosen = c.chosen;
    // The server learns the choice as each command of the page ends.
    auto command =
        client.Post(session + "__quorlen__/invoke/echo",
                    {{"Cookie", cookie}, {"Quorlen-Key", *key}}, "{}", "application/json");
    ASSERT_TRUE(command);
    ASSERT_EQ(command->status, 200);
    httplib::Headers headers = c.extra;
    headers.emplace("Accept-Language", c.accept_language);
    // No cookie goes with this request, so the session's path leads to a refusal page as well and
    // every row can expect 403.
    auto res = client.Get(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(res->get_header_value("Content-Security-Policy").starts_with("default-src 'none'"));
    EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
  }
}

// One request written as it stands; the answer's status line.
std::string raw_status(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  // Anything less than the whole request sent counts as a failure, and nothing is read then.
  // MSG_NOSIGNAL turns a connection already closed by the server into an error return, where
  // SIGPIPE would end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

// A renewal leaves its connection open for the tab's next request: two renewals and a
// request of the page, one after another on one connection.
TEST_F(ShellHttpTest, RenewalsKeepTheirConnection) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string renew = "POST " + at("/__quorlen__/renew") + " HTTP/1.1\r\n" + host +
                            "Sec-Fetch-Site: same-origin\r\nQuorlen-Key: " + key_ +
                            "\r\nContent-Length: 0\r\n\r\n";
  const std::string page = "GET " + at("/brand/icon.png") + " HTTP/1.1\r\n" + host +
                           "Cookie: " + cookie_ + "\r\nConnection: close\r\n\r\n";
  // All three requests go out in one send. Only the last asks for the connection to close, so if a
  // renewal closed it, the later answers would be missing from the list.
  const std::string received = raw_status(port_, renew + renew + page);
  std::vector<std::string> statuses;
  for (size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    // "HTTP/1.1 " is 9 characters and the status code 3, so 12 characters give a text such as
    // "HTTP/1.1 204". The search goes on one character further and finds the next answer's status
    // line.
    statuses.push_back(received.substr(at, 12));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.1 204", "HTTP/1.1 204", "HTTP/1.1 200"}))
      << received.substr(0, 400);
}

TEST_F(ShellHttpTest, SmallFaultsOfARequestAreRefused) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string session = "Cookie: " + cookie_ + "\r\nQuorlen-Key: " + key_ + "\r\n";
  // The Host lines come in from the case, so a row can send two of them; session cookie and key
  // are added to every request. Content-Length follows the body, which keeps the body from being
  // the reason for a refusal.
  auto command = [&](const std::string& target, const std::string& headers,
                     const std::string& body = "{}") {
    return "POST " + at("/__quorlen__/invoke/") + target + " HTTP/1.1\r\n" + headers + session +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  auto get = [&](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\n" + host + session +
           "Sec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;  // the end of the answer; "" for any
  };
  // Faults of the header or path are refused with 400 before any command is looked up. Faults of
  // the name or arguments are answered 422 with a JSON text. The rows with %00 tell whether a name
  // is compared at its full length: read as a C string, "echo%00x" would run echo and answer 200.
  const Case cases[] = {
      {"ours", command("echo", host), "HTTP/1.1 200", "{}"},
      {"two Host headers, ours first", command("echo", host + "Host: evil.example\r\n"),
       "HTTP/1.1 400", "Bad Request"},
      {"two Host headers, both ours", command("echo", host + host), "HTTP/1.1 400", "Bad Request"},
      {"a NUL in the name", command("echo%00x", host), "HTTP/1.1 422",
       R"("Command echo\u0000x not found")"},
      {"a NUL at the end of the name", command("echo%00", host), "HTTP/1.1 422",
       R"("Command echo\u0000 not found")"},
      {"a capital letter", command("Echo", host), "HTTP/1.1 422", R"("Command Echo not found")"},
      {"a slash", command("echo%2Fx", host), "HTTP/1.1 422", R"("Command echo/x not found")"},
      {"a space", command("echo%20", host), "HTTP/1.1 422", R"("Command echo  not found")"},
      {"a shell name without its command", command("shell:event", host), "HTTP/1.1 422",
       R"("Command shell:event not found")"},
      // A path that decodes to a NUL is refused, not cut there.
      {"a NUL in the page's path", get(at("/index.html%00.png")), "HTTP/1.1 400", "Bad Request"},
      {"a NUL after the bridge's path", get(at("/__quorlen__/bridge.js%00")), "HTTP/1.1 400",
       "Bad Request"},
      {"a NUL in the session's path", get(base_.substr(0, 5) + "%00" + base_.substr(5)),
       "HTTP/1.1 400", "Bad Request"},
      {"a NUL outside the session", get("/%00"), "HTTP/1.1 400", "Bad Request"},
      // A key given twice is refused for every command, read or not.
      {"a shell command's key twice",
       command("shell:event.emit", host, R"({"event":"a","event":"b"})"), "HTTP/1.1 422",
       R"("invalid args `event` for command `shell:event.emit`: duplicate field `event`")"},
      {"an ignored key twice", command("shell:event.emit", host, R"({"event":"a","x":1,"x":2})"),
       "HTTP/1.1 422", R"("invalid args `x` for command `shell:event.emit`: duplicate field `x`")"},
      {"a program's command's key twice", command("echo", host, R"({"a":1,"a":1})"), "HTTP/1.1 422",
       R"("invalid args `a` for command `echo`: duplicate field `a`")"},
      {"the same key in two objects", command("echo", host, R"({"a":{"k":1},"b":{"k":2}})"),
       "HTTP/1.1 200", R"({"a":{"k":1},"b":{"k":2}})"},
      // The shell's commands read no text with a NUL, in a member they ignore neither.
      {"a NUL in an event's name", command("shell:event.emit", host, R"({"event":"a\u0000b"})"),
       "HTTP/1.1 422",
       R"("invalid args `event` for command `shell:event.emit`: a text holds a NUL character")"},
      {"a NUL in an ignored member",
       command("shell:event.listen", host, R"({"event":"a","extra":["x\u0000"]})"), "HTTP/1.1 422",
       R"("invalid args `extra` for command `shell:event.listen`: a text holds a NUL character")"},
      {"a NUL in a key of the payload",
       command("shell:event.emit", host, R"({"event":"a","payload":{"k\u0000":1}})"),
       "HTTP/1.1 422",
       R"("invalid args `payload` for command `shell:event.emit`: a text holds a NUL character")"},
      {"an event without a NUL", command("shell:event.emit", host, R"({"event":"a"})"),
       "HTTP/1.1 200", "null"},
      // The parse keeps the first of a repeated nested key; the text as sent is read whole.
      {"a NUL in the dropped one of a repeated nested key",
       command("shell:event.emit", host, R"({"event":"a","a":{"b":1,"b":"\u0000"}})"),
       "HTTP/1.1 422",
       R"("invalid args `a` for command `shell:event.emit`: a text holds a NUL character")"},
      // Dot segments are refused before the path is routed, inside the session or out.
      {"up out of the session", get(at("/../x")), "HTTP/1.1 400", "Bad Request"},
      {"up and out from below", get(at("/a/../../x")), "HTTP/1.1 400", "Bad Request"},
      {"up and back in", get(at("/a/../index.html")), "HTTP/1.1 400", "Bad Request"},
      {"a dot segment", get(at("/./index.html")), "HTTP/1.1 400", "Bad Request"},
      {"encoded dots", get(at("/%2e%2e/x")), "HTTP/1.1 400", "Bad Request"},
      {"up into the session", get("/x/.." + base_), "HTTP/1.1 400", "Bad Request"},
      {"a command's path up and back",
       "POST " + at("/__quorlen__/x/../invoke/echo") + " HTTP/1.1\r\n" + host + session +
           "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 400", "Bad Request"},
      // The page's own routes answer the page.
      {"dots in a name are no segment", get(at("/a..b/..c")), "HTTP/1.1 200", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = raw_status(port_, c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    // An empty expected body fits any answer, since every string ends with the empty one.
    EXPECT_TRUE(answer.ends_with(c.body)) << answer;
  }
}

TEST_F(ShellHttpTest, CommandsNeedTheBridgeKey) {
  auto missing =
      client_->Post(at("/__quorlen__/invoke/echo"), with_cookie(), "{}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 403);
  // The cookie is right in all three requests, so the key alone decides between 403 and 200.
  auto wrong = invoke("echo", "{}", std::string(20, 'x'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto right = invoke("echo", R"({"a":1})");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_EQ(right->body, R"({"a":1})");
}

TEST_F(ShellHttpTest, AcceptsAKeyThatLooksPercentEncoded) {
  // "%" is a Z85 character: a key may hold "%41" or "%2B", which the page sends as they stand.
  testing::ScopedDataHome home;
  // If the server decoded the header, "%41" would turn into "A" and "%2B" into "+", and the right
  // key would no longer match the stored one.
  const std::string key = "abcde%41fghij%2Bklmn";
  auto other = Builder(key).invoke_handler(&test_handler).build(test_context());
  ASSERT_TRUE(other);
  auto url = (*other)->serve();
  ASSERT_TRUE(url);
  httplib::Client client("127.0.0.1", (*other)->port());
  auto launch = client.Get(url->substr(url->find("/?launch=")));
  ASSERT_TRUE(launch);
  std::string set_cookie = launch->get_header_value("Set-Cookie");
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  struct Case {
    std::string key;
    int status;
  };
  // The second key differs in its last character only, and still holds both percent sequences.
  for (const Case& c : {Case{key, 200}, Case{"abcde%41fghij%2Bklmx", 403}}) {
    SCOPED_TRACE(c.key);
    auto res = client.Post(launch->get_header_value("Location") + "__quorlen__/invoke/echo",
                           {{"Cookie", cookie}, {"Quorlen-Key", c.key}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST_F(ShellHttpTest, AnswersCommandsAndTheirFailures) {
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string answer;
  };
  // The empty body for echo comes back as "{}", so the handler is given an empty object when no
  // arguments are sent. A handler's own rejection is passed on as it stands, while the shell's own
  // refusals are a JSON text in quotes. In the last row the length 6 is needed because the literal
  // begins with a NUL, where a string built without it would end.
  const Case cases[] = {
      {"echo", "", 200, "{}"},
      {"fail", "{}", 422, R"({"code":"validation_failed"})"},
      {"task", "{}", 200, R"("from task")"},
      {"bootstrap_app", "{}", 422, R"("Command bootstrap_app not found")"},
      // a name that is not UTF-8 is answered in UTF-8
      {"\xff", "{}", 422, "\"Command \xef\xbf\xbd not found\""},
      {"silent", "{}", 422, R"("Command silent did not answer")"},
      {"echo", "not json", 422,
       R"("invalid args for command `echo`: the arguments are not a JSON object")"},
      {"echo", "[1]", 422,
       R"("invalid args for command `echo`: the arguments are not a JSON object")"},
      {"shell:dialog.open", "{}", 422, R"("Command shell:dialog.open not allowed by ACL")"},
      {"shell:opener.open_url", "{}", 422, R"("Command shell:opener.open_url not allowed by ACL")"},
      {"shell:window.set_size", "{}", 422, R"("Command shell:window.set_size not allowed by ACL")"},
      {"shell:window.inner_size", "{}", 200, R"({"width":1440,"height":900})"},
      {"shell:window.title", "", 200, R"("Quorlen")"},
      {"shell:window.is_maximized", "", 200, "false"},
      {"shell:event.emit", R"({"event":"x","payload":1})", 200, "null"},
      {"shell:event.emit", "{}", 422,
       R"("invalid args `event` for command `shell:event.emit`: command shell:event.emit missing required key event")"},
      // the parser would stop at the NUL and take the object before it
      {"shell:event.emit", std::string(R"({"event":"x","payload":1})") + std::string("\0 junk", 6),
       422,
       R"("invalid args for command `shell:event.emit`: the arguments are not a JSON object")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    auto res = invoke(c.command, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
  }
}

// Eight clients send ten commands each, so 80 answers are due. A recorded maximum of 1 shows that
// the calls never overlapped, and a single thread id shows that they did not move between threads
// either.
TEST_F(ShellHttpTest, CallCommandsRunOneAtATimeOnOneThread) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      // Each thread has its own client and connection. With one shared client the requests could
      // line up on the client's side, and the test would say nothing about the server.
      httplib::Client client("127.0.0.1", port_);
      for (int k = 0; k < 10; ++k) {
        auto res = client.Post(at("/__quorlen__/invoke/echo"),
                               {{"Cookie", cookie_}, {"Quorlen-Key", key_}},
                               "{\"i\":" + std::to_string(i) + "}", "application/json");
        if (res && res->status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 80);
  EXPECT_EQ(seen->max_in_flight, 1);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->threads.size(), 1u);
}

TEST_F(ShellHttpTest, ServesThePageWithItsPolicyAndTheBridge) {
  // The last two paths name no built file. They are addresses the page routes itself, so the
  // server has to answer them with the same page for a reload or a bookmark to work.
  for (const std::string& path :
       {at("/"), at("/index.html"), at("/text-to-speech"), at("/projects/p1/")}) {
    SCOPED_TRACE(path);
    auto res = client_->Get(path, with_cookie());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_TRUE(res->has_header("Content-Security-Policy"));
    // The load guard, then the bridge, before the page's own scripts.
    const std::string scripts = "<script>" + std::string(page_load_guard("en")) +
                                "</script><script src=\"" + base_ +
                                "__quorlen__/bridge.js\"></script>";
    const size_t first = res->body.find(scripts);
    ASSERT_NE(first, std::string::npos);
    // The first script tag of the whole body must be the one at the start of this text. Anything
    // placed before it would run before the guard and the bridge.
    EXPECT_EQ(res->body.find("<script"), first);
    EXPECT_NE(res->body.find("<div id=\"root\"></div>"), std::string::npos);
  }
}

TEST_F(ShellHttpTest, PolicyHashIsTheHashOfTheServedBundle) {
  auto page = client_->Get(at("/"), with_cookie());
  ASSERT_TRUE(page);
  std::string policy = page->get_header_value("Content-Security-Policy");
  std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_NE(policy.find("img-src 'self' data: asset: " + origin + ";"), std::string::npos);
  EXPECT_NE(policy.find("media-src 'self' blob: asset: " + origin + ";"), std::string::npos);

  size_t from = page->body.find("src=\"./assets/");
  ASSERT_NE(from, std::string::npos);
  // Skips the 7 characters of src="./ so that what is left begins with "assets/".
  from += 7;
  // Gets a leading slash for at(). The slash is taken off again before the path is joined to the
  // build folder, because joining an absolute path would discard the folder in front of it.
  std::string script = "/" + page->body.substr(from, page->body.find('"', from) - from);
  auto bundle = client_->Get(at(script), with_cookie());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->status, 200);
  EXPECT_EQ(bundle->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(bundle->has_header("Content-Security-Policy"));
  // The bundle's hash, and the load guard's as the page holds it.
  const size_t guard = page->body.find("<script>") + 8;
  // Taken from the served page and not from page_load_guard(), so the policy is checked against
  // the text the browser will really hash.
  const std::string guard_text = page->body.substr(guard, page->body.find("</script>") - guard);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-" + base64_sha256(bundle->body) + "' 'sha256-" +
                        base64_sha256(guard_text) + "';"),
            std::string::npos)
      << policy;

  // the bytes are the build's own file
  std::ifstream built(fs::path(QUORLEN_WEB_DIST) / script.substr(1), std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(built)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bundle->body, expected);
}

TEST_F(ShellHttpTest, ServesEveryBuiltFileUnderItsKey) {
  for (const auto& entry : fs::recursive_directory_iterator(QUORLEN_WEB_DIST)) {
    if (!entry.is_regular_file()) continue;
    // Builds the address from the file's place in the build folder, with forward slashes:
    // brand/icon.png becomes "/brand/icon.png".
    std::string key = "/" + fs::relative(entry.path(), QUORLEN_WEB_DIST).generic_string();
    SCOPED_TRACE(key);
    auto res = client_->Get(at(key), with_cookie());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    if (key == "/index.html") continue;  // served with the bridge tag
    EXPECT_EQ(res->body.size(), entry.file_size());
    EXPECT_FALSE(res->has_header("Content-Security-Policy"));
  }
  auto icon = client_->Get(at("/brand/icon.png"), with_cookie());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
}

TEST_F(ShellHttpTest, BridgeScriptCarriesTheKeyOnlyToTheFirstSameOriginLoad) {
  auto load = [&](httplib::Headers extra) {
    return client_->Get(at("/__quorlen__/bridge.js"), with_cookie(std::move(extra)));
  };
  // A script element of another page (another port is the same site) gets nothing, nor
  // does a request that names no origin.
  for (const char* site : {"same-site", "cross-site", "none", ""}) {
    SCOPED_TRACE(site);
    httplib::Headers extra;
    if (*site != '\0') extra.emplace("Sec-Fetch-Site", site);
    auto res = load(extra);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body.find(key_), std::string::npos);
  }
  auto first_line = [](const std::string& body) { return body.substr(0, body.find('\n')); };
  auto first = load({{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(first_line(first->body),
            "window.__QUORLEN_BRIDGE__ = {\"key\":\"" + key_ + "\",\"os\":\"linux\"};");
  EXPECT_NE(first->body.find("sessionStorage"), std::string::npos);
  // Same request as before, now the second load: it gets a working script whose key is null. The
  // page must have kept the key from its first load.
  auto again = load({{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(first_line(again->body),
            "window.__QUORLEN_BRIDGE__ = {\"key\":null,\"os\":\"linux\"};");
  EXPECT_EQ(again->body.find(key_), std::string::npos);
}

TEST_F(ShellHttpTest, ServesAssetsInsideTheScope) {
  fs::path take = data_folder() / "projects/p1/generated/take.wav";
  // The file is 14 bytes long, which the ranges below count on. Both ends of a range are included,
  // so bytes=4-7 is the four bytes "0123", reported as "bytes 4-7/14".
  testing::write_text(take, "RIFF0123456789");
  testing::write_text(data_folder() / "projects/p1/source/take.wav", "RIFF");
  auto get = [&](const fs::path& path, httplib::Headers extra = {}) {
    return client_->Get(at("/__quorlen__/asset/") + quorlen::percent_encode(path.string()) +
                            "?key=" + quorlen::percent_encode(key_),
                        with_cookie(std::move(extra)));
  };

  auto whole = get(take);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "RIFF0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  auto part = get(take, {{"Range", "bytes=4-7"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "0123");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4-7/14");

  // Starts past the last byte, which is number 13, so nothing of it can be served and the answer
  // is 416 rather than a shortened part.
  auto beyond = get(take, {{"Range", "bytes=100-200"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);

  // The two refusals differ: this file exists but lies outside the scope, hence 403. The next one
  // lies inside the scope but does not exist, hence 404.
  auto source = get(data_folder() / "projects/p1/source/take.wav");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->status, 403);
  auto missing = get(data_folder() / "temp/previews/gone.wav");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ShellHttpTest, EveryAnswerForbidsSniffingAndThePageForbidsFraming) {
  fs::path take = data_folder() / "temp/previews/take.wav";
  testing::write_text(take, "RIFF0123");
  const std::string asset = at("/__quorlen__/asset/") + quorlen::percent_encode(take.string()) +
                            "?key=" + quorlen::percent_encode(key_);
  // Each request is kept as a function and made when its row is reached, so the answers belong to
  // the row being checked. The page flag marks answers that are HTML for a browser tab, refusals
  // included; those must forbid framing, and the others must not carry the header at all.
  struct Case {
    const char* name;
    std::function<httplib::Result()> request;
    int status;
    bool page;
  };
  const Case cases[] = {
      {"the page", [&] { return client_->Get(at("/"), with_cookie()); }, 200, true},
      {"the page by name", [&] { return client_->Get(at("/index.html"), with_cookie()); }, 200,
       true},
      {"an image", [&] { return client_->Get(at("/brand/icon.png"), with_cookie()); }, 200, false},
      {"the bridge",
       [&] {
         return client_->Get(at("/__quorlen__/bridge.js"),
                             with_cookie({{"Sec-Fetch-Site", "same-origin"}}));
       },
       200, false},
      {"a command", [&] { return invoke("echo", "{}"); }, 200, false},
      {"a failed command", [&] { return invoke("fail", "{}"); }, 422, false},
      {"no cookie", [&] { return client_->Get(at("/")); }, 403, true},
      {"no such route",
       [&] { return client_->Post(at("/nothing"), with_cookie(), "", "text/plain"); }, 404, false},
      {"audio", [&] { return client_->Get(asset, with_cookie()); }, 200, false},
      {"audio out of range",
       [&] {
         return client_->Get(asset, with_cookie({{"Range", "bytes=100-"}}));
       },
       416, false},
      {"part of the audio",
       [&] {
         return client_->Get(asset, with_cookie({{"Range", "bytes=0-3"}}));
       },
       206, false},
      {"audio outside the scope",
       [&] {
         return client_->Get(at("/__quorlen__/asset/") + quorlen::percent_encode("/etc/hostname") +
                                 "?key=" + quorlen::percent_encode(key_),
                             with_cookie());
       },
       403, false},
      {"a spent launch", [&] { return client_->Get("/?launch=" + token_); }, 403, true},
      {"outside the session", [&] { return client_->Get("/", with_cookie()); }, 403, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.request();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), c.page ? "DENY" : "");
    // Exactly one: a browser may keep an answer whose headers disagree.
    EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    // No request the page starts elsewhere names the session's address.
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }

  // The event stream's header, read before its body.
  httplib::Client stream_client("127.0.0.1", port_);
  httplib::Headers stream_headers;
  // An event stream has no end of its own, so the request is cancelled from the response callback.
  // Returning false there stops it once the headers are copied, where waiting for the body would
  // block the test.
  stream_client.Get(
      at("/__quorlen__/events?key=") + quorlen::percent_encode(key_), with_cookie(),
      [&](const httplib::Response& r) {
        stream_headers = r.headers;
        return false;
      },
      [](const char*, size_t) { return false; });
  auto nosniff = stream_headers.find("X-Content-Type-Options");
  ASSERT_NE(nosniff, stream_headers.end());
  EXPECT_EQ(nosniff->second, "nosniff");
  EXPECT_EQ(stream_headers.count("Cache-Control"), 1u);
  auto cache = stream_headers.find("Cache-Control");
  ASSERT_NE(cache, stream_headers.end());
  EXPECT_EQ(cache->second, "no-store");
}

TEST_F(ShellHttpTest, EventsAndAssetsNeedTheKeyBesideTheCookie) {
  fs::path take = data_folder() / "temp/previews/take.wav";
  testing::write_text(take, "RIFF0123");
  const std::string asset = at("/__quorlen__/asset/") + quorlen::percent_encode(take.string());
  // As long as the real key, so its content and not its length is what gets it refused.
  const std::string wrong = std::string(key_.size(), 'x');
  struct Case {
    std::string target;
    httplib::Headers extra;
    int status;
  };
  // For events and assets the key counts only in the query: the rows that send the right key as a
  // header are refused. A browser's EventSource and media elements cannot add a header of their
  // own, so the address has to carry it.
  const Case cases[] = {
      {at("/__quorlen__/events"), {}, 403},
      {at("/__quorlen__/events?key=") + quorlen::percent_encode(wrong), {}, 403},
      {at("/__quorlen__/events?key="), {{"Quorlen-Key", key_}}, 403},
      {asset, {}, 403},
      {asset + "?key=" + quorlen::percent_encode(wrong), {}, 403},
      {asset, {{"Quorlen-Key", key_}}, 403},
      {asset + "?key=" + quorlen::percent_encode(key_), {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client_->Get(c.target, with_cookie(c.extra));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body.find("RIFF"), std::string::npos);
    }
  }
}

TEST_F(ShellHttpTest, RangeIsReadOnlyAfterTheChecks) {
  fs::path take = data_folder() / "temp/previews/take.wav";
  testing::write_text(take, "RIFF0123");
  const std::string target = at("/__quorlen__/asset/") + quorlen::percent_encode(take.string()) +
                             "?key=" + quorlen::percent_encode(key_);
  std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // The Range header cannot be read, which would give 416 if it were looked at. A 403 in the first
  // two rows shows that cookie and Host are checked first, so a refused request learns nothing
  // about the file.
  const Case cases[] = {
      {"no cookie", {{"Range", "bytes=zz"}}, 403},
      {"foreign host", {{"Range", "bytes=zz"}, {"Cookie", cookie_}, {"Host", "evil:" + port}}, 403},
      {"checked", {{"Range", "bytes=zz"}, {"Cookie", cookie_}}, 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_->Get(target, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST_F(ShellHttpTest, StreamsEventsToThePage) {
  std::mutex mutex;
  std::condition_variable got;
  std::string received;
  std::atomic<bool> done{false};
  httplib::Client stream_client("127.0.0.1", port_);
  // The stream needs a thread of its own because Get returns only when the stream ends. Returning
  // false from the receiver ends it too, but only when more data arrives.
  std::thread reader([&] {
    stream_client.Get(at("/__quorlen__/events?key=") + quorlen::percent_encode(key_),
                      {{"Cookie", cookie_}}, [&](const char* data, size_t size) {
                        std::lock_guard lock(mutex);
                        received.append(data, size);
                        got.notify_all();
                        return !done.load();
                      });
  });
  // One event on the wire: a line with its name, a line with its data, and the empty line that
  // closes it. Searching for the whole text shows that the payload is neither re-encoded nor
  // split.
  const std::string want = "event: job-progress\ndata: {\"jobId\":\"j\"}\n\n";
  {
    std::unique_lock lock(mutex);
    // The stream may not be open yet: emit again until it arrives.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.find(want) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      // The lock is released while emitting, so the reader can take the mutex and store what
      // arrives. An event emitted before the stream is open does not reach it, hence the repeats
      // every 100 ms for up to 10 seconds.
      lock.unlock();
      app_->emit("job-progress", R"({"jobId":"j"})");
      lock.lock();
      got.wait_for(lock, 100ms, [&] { return received.find(want) != std::string::npos; });
    }
    EXPECT_NE(received.find(want), std::string::npos);
  }
  // The page's own emit reaches the stream too.
  auto res = invoke("shell:event.emit", R"({"event":"page-said","payload":{"a":[1,2]}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(got.wait_for(lock, 10s, [&] {
      return received.find("event: page-said\ndata: {\"a\":[1,2]}\n\n") != std::string::npos;
    }));
  }
  // The flag alone would take effect only at the next piece of data. Stopping the application ends
  // the stream itself, so the reader returns and can be joined.
  done = true;
  app_->stop();
  reader.join();
}

// Keeps two requests open, a stream and a held command, and then stops the server. The end of the
// stream marks the moment to try a new connection, and the draining flag marks the moment to
// answer the held command. Each step waits for a signal, so the order does not depend on timing.
TEST_F(ShellHttpTest, ARequestReceivedBeforeTheStopIsAnsweredAndNoNewOneIsTaken) {
  // An event stream: its end tells that the stop has begun.
  std::mutex mutex;
  std::condition_variable changed;
  bool stream_open = false, stream_ended = false;
  httplib::Client stream_client("127.0.0.1", port_);
  std::thread reader([&] {
    stream_client.Get(
        at("/__quorlen__/events?key=") + quorlen::percent_encode(key_), with_cookie(),
        [&](const httplib::Response&) {
          std::lock_guard lock(mutex);
          stream_open = true;
          changed.notify_all();
          return true;
        },
        [](const char*, size_t) { return true; });
    // Reached when Get returns, that is, when the stream is over. The flag is set under the mutex
    // so that the waiting test thread cannot miss the change.
    std::lock_guard lock(mutex);
    stream_ended = true;
    changed.notify_all();
  });
  std::optional<httplib::Result> answered;
  // This thread uses client_ until its answer comes, so the other requests of this test go through
  // clients of their own. The result is read only after the thread has been joined.
  std::thread caller([&] { answered.emplace(invoke("held", R"({"edit":"typed last"})")); });
  ASSERT_TRUE(wait_for_held());
  {
    // The stream has to be open before the stop begins, or its end could not serve as the sign
    // that the stop is under way.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return stream_open; }));
  }

  std::thread stopper = stop_in_background();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return stream_ended; }));
  }
  // The stop has begun: a new connection is refused.
  httplib::Client late("127.0.0.1", port_);
  late.set_connection_timeout(2s);
  auto refused = late.Get(at("/"), with_cookie());
  EXPECT_FALSE(refused);
  if (refused) ADD_FAILURE() << "answered " << refused->status;

  // The request received before the stop still gets its answer, given once the stop waits
  // for it: a stop that does not wait has cut it by then.
  {
    std::unique_lock lock(seen->mutex);
    EXPECT_TRUE(wait_for_drain_or_stop(lock));
    // The responder is there because wait_for_held() succeeded, and the lock from the wait above
    // is still held. The answer given now must reach the client whole, with its usual headers.
    seen->held->resolve(R"("stored")");
  }
  caller.join();
  stopper.join();
  reader.join();
  ASSERT_TRUE(answered.has_value());
  ASSERT_TRUE(*answered) << httplib::to_string(answered->error());
  EXPECT_EQ((*answered)->status, 200);
  EXPECT_EQ((*answered)->body, R"("stored")");
  EXPECT_EQ((*answered)->get_header_value("Cache-Control"), "no-store");
}

// A program whose stored language is Chinese from before this start.
class ShellChosenBeforeTheStartTest : public ShellHttpTest {
 protected:
  void configure(Builder& builder) override {
    builder.chosen_locale([](Application&) { return std::optional<std::string>("zh-CN"); });
  }
};

// The server's pages are in the stored language before the page has run any command: the
// start asks for it.
TEST_F(ShellChosenBeforeTheStartTest, TheServersPagesAreInTheStoredLanguageFromTheStart) {
  httplib::Client fresh("127.0.0.1", port_);
  // The browser asks for English and no command has run yet, so a Chinese page can only come from
  // the language read at the start.
  auto outside = fresh.Get("/", {{"Accept-Language", "en-US,en;q=0.9"}});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
  EXPECT_NE(outside->body.find("此地址不属于 Quorlen"), std::string::npos) << outside->body;
  EXPECT_NE(outside->body.find("<html lang=\"zh-CN\">"), std::string::npos);
}

class ShellDrainTest : public ShellHttpTest {
 protected:
  // A deadline of 200 ms lets stop() give up well inside the 30 seconds the test is ready to wait.
  void configure(Builder& builder) override { builder.drain_deadline(200ms); }
};

// The held command is left unanswered on purpose. stop() must return all the same, and the client
// must see its connection end without an answer, which is why the result is expected to be false.
TEST_F(ShellDrainTest, AnAnswerThatNeverComesIsCutAtTheDrainDeadline) {
  std::optional<httplib::Result> answered;
  std::thread caller([&] { answered.emplace(invoke("held", "{}")); });
  ASSERT_TRUE(wait_for_held());
  std::thread stopper = stop_in_background();
  {
    // stop() waits for the request, then returns although it was never answered.
    std::unique_lock lock(seen->mutex);
    EXPECT_TRUE(seen->held_cv.wait_for(lock, 30s, [] { return seen->stopped; }))
        << "the stop waits past its deadline";
    // Shows that stop() did wait for the request before cutting it. Returning at once, without a
    // drain, would also set stopped and would pass the check above.
    EXPECT_TRUE(seen->draining);
    // A late answer finds the connection gone (and ends a stop that would wait for ever).
    seen->held->resolve("null");
  }
  stopper.join();
  caller.join();
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(*answered);
}

TEST(ShellRun, SetupFailureEndsWithStatusOne) {
  // In this style the child process starts the test program afresh and runs only this test up to
  // the statement below. A plain fork would copy a process in which earlier tests have used
  // threads, with locks possibly left held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedDataHome home;
  // run() itself must end the process with status 1. Status 3 is reached only when the build fails
  // or run() returns, so the two outcomes cannot be confused. The pattern is anchored at both
  // ends, so nothing else may be printed to standard error.
  EXPECT_EXIT(
      {
        // This process ends in _Exit, past every destructor, and nothing here writes to its
        // data home: the folder goes first.
        std::filesystem::remove(home.path());
        auto app = Builder("k").setup(&failing_setup).build(test_context());
        if (app) (*app)->run();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1),
      "^Failed to setup app: error encountered during setup hook: database_open_failed\n$");
}

// A desktop session's 1024 open files are too few for the page under a flood: the start
// takes the hard limit.
TEST(ShellRun, TheStartRaisesTheOpenFilesLimitToTheHardOne) {
  testing::ScopedDataHome home;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Lowers the soft limit so that the start has something to raise; the hard limit stays as it
  // was. The smaller of the two values is taken because a soft limit above the hard one is
  // rejected.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto app = Builder("k").build(test_context());
  ASSERT_TRUE(app);
  EXPECT_TRUE((*app)->serve());
  rlimit during{};
  // Read while the application is still serving, so it is the limit the server works with. The
  // application is then ended before the old limit is put back.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &during), 0);
  app->reset();
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(during.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace quorlen::shell

namespace quorlen::shell {
namespace {

TEST(ByteRange, ReadsOneRangeOfTheFile) {
  struct Case {
    const char* header;
    bool satisfiable, partial;
    std::uintmax_t first, length;
  };
  // All rows read a file of 100 bytes, numbered 0 to 99. An end past the file is cut: 90-200 gives
  // 10 bytes from 90. A suffix counts from the end: -5 starts at 95, and -500 covers the whole
  // file yet still counts as partial. A start at 100, a reversed range, an unreadable number and a
  // suffix of zero cannot be satisfied. Two ranges at once ask for the whole file, not partial.
  const Case cases[] = {
      {"", true, false, 0, 100},
      {"bytes=0-", true, true, 0, 100},
      {"bytes=10-19", true, true, 10, 10},
      {"bytes=90-200", true, true, 90, 10},
      {"bytes=-5", true, true, 95, 5},
      {"bytes=-500", true, true, 0, 100},
      {"bytes=100-", false, false, 0, 0},
      {"bytes=20-10", false, false, 0, 0},
      {"bytes=x-1", false, false, 0, 0},
      {"bytes=-0", false, false, 0, 0},
      {"bytes=0-1,5-6", true, false, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange r = parse_byte_range(c.header, 100);
    EXPECT_EQ(r.satisfiable, c.satisfiable);
    // For a range that cannot be satisfied only the flag matters, so the other fields are not
    // compared.
    if (!c.satisfiable) continue;
    EXPECT_EQ(r.partial, c.partial);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.length, c.length);
  }
}

}  // namespace
}  // namespace quorlen::shell

/*
 * Runs the update check against fake servers and pins down the status it reports, the requests it
 * sends and the cache file it leaves. The fixture ties a temporary data folder, a movable clock
 * and the fake service into one context. A test sets the answer, runs a check, then compares the
 * status and the number of requests. Where the exact bytes of a response matter, a raw TLS server
 * takes the place of the fake. The cache and the request log last for a whole test, so loops use
 * manual checks and count requests as a difference from the number before.
 */
#include "infrastructure/update/update_check.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "infrastructure/update/testing/update_fake.h"
#include "infrastructure/update/update_config.h"
#include "platform/net/testing/fake_proxy.h"
#include "platform/net/testing/raw_tls_server.h"

namespace quorlen::update {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

constexpr std::int64_t kNow = 1'700'000'000'123;  // 2023-11-14T22:13:20.123Z
// The form in which a status shows kNow: the milliseconds are kept and UTC is written as +00:00,
// not Z.
constexpr const char* kCheckedAt = "2023-11-14T22:13:20.123+00:00";

// Copied into a std::string because a string_view cannot be joined to a literal with +.
std::string host() { return std::string(update_host()); }
std::string https(std::string_view path) { return "https://" + host() + std::string(path); }

// A valid answer with the given members replaced or added (raw JSON values).
std::string answer_with(const std::vector<std::pair<std::string, std::string>>& members) {
  // The defaults describe an up-to-date service. Values are raw JSON, so strings carry their own
  // quotes, and a test can pad or escape what lies inside them.
  std::vector<std::pair<std::string, std::string>> all = {
      {"ok", "true"},
      {"available", "false"},
      {"currentVersion", "\"1.0.0\""},
      {"latestVersion", "\"1.0.0\""},
      {"notes", "null"},
      {"publishedAt", "null"},
      {"downloadUrl", "\"" + https("/download") + "\""},
      {"message", "\"fine\""},
  };
  for (const auto& [key, value] : members) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.first == key; });
    // The marker drops the key altogether, which lets a test tell a missing member from one that
    // is null.
    if (value == "<absent>") {
      if (it != all.end()) all.erase(it);
    } else if (it != all.end()) {
      it->second = value;
    } else {
      // A key outside the defaults goes last. This is how the extra-key case gets its ninth
      // member. A repeated key cannot be made here, since a known key is replaced.
      all.emplace_back(key, value);
    }
  }
  std::string out = "{";
  for (const auto& [key, value] : all) {
    // Only the opening brace is there before the first member, so a longer text means a comma is
    // due.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The clock lambda reads now_ whenever it is called, so a test can move time between checks. It
  // captures the fixture, so a context must not outlive the test that made it.
  UpdateCheckContext context() {
    UpdateCheckContext c = default_update_context(
        dir_.path(), [this] { return now_; }, fake_.seam());
    c.budget = budget_;
    return c;
  }
  // Manual by default, because a manual check asks the service even when the previous one has just
  // filled the cache.
  UpdateStatus check(bool manual = true) { return run_update_check(context(), manual); }
  fs::path cache_file() const { return dir_ / "cache" / "software-update-status.json"; }

  TempDir dir_;
  testing::UpdateFake fake_;
  std::int64_t now_ = kNow;
  std::chrono::milliseconds budget_ = kUpdateBudget;
};

TEST_F(UpdateCheckTest, AsksTheServiceWithItsQueryAndCachesTheStatus) {
  // The download address names port 443 and carries a query and a fragment. The expected status
  // has dropped the default port and kept the other two.
  fake_.answer_json(answer_with({{"available", "true"},
                                 {"latestVersion", "\"1.2.0\""},
                                 {"notes", "\"Faster.\""},
                                 {"publishedAt", "\"2023-11-01\""},
                                 {"downloadUrl", "\"https://" + host() + ":443/get?x=1#f\""}}));
  const UpdateStatus status = check();
  // Comparing the whole text also fixes the order of the members and the null written for an empty
  // errorCode. The service's message has no place in the status.
  EXPECT_EQ(serialize_update_status(status),
            R"({"state":"available","currentVersion":"1.0.0","latestVersion":"1.2.0",)"
            R"("updateAvailable":true,"publishedAt":"2023-11-01","lastCheckedAt":")" +
                std::string(kCheckedAt) + R"(","notes":"Faster.","downloadPageUrl":")" +
                https("/get?x=1#f") + R"(","errorCode":null})");
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/update/check?product=Quorlen&current_version=1.0.0");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].user_agent, "Quorlen/1.0.0");
  // The endpoint is stored beside the status, so that a later load can tell which service the
  // status came from.
  EXPECT_EQ(read_text(cache_file()), R"({"serviceApiUrl":")" + update_endpoint() +
                                         R"(","status":)" + serialize_update_status(status) + "}");
  EXPECT_EQ(load_update_status(dir_.path(), update_endpoint()), status);
}

TEST_F(UpdateCheckTest, AnswersAreCheckedStrictly) {
  // The last two members are compared only when the state is not "error". Left out, they expect
  // the status to hold no such value.
  struct Case {
    const char* name;
    std::string body;
    const char* state;  // "error" means UPDATE_RESPONSE_INVALID
    std::optional<std::string> latest = std::nullopt;
    std::optional<std::string> download = std::nullopt;
  };
  const std::string long_message(2049, 'm');
  // The available flag has to agree with the version comparison: true with 1.0.0 is refused, and
  // so is false with 1.1.0. Build metadata counts as newer here, so 1.0.0+hotfix is an update to
  // 1.0.0. The current version may be padded or read "v1.0", while the latest version may not. The
  // length cases sit on either side of a limit: "0.9.0-" is 6 bytes, so 58 letters make 64 and
  // pass, and 59 make 65 and fail.
  const Case cases[] = {
      {"up to date", answer_with({}), "up_to_date", "1.0.0"},
      {"current with blanks", answer_with({{"currentVersion", "\" 1.0.0 \""}}), "up_to_date",
       "1.0.0"},
      {"current as v1.0", answer_with({{"currentVersion", "\"v1.0\""}}), "up_to_date", "1.0.0"},
      {"another current version", answer_with({{"currentVersion", "\"1.0.1\""}}), "error"},
      {"current with build metadata", answer_with({{"currentVersion", "\"1.0.0+b1\""}}), "error"},
      {"available but the same version", answer_with({{"available", "true"}}), "error"},
      {"available without a version",
       answer_with({{"available", "true"}, {"latestVersion", "<absent>"}}), "error"},
      {"newer but not available", answer_with({{"latestVersion", "\"1.1.0\""}}), "error"},
      {"older keeps its version", answer_with({{"latestVersion", "\"0.9.0\""}}), "up_to_date",
       "0.9.0"},
      {"newer by build metadata",
       answer_with({{"available", "true"}, {"latestVersion", "\"1.0.0+hotfix\""}}), "available",
       "1.0.0+hotfix", https("/download")},
      {"a pre-release is older", answer_with({{"latestVersion", "\"1.0.0-rc.1\""}}), "up_to_date",
       "1.0.0-rc.1"},
      {"latest does not parse", answer_with({{"latestVersion", "\"soon\""}}), "error"},
      {"latest padded", answer_with({{"latestVersion", "\" 0.9.0 \""}}), "error"},
      {"latest ending in a no-break space", answer_with({{"latestVersion", "\"0.9.0\xC2\xA0\""}}),
       "error"},
      {"latest ending in an em space", answer_with({{"latestVersion", "\"0.9.0\\u2003\""}}),
       "error"},
      {"latest ending in an ideographic space",
       answer_with({{"latestVersion", "\"0.9.0\xE3\x80\x80\""}}), "error"},
      {"latest with a sign inside", answer_with({{"latestVersion", "\"0.9.0-rc_1\""}}), "error"},
      {"latest with a v", answer_with({{"available", "true"}, {"latestVersion", "\"v2.0\""}}),
       "error"},
      {"latest of 64 bytes",
       answer_with({{"latestVersion", "\"0.9.0-" + std::string(58, 'a') + "\""}}), "up_to_date",
       "0.9.0-" + std::string(58, 'a')},
      {"latest of 65 bytes",
       answer_with({{"latestVersion", "\"0.9.0-" + std::string(59, 'a') + "\""}}), "error"},
      {"latest of 200,006 bytes",
       answer_with({{"latestVersion", "\"0.9.0-" + std::string(200000, 'a') + "\""}}), "error"},
      {"an extra key", answer_with({{"extra", "1"}}), "error"},
      {"a key twice", answer_with({}).insert(1, "\"ok\":true,"), "error"},
      {"no message", answer_with({{"message", "<absent>"}}), "error"},
      {"message too long", answer_with({{"message", "\"" + long_message + "\""}}), "error"},
      {"not ok", answer_with({{"ok", "false"}}), "error"},
      {"download on another host",
       answer_with({{"downloadUrl", "\"https://other.example/download\""}}), "error"},
      {"download with a user",
       answer_with({{"downloadUrl", "\"https://someone@" + host() + "/download\""}}), "error"},
      {"download over http", answer_with({{"downloadUrl", "\"http://" + host() + "/d\""}}),
       "error"},
      {"download host in other letter case",
       answer_with({{"available", "true"},
                    {"latestVersion", "\"2.0\""},
                    {"downloadUrl", "\"https://" +
                                        [] {
                                          // The host is sent in capitals and expected back as
                                          // update_host() spells it, while the path keeps its
                                          // capital D.
                                          std::string upper = host();
                                          for (char& c : upper)
                                            c = static_cast<char>(std::toupper(c));
                                          return upper;
                                        }() +
                                        "/D\""}}),
       "available", "2.0", https("/D")},
      {"array form", R"([true,false,"1.0.0",null,null,null,")" + https("/d") + R"(","fine"])",
       "up_to_date"},
      {"not JSON", "<html>", "error"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the test output, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    fake_.answer_json(c.body);
    const UpdateStatus status = check();
    EXPECT_EQ(status.state, c.state);
    // The program's own version is reported, even where the answer spelled it " 1.0.0 " or "v1.0"
    // or named another one.
    EXPECT_EQ(status.current_version, "1.0.0");
    EXPECT_EQ(status.last_checked_at, kCheckedAt);
    // Wrapped in a std::string because comparing two char pointers would compare addresses, not
    // text.
    if (std::string(c.state) == "error") {
      EXPECT_EQ(status.error_code, "UPDATE_RESPONSE_INVALID");
      EXPECT_FALSE(status.update_available);
      EXPECT_FALSE(status.latest_version.has_value());
    } else {
      EXPECT_EQ(status.error_code, std::nullopt);
      EXPECT_EQ(status.latest_version, c.latest);
      EXPECT_EQ(status.update_available, std::string(c.state) == "available");
      // An up-to-date status holds no download address, although the answers behind it carry one.
      EXPECT_EQ(status.download_page_url, c.download);
    }
  }
}

TEST_F(UpdateCheckTest, BodiesPastTheCapAreRefusedAnnouncedOrNot) {
  // Trailing blanks leave the JSON valid, so size is the only thing that can get the body refused.
  // The size must be at least that of the plain answer, or the subtraction wraps round.
  auto padded = [](std::size_t size) {
    std::string body = answer_with({});
    body.append(size - body.size(), ' ');
    return body;
  };
  struct Case {
    std::size_t size;
    bool chunked;
    const char* state;
  };
  // 262144 is 256 * 1024. Exactly that many bytes pass and one more fails, with a length announced
  // or without. In chunked form the excess shows only as the bytes arrive.
  const Case cases[] = {
      {262144, false, "up_to_date"},
      {262145, false, "error"},
      {262144, true, "up_to_date"},
      {262145, true, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " announced"));
    const std::string body = padded(c.size);
    // The body and the flag are captured by value, and the body again by the provider, because the
    // server calls the provider after this handler has returned.
    fake_.answer([body, chunked = c.chunked](const httplib::Request&, httplib::Response& res) {
      if (!chunked) return res.set_content(body, "application/json");
      res.set_chunked_content_provider("application/json", [body](size_t, httplib::DataSink& sink) {
        // Pieces of 10,000 bytes, no length announced.
        for (size_t at = 0; at < body.size(); at += 10000) {
          // For 262,144 bytes this makes 26 full pieces and a last one of 2,144.
          sink.write(body.data() + at, std::min<size_t>(10000, body.size() - at));
        }
        // Ends the chunked body. Without it the client could not tell that the answer is complete.
        sink.done();
        return true;
      });
    });
    const UpdateStatus status = check();
    EXPECT_EQ(status.state, c.state);
    if (status.state == "error") {
      EXPECT_EQ(status.error_code, "UPDATE_RESPONSE_INVALID");
    }
  }
}

TEST_F(UpdateCheckTest, RedirectsAreFollowedTwiceAndOnlyToTheUpdateHost) {
  struct Case {
    const char* name;
    std::vector<std::string> hops;  // Location of each redirect, in order
    const char* error;              // null: the final answer is read
    bool page = false;              // each redirect carries a small HTML page
  };
  const Case cases[] = {
      {"two redirects", {https("/r1"), "/r2"}, nullptr},
      {"two redirects with pages", {https("/r1"), "/r2"}, nullptr, true},
      {"a third redirect", {https("/r1"), https("/r2"), https("/r3")}, "UPDATE_NETWORK_REDIRECTED"},
      {"a third redirect with a page",
       {https("/r1"), https("/r2"), https("/r3")},
       "UPDATE_NETWORK_REDIRECTED",
       true},
      {"to http", {"http://" + host() + "/r1"}, "UPDATE_NETWORK_REDIRECTED"},
      {"to another host", {"https://other.example/r1"}, "UPDATE_NETWORK_REDIRECTED"},
      {"to another host with a page",
       {"https://other.example/r1"},
       "UPDATE_NETWORK_REDIRECTED",
       true},
      // Nothing is sent to such an address: its credentials would go with it.
      {"to a URL with a user", {"https://user@" + host() + "/r1"}, "UPDATE_NETWORK_REDIRECTED"},
      {"to a URL with a user and password",
       {"https://user:secret@" + host() + "/r1"},
       "UPDATE_NETWORK_REDIRECTED"},
      // The fake answers there too: nothing connects to port 0.
      {"to port 0 of the update host",
       {"https://" + host() + ":0/r1"},
       "UPDATE_NETWORK_REDIRECTED"},
      {"to port 0 after a redirect followed",
       {"/r1", "//" + host() + ":00/r2"},
       "UPDATE_NETWORK_REDIRECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string final_body = answer_with({});
    fake_.answer([&c, final_body](const httplib::Request& req, httplib::Response& res) {
      // The path tells how many redirects came before: the check's own path gives 0 and "/r2"
      // gives 2. Every hop's path therefore has to be /r and its number, or stoul throws or picks
      // the wrong hop.
      std::size_t index = req.path == "/api/update/check" ? 0 : std::stoul(req.path.substr(2));
      if (index < c.hops.size()) {
        res.set_redirect(c.hops[index], 302);
        // The page gives the redirect a body of its own, which must not change whether it is
        // followed or which error is reported.
        if (c.page) {
          res.set_content("<html><body><a href=\"" + c.hops[index] + "\">Moved</a></body></html>",
                          "text/html");
        }
        return;
      }
      res.set_content(final_body, "application/json");
    });
    // The fake keeps counting over all cases, so each case measures from here. With three hops,
    // the first request and the two redirects followed make 3, and the address of the third
    // redirect is not asked. A first redirect that is refused leaves 1.
    const std::size_t before = fake_.request_count();
    const UpdateStatus status = check();
    if (c.error == nullptr) {
      EXPECT_EQ(status.state, "up_to_date");
      // One request for each redirect and one for the final answer, so two hops make 3.
      EXPECT_EQ(fake_.request_count() - before, c.hops.size() + 1);
    } else {
      EXPECT_EQ(status.state, "error");
      EXPECT_EQ(status.error_code, c.error);
      // Up to the redirect not followed; past the limit of two followed.
      EXPECT_EQ(fake_.request_count() - before, std::min<std::size_t>(c.hops.size(), 3));
    }
  }
}

TEST_F(UpdateCheckTest, ARedirectToAnAddressTheParsersReadApartIsNotFollowed) {
  // Any host that gets asked claims a newer version.
  const std::string elsewhere = answer_with(
      {{"available", "true"}, {"latestVersion", "\"9.9.9\""}, {"notes", "\"From elsewhere.\""}});
  // A parser that treats a backslash as a slash finds the update host in the first two forms. One
  // that takes everything before the @ as user information finds other.example. The last two lead
  // to the update host either way, yet the empty user or the backslash is enough for a refusal.
  const std::string forms[] = {
      "https://" + host() + "\\@other.example/x",
      "https://" + host() + ":443\\@other.example/x",
      "https://@" + host() + "/x",
      "https://" + host() + "\\@" + host() + "/x",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    fake_.answer([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/update/check") return res.set_redirect(form, 302);
      res.set_content(elsewhere, "application/json");
    });
    const std::size_t before = fake_.request_count();
    const UpdateStatus status = check();
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(status.error_code, "UPDATE_NETWORK_REDIRECTED");
    // Would fail if any answer other than the redirect had been read, since that answer is the
    // only source of 9.9.9.
    EXPECT_NE(status.latest_version, "9.9.9");
    EXPECT_EQ(status.notes, std::nullopt);
    EXPECT_EQ(fake_.request_count() - before, 1u);
  }
  // Looks over the requests of all four forms together: each went to the update host, and none
  // carried an Authorization header.
  for (const auto& seen : fake_.requests()) {
    EXPECT_EQ(seen.host, host());
    EXPECT_FALSE(seen.authorization) << seen.target;
  }
}

TEST_F(UpdateCheckTest, ARedirectIsFollowedToItsAddressAsCheckedNeverAsWritten) {
  struct Case {
    const char* location;  // after the update host
    const char* asked;     // the request target that follows
  };
  // The backslash becomes a slash. In the second row %2e%2E counts as "..", which takes away "/a"
  // and leaves "/next/step".
  const Case cases[] = {
      {"/next\\step", "/next/step"},
      {"/a/%2e%2E/next/step", "/next/step"},
  };
  const std::string final_body = answer_with({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    fake_.answer([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/update/check") return res.set_redirect(https(c.location), 302);
      // The target is compared, not the path, because the server library decodes the path and
      // would hide how the address was really sent. Any other spelling falls through to the 404
      // and turns the check into an error.
      if (req.target == c.asked) return res.set_content(final_body, "application/json");
      res.status = 404;
    });
    const std::size_t before = fake_.request_count();
    const UpdateStatus status = check();
    // Prints the error code when the state is wrong, as the state alone would not say why.
    EXPECT_EQ(status.state, "up_to_date") << status.error_code.value_or("");
    const auto seen = fake_.requests();
    ASSERT_EQ(seen.size() - before, 2u);
    EXPECT_EQ(seen.back().target, c.asked);
  }
}

TEST_F(UpdateCheckTest, ARedirectWhoseLocationABareLineBreakSplitsIsNotFollowed) {
  // In the last two lines the address is /next if cut at the break and /next.json if the break is
  // dropped, so there is no single reading to follow.
  const std::string lines[] = {
      // libcurl reads a header "https" after the line feed and would follow the first part.
      "Location: " + https("/next") + "\nhttps://other.example/x",
      "Location: " + https("/next") + "\n.json",
      "Location: " + https("/next") + "\r.json",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // Every host and port answers here, so an address followed is seen.
    platform::testing::RawTlsServer raw({host(), "other.example"});
    // The break sits inside an otherwise well-formed head, so only the Location can be the reason
    // for the refusal.
    raw.push("HTTP/1.1 302 Found\r\n" + line + "\r\nContent-Length: 0\r\n\r\n");
    const std::string body = answer_with({});
    // A valid answer waits behind the redirect. Following it would end in "up_to_date" and a
    // second request head, and the expectations below rule out both.
    raw.push("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    UpdateCheckContext c = context();
    c.seam = raw.seam();
    const UpdateStatus status = run_update_check(c, true);
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(status.error_code, "UPDATE_NETWORK_REDIRECTED");
    EXPECT_EQ(raw.heads().size(), 1u);
  }
}

TEST_F(UpdateCheckTest, AnEndpointWithAUserSendsNoNameOrPassword) {
  UpdateCheckContext c = context();
  // Only the user and password differ from the normal endpoint, and the fake has a good answer
  // ready. No request at all means that neither of them was sent.
  c.endpoint = "https://user:secret@" + host() + "/api/update/check";
  fake_.answer_json(answer_with({}));
  const UpdateStatus status = run_update_check(c, true);
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(UpdateCheckTest, FailuresBecomeCachedErrorStatuses) {
  // The body is a valid answer, so the error can come only from the status 503.
  fake_.answer_json(answer_with({}), 503);
  UpdateStatus status = check();
  EXPECT_EQ(
      serialize_update_status(status),
      R"({"state":"error","currentVersion":"1.0.0","latestVersion":null,)"
      R"("updateAvailable":false,"publishedAt":null,"lastCheckedAt":")" +
          std::string(kCheckedAt) +
          R"(","notes":null,"downloadPageUrl":null,"errorCode":"UPDATE_SERVICE_UNAVAILABLE"})");
  // A failed check is cached as well, and loads back equal to what the check returned.
  EXPECT_EQ(load_update_status(dir_.path(), update_endpoint()), status);

  // A service that never answers within the budget.
  budget_ = std::chrono::milliseconds(300);
  // The handler blocks until release(), so the budget of 300 ms runs out first. The release has to
  // come after the check, or the answer could arrive in time.
  fake_.hold();
  fake_.answer([this](const httplib::Request&, httplib::Response& res) {
    fake_.wait_while_held();
    res.set_content("{}", "application/json");
  });
  EXPECT_EQ(check().error_code, "UPDATE_NETWORK_UNAVAILABLE");
  fake_.release();

  // Nothing listening where the seam points.
  UpdateCheckContext offline = context();
  // This is libcurl's connect-to form, host:port:new host:new port. Connections meant for port 443
  // of the update host go to port 1 of this machine, while the URL stays the same.
  offline.seam->connect_to = {host() + ":443:127.0.0.1:1"};
  EXPECT_EQ(run_update_check(offline, true).error_code, "UPDATE_NETWORK_UNAVAILABLE");
}

TEST_F(UpdateCheckTest, EachStatusThatIsNoAnswerOfTheServiceIsSaidAsWhatItIs) {
  struct Case {
    int status;
    const char* error;
  };
  // 407 and 511 both ask for a sign-in to the network, so they share a code. 300 is in the
  // redirect range but is reported like 404 and 503, not as a redirect.
  const Case cases[] = {
      {304, "UPDATE_ANSWER_UNUSABLE"},     {421, "UPDATE_ANSWER_UNUSABLE"},
      {407, "UPDATE_NETWORK_SIGN_IN"},     {511, "UPDATE_NETWORK_SIGN_IN"},
      {503, "UPDATE_SERVICE_UNAVAILABLE"}, {404, "UPDATE_SERVICE_UNAVAILABLE"},
      {300, "UPDATE_SERVICE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Sets a status and nothing else, so the code must follow from the number alone.
    fake_.answer([&c](const httplib::Request&, httplib::Response& res) { res.status = c.status; });
    const UpdateStatus status = check();
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(status.error_code, c.error);
  }
}

TEST_F(UpdateCheckTest, HeadsThatCannotBeTakenAsTheyStandAreRefused) {
  const std::string body = answer_with({});
  const std::string length = std::to_string(body.size());
  // Takes the length as text, so that a case can put a list where a single number belongs.
  auto head = [](const std::string& lengths) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + lengths +
           "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string answer;
    const char* error;  // null: the answer is read
    bool hold = false;  // the connection stays open after the answer
  };
  // Two equal lengths in a list mean the same as one, so that answer is read, while two different
  // ones are refused. The 103 head is interim: the check has to pass over it and read the 200
  // behind it.
  const Case cases[] = {
      // Taken for an interim head, it would hold the check to its budget.
      {"a switch of protocol nobody asked for",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
       "UPDATE_ANSWER_UNUSABLE", true},
      // libcurl would read the first length and take the answer.
      {"one Content-Length listing two lengths", head(length + ", 99999") + body,
       "UPDATE_RESPONSE_INVALID"},
      {"one length listed twice", head(length + ", " + length) + body, nullptr},
      {"early hints first", "HTTP/1.1 103 Early Hints\r\n\r\n" + head(length) + body, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::RawTlsServer raw({host()});
    // Holding the connection open in the 101 case keeps a closed connection from ending the check,
    // so the error has to come from the head itself.
    raw.push(c.answer, c.hold);
    UpdateCheckContext through = context();
    through.seam = raw.seam();
    const UpdateStatus status = run_update_check(through, true);
    if (c.error == nullptr) {
      EXPECT_EQ(status.state, "up_to_date");
    } else {
      EXPECT_EQ(status.state, "error");
      EXPECT_EQ(status.error_code, c.error);
    }
    // One head for each case shows that a refused answer is not asked for again.
    EXPECT_EQ(raw.heads().size(), 1u);
  }
}

TEST_F(UpdateCheckTest, AProxysSignInToTheTunnelIsSaidAsSuch) {
  platform::testing::FakeSignInProxy proxy;
  fake_.answer_json(answer_with({}));
  UpdateCheckContext through = context();
  // The fake service stays reachable behind the seam with a good answer ready, so the sign-in
  // error can come only from the proxy.
  through.seam->proxy = proxy.address();
  const UpdateStatus status = run_update_check(through, true);
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.error_code, "UPDATE_NETWORK_SIGN_IN");
  const std::vector<std::string> lines = proxy.request_lines();
  // The proxy refuses at CONNECT, before a tunnel exists. One line means no second try, and the
  // fake service sees no request.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("CONNECT ")) << lines[0];
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(UpdateCheckTest, AutomaticChecksAnswerACacheYoungerThanADay) {
  fake_.answer_json(answer_with({}));
  // This check fills the cache that the cases below start from.
  ASSERT_EQ(check().state, "up_to_date");
  ASSERT_EQ(fake_.request_count(), 1u);
  struct Case {
    std::int64_t offset_ms;
    bool manual;
    bool asks;
  };
  // A day is 86,400,000 ms. One millisecond less still answers from the cache, and the full day
  // asks again. A clock set 5 seconds back gives a negative age, which counts as young.
  const Case cases[] = {
      {86'399'999, false, false},  // 86,399 whole seconds
      {-5'000, false, false},      // checked "in the future"
      {0, true, true},             // a manual check always asks
      {86'400'000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset_ms);
    now_ = kNow + c.offset_ms;
    const std::size_t before = fake_.request_count();
    // Saved before the check because a case that asks writes a new status over the file, with its
    // own time of check.
    const std::string cached = read_text(cache_file());
    const UpdateStatus status = check(c.manual);
    EXPECT_EQ(fake_.request_count() - before, c.asks ? 1u : 0u);
    if (!c.asks) {
      // The clock has moved in these cases, so the old time shows that the status came from the
      // cache.
      EXPECT_EQ(status.last_checked_at, kCheckedAt);
    }
    now_ = kNow;
    // Put the first check's cache back for the next case.
    write_text(cache_file(), cached);
  }
}

TEST_F(UpdateCheckTest, AnUnwritableCacheStillAnswersTheStatus) {
  // With a plain file named "cache" in the data folder, no file can be created beneath that name,
  // so storing the status fails.
  write_text(dir_ / "cache", "a file where the folder belongs");
  fake_.answer_json(answer_with({}));
  EXPECT_EQ(check(false).state, "up_to_date");
  // An automatic check with the clock unmoved would be answered from the cache if there were one.
  // It asks again, which makes the second request.
  EXPECT_EQ(check(false).state, "up_to_date");
  EXPECT_EQ(fake_.request_count(), 2u);  // nothing was cached
  EXPECT_EQ(load_update_status(dir_.path(), update_endpoint()).state, "not_checked");
}

// Calls the two rules directly, without a server or the fixture. The address comes back
// normalised, so "/a/../b" becomes "/b", and a port such as 8443 is allowed and kept.
TEST(UpdateRules, DownloadUrlAndRedirectPolicy) {
  const std::string h = std::string(update_host());
  EXPECT_EQ(validate_download_url("https://" + h + "/a/../b", h), "https://" + h + "/b");
  EXPECT_EQ(validate_download_url("https://" + h + ":8443/x", h), "https://" + h + ":8443/x");
  EXPECT_FALSE(validate_download_url("https://:secret@" + h + "/x", h));
  EXPECT_FALSE(validate_download_url("not a url", h));
  // The number of entries decides here. One or two let the same address through and three refuse
  // it, which fits two redirects followed when the first request is counted too.
  const std::vector<std::string> one{"https://" + h + "/"};
  const std::vector<std::string> two{one[0], one[0]};
  const std::vector<std::string> three{one[0], one[0], one[0]};
  EXPECT_TRUE(update_redirect_policy("https://" + h + "/next", one, h));
  EXPECT_TRUE(update_redirect_policy("https://" + h + "/next", two, h));
  EXPECT_FALSE(update_redirect_policy("https://" + h + "/next", three, h));
  // Another host or port 0 is refused even while the number of redirects would still allow it.
  EXPECT_FALSE(update_redirect_policy("https://evil.example/next", one, h));
  EXPECT_FALSE(update_redirect_policy("https://" + h + ":0/next", one, h));
}

}  // namespace
}  // namespace quorlen::update

#include "platform/net/network_seam.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/testing/listen.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_tls.h"
#include "platform/net/redirect.h"
#include "platform/net/testing/fake_proxy.h"

namespace quorlen::platform {
namespace {

// A return that differs from the number of bytes handed in makes libcurl fail the transfer with a
// write error, so the full size * count goes back.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Fetch {
  CURLcode code = CURLE_OK;
  long status = 0;
  long refused_tunnel = 0;
  std::string body;
};

Fetch fetch(const std::string& url, const NetworkSeam& seam) {
  Fetch result;
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10000L);
  // Held in a named variable because curl keeps a pointer to the list, not a copy: it has to stay
  // alive through the transfer, and here it is freed only after the handle.
  CurlSlist list = apply_network_seam(handle, seam);
  result.code = curl_easy_perform(handle);
  // Both statuses have to be read before the cleanup, which destroys the handle. Without a
  // response from the server this one is 0.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  result.refused_tunnel = refused_tunnel_status(handle);
  curl_easy_cleanup(handle);
  return result;
}

class NetworkSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = quorlen::testing::make_test_tls(dir_.path(), {"api.example.test"});
    server_ = std::make_unique<httplib::SSLServer>(tls_.cert_file.c_str(), tls_.key_file.c_str());
    // Echoing the Host header lets a test see which name the client asked for, though the
    // connection went to 127.0.0.1.
    server_->Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      ++served_;
      res.set_content("hello " + req.get_header_value("Host"), "text/plain");
    });
    // Binding before the background thread starts gives the port early, so seam() can name it in
    // its entry.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = quorlen::testing::listen_in_background(*server_);
  }
  void TearDown() override {
    // The join would wait for good if the listening loop were not stopped first. Both come before
    // the members go, since the handler uses served_.
    server_->stop();
    thread_.join();
  }
  NetworkSeam seam(bool with_ca) const {
    NetworkSeam seam;
    seam.connect_to.push_back("api.example.test:443:127.0.0.1:" + std::to_string(port_));
    if (with_ca) seam.ca_file = tls_.ca_file;
    return seam;
  }

  quorlen::testing::TempDir dir_;
  quorlen::testing::TestTls tls_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  // Raised on the server's side and read by the test's thread.
  std::atomic<int> served_{0};
};

TEST_F(NetworkSeamTest, ReachesTheFakeUnderTheRealHostName) {
  Fetch result = fetch("https://api.example.test/hello", seam(true));
  ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "hello api.example.test");
}

// The handshake fails before any HTTP request is sent, so there is no body.
TEST_F(NetworkSeamTest, FakeIsNotTrustedWithoutTheTestAuthority) {
  Fetch result = fetch("https://api.example.test/hello", seam(false));
  EXPECT_EQ(result.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(result.code);
  EXPECT_TRUE(result.body.empty());
}

// The 407 answers the CONNECT itself, so no TLS session starts and the server behind the proxy
// counts no request.
TEST_F(NetworkSeamTest, ThroughItsProxyTheSeamAsksForATunnelAndReadsItsRefusal) {
  testing::FakeSignInProxy proxy;
  NetworkSeam through = seam(true);
  through.proxy = proxy.address();
  Fetch result = fetch("https://api.example.test/hello", through);
  EXPECT_NE(result.code, CURLE_OK);
  EXPECT_EQ(result.refused_tunnel, 407);
  EXPECT_TRUE(result.body.empty());
  const std::vector<std::string> lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("CONNECT ")) << lines[0];
  EXPECT_EQ(served_.load(), 0);
}

TEST_F(NetworkSeamTest, WithoutAProxyOfItsOwnTheSeamIgnoresTheEnvironments) {
  testing::FakeSignInProxy proxy;
  quorlen::testing::ScopedEnv lower("https_proxy", proxy.address());
  quorlen::testing::ScopedEnv upper("HTTPS_PROXY", proxy.address());
  quorlen::testing::ScopedEnv all("ALL_PROXY", proxy.address());
  // An exemption inherited from the machine could keep curl off the proxy and let the test pass
  // without proving anything, so this pair is set too.
  quorlen::testing::ScopedEnv none("no_proxy", "");
  quorlen::testing::ScopedEnv none_upper("NO_PROXY", "");
  Fetch result = fetch("https://api.example.test/hello", seam(true));
  ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.body, "hello api.example.test");
  EXPECT_EQ(result.refused_tunnel, 0);
  EXPECT_TRUE(proxy.request_lines().empty());
}

}  // namespace
}  // namespace quorlen::platform

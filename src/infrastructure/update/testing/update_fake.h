#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/listen.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_tls.h"
#include "infrastructure/update/update_config.h"
#include "platform/net/network_seam.h"

namespace quorlen::update::testing {

// A loopback HTTPS fake of the update service under the update host's name.
// Each test sets how it answers; it records what it was asked.
class UpdateFake {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  UpdateFake() {
    tls_ =
        quorlen::testing::make_test_tls(dir_.path(), {std::string(update_host()), "other.example"});
    server_ = std::make_unique<httplib::SSLServer>(tls_.cert_file.c_str(), tls_.key_file.c_str());
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.path, req.target, req.get_header_value("Accept"),
                             req.get_header_value("User-Agent"), req.get_header_value("Host"),
                             req.has_header("Authorization")});
        handler = handler_;
      }
      cv_.notify_all();
      if (handler) handler(req, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = quorlen::testing::listen_in_background(*server_);
  }
  ~UpdateFake() {
    release();
    server_->stop();
    thread_.join();
  }

  void answer(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Answers every request with body as JSON.
  void answer_json(std::string body, int status = 200) {
    answer([body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // Makes the next requests wait inside the fake until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // For handlers: waits while held.
  void wait_while_held() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !held_; });
  }
  // Waits until at least n requests arrived.
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }

  struct Seen {
    std::string path;
    std::string target;  // path and query as sent
    std::string accept;
    std::string user_agent;
    std::string host;
    bool authorization = false;  // an Authorization header came along
  };
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  // Routes the update host and other.example, on every port, to the fake.
  platform::NetworkSeam seam() const {
    platform::NetworkSeam seam;
    for (std::string host : {std::string(update_host()), std::string("other.example")}) {
      seam.connect_to.push_back(host + "::127.0.0.1:" + std::to_string(port_));
    }
    seam.ca_file = tls_.ca_file;
    return seam;
  }

 private:
  quorlen::testing::TempDir dir_;
  quorlen::testing::TestTls tls_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Handler handler_;
  bool held_ = false;
  std::vector<Seen> requests_;
};

}  // namespace quorlen::update::testing

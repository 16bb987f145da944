#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/net/testing/loopback_listener.h"

namespace quorlen::platform::testing {

// An HTTP proxy on 127.0.0.1 that asks every client to sign in: it reads the
// head of each request and answers a CONNECT with 407 (anything else with
// 400), going nowhere. It keeps the first line of every head it read.
class FakeSignInProxy {
 public:
  FakeSignInProxy();
  FakeSignInProxy(const FakeSignInProxy&) = delete;
  FakeSignInProxy& operator=(const FakeSignInProxy&) = delete;

  // "http://127.0.0.1:PORT", as a seam's proxy.
  std::string address() const;
  std::vector<std::string> request_lines();

 private:
  // Reads one request head from client and answers it; false once stopping.
  bool answer(int client);

  std::mutex mutex_;
  std::vector<std::string> lines_;
  LoopbackListener listener_;
};

}  // namespace quorlen::platform::testing

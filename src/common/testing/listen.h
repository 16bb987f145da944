#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quorlen::testing {

// Runs a bound cpp-httplib server's accept loop on a thread and returns once
// the loop runs: a stop() before that is lost, and joining would wait for ever.
template <typename Server>
std::thread listen_in_background(Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::yield();
  }
  return thread;
}

}  // namespace quorlen::testing

#pragma once

#include <functional>
#include <thread>

namespace quorlen::platform::testing {

// A listening socket on 127.0.0.1 at a port of the kernel's choosing, served
// one connection at a time on a thread of its own until it goes. The owner
// declares it last, so it stops before the state its handler uses.
class LoopbackListener {
 public:
  // Answers one accepted client, which is closed after; false stops serving.
  using Handler = std::function<bool(int client)>;

  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Starts serving; called once, when the handler's state is ready.
  void start(Handler handler);
  int port() const { return port_; }
  // Waits until fd can be read; false once the listener is stopping.
  bool wait_readable(int fd) const;
  // Wakes every wait and joins the serving thread; the destructor does it too.
  void stop();
  // Blocks until the listener is stopping.
  void wait_for_stop() const;

 private:
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the server
  int port_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace quorlen::platform::testing

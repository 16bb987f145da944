#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/app_error.h"

namespace quorlen::shell {

// The way a second start on the same data folder reaches the running program: a Unix
// socket in a folder only the user may enter, answering only peers of the same user. A
// second start asks for a new launch; the program answers its address.
class LaunchChannel {
 public:
  // Answers a new launch address (the asker wants a window when window is true), or none.
  using Handler = std::function<std::optional<std::string>(bool window)>;

  // Listens at path; a socket left there by a program that was killed is replaced (the
  // caller holds the data folder, so no other program listens there).
  static Result<std::unique_ptr<LaunchChannel>> listen(const std::filesystem::path& path);
  // Stops answering and removes the socket.
  ~LaunchChannel();
  LaunchChannel(const LaunchChannel&) = delete;
  LaunchChannel& operator=(const LaunchChannel&) = delete;

  // Answers askers with handler on a thread of its own, one at a time, until stop().
  void serve(Handler handler);
  void stop();

 private:
  LaunchChannel(std::filesystem::path path, int listen_fd, int wake_fd);
  void answer(int connection, const Handler& handler);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the serving thread
  std::thread thread_;
};

// Asks the program listening at path for a new launch; its address
// ("http://127.0.0.1:PORT/?launch=TOKEN"). Fails with "launch_channel_unavailable" when no
// program answers there.
Result<std::string> ask_for_launch(const std::filesystem::path& path, bool window);

}  // namespace quorlen::shell

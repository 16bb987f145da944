#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/app_error.h"

namespace quorlen::shell {

// The way a second start on the same data folder reaches the running program: a Unix
// socket in a folder only the user may enter, answering only peers of the same user. A
// second start asks for a new launch; the program answers its address.
class LaunchChannel {
 public:
  // Answers a new launch address (the asker wants a window when window is true), or none.
  using Handler = std::function<std::optional<std::string>(bool window)>;

  // An asker has this long from its connection to send its line.
  static constexpr std::chrono::seconds kAskTime{2};

  // Listens at path; a socket left there by a program that was killed is replaced (the
  // caller holds the data folder, so no other program listens there). Tests shorten the
  // ask time; the program keeps kAskTime.
  static Result<std::unique_ptr<LaunchChannel>> listen(
      const std::filesystem::path& path, std::chrono::milliseconds ask_time = kAskTime);
  // Stops answering and removes the socket.
  ~LaunchChannel();
  LaunchChannel(const LaunchChannel&) = delete;
  LaunchChannel& operator=(const LaunchChannel&) = delete;

  // Answers askers with handler on a thread of its own, each within its own time from its
  // connection, however many others wait, until stop().
  void serve(Handler handler);
  void stop();

 private:
  // One connection of a second start, until its line is answered or its time is up.
  struct Asker {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string line = {};
    bool done = false;
  };

  LaunchChannel(std::filesystem::path path, int listen_fd, int wake_fd,
                std::chrono::milliseconds ask_time);
  // Takes the waiting connections of this user; others are closed at once.
  void take_askers(std::vector<Asker>& askers);
  // Reads what the asker sent; answers a whole line, once, and marks it done.
  void read_asker(Asker& asker, const Handler& handler);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the serving thread
  std::chrono::milliseconds ask_time_;
  std::thread thread_;
};

// Asks the program listening at path for a new launch; its address
// ("http://127.0.0.1:PORT/?launch=TOKEN"). Fails with "launch_channel_unavailable" when no
// program answers there.
Result<std::string> ask_for_launch(const std::filesystem::path& path, bool window);

}  // namespace quorlen::shell

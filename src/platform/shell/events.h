#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::shell {

// Fans every emitted event out to every open event stream.
class EventHub {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };

  class Stream {
   public:
    // The next event; nothing when the deadline passes first or the hub closed.
    std::optional<Event> next(std::chrono::steady_clock::time_point deadline);
    bool closed();

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Event> queue_;
    bool closed_ = false;
  };

  std::shared_ptr<Stream> open();
  void close(const std::shared_ptr<Stream>& stream);
  // Ends every stream (at shut-down).
  void close_all();

  // Thread-safe; an event whose name holds a line break is dropped.
  void emit(std::string_view name, std::string_view payload_json);

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Stream>> streams_;
};

// One event in the text/event-stream form: "event: NAME\ndata: ...\n\n".
std::string format_sse_event(std::string_view name, std::string_view payload_json);

}  // namespace quorlen::shell

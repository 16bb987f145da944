#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quorlen::shell {

// Fans every emitted event out to the open event streams. An event is formatted once and
// the text is shared by every stream it waits on. A stream holds no thread: its reader
// parks when nothing is pending and is woken when text arrives.
class EventHub {
 public:
  // Opening one more ends the oldest (a reloaded page's old stream goes first).
  static constexpr size_t kMaxStreams = 16;
  // A stream whose reader falls this many texts behind is ended.
  static constexpr size_t kMaxBacklog = 1024;

  class Stream {
   public:
    struct Chunk {
      size_t bytes = 0;    // copied into out
      bool ended = false;  // nothing more will come
    };
    // Copies pending text into out. When nothing is pending and the stream has not ended,
    // runs park() under the stream's lock and answers zero bytes: a wake for text emitted
    // later cannot come before park() has run.
    Chunk read(std::span<char> out, const std::function<void()>& park);
    bool ended();

   private:
    friend class EventHub;
    explicit Stream(std::function<void()> wake) : wake_(std::move(wake)) {}
    // Caller holds mutex_.
    void push_locked(std::shared_ptr<const std::string> text);
    void end_locked();

    std::mutex mutex_;
    std::function<void()> wake_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    size_t offset_ = 0;  // bytes of queue_.front() already read
    bool parked_ = false;
    bool ended_ = false;
  };

  // wake runs on the emitting thread, under the stream's lock, when text arrives for a
  // parked stream or a parked stream ends; it must not call back into the hub.
  std::shared_ptr<Stream> open(std::function<void()> wake);
  // Ends the stream (its reader answers ended once the pending text is read).
  void close(const std::shared_ptr<Stream>& stream);
  // Ends every stream (at shut-down).
  void close_all();

  // Thread-safe; an event whose name is empty or holds a line break is dropped.
  void emit(std::string_view name, std::string_view payload_json);
  // Queues a comment line on every stream, so that a stream whose page went is noticed.
  void heartbeat();

 private:
  void broadcast(std::shared_ptr<const std::string> text);

  std::mutex mutex_;
  std::list<std::shared_ptr<Stream>> streams_;  // oldest first
};

// One event in the text/event-stream form: "event: NAME\ndata: ...\n\n".
std::string format_sse_event(std::string_view name, std::string_view payload_json);

}  // namespace quorlen::shell

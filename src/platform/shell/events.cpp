/*
 * Queues shared event texts on the open streams and lets each reader copy them out in pieces.
 * emit() formats once, broadcast() queues the same pointer on every stream, and read() takes bytes
 * off the front, parking when it copied nothing. The hub's lock is taken before a stream's, never
 * after it, so park and wake_, which run under a stream's lock, must not enter the hub.
 */
#include "platform/shell/events.h"

#include <algorithm>
#include <cstring>

namespace quorlen::shell {

namespace {
const std::string kHeartbeat = ": heartbeat\n\n";
}  // namespace

EventHub::Stream::Chunk EventHub::Stream::read(std::span<char> out,
                                               const std::function<void()>& park) {
  std::lock_guard lock(mutex_);
  if (ended_) return {0, true};
  size_t copied = 0;
  while (copied < out.size() && !queue_.empty()) {
    const std::string& front = *queue_.front();
    size_t step = std::min(out.size() - copied, front.size() - offset_);
    std::memcpy(out.data() + copied, front.data() + offset_, step);
    copied += step;
    offset_ += step;
    // A finished text is dropped and copying goes on with the next, so one read can span two
    // events.
    if (offset_ == front.size()) {
      queue_.pop_front();
      offset_ = 0;
    }
  }
  if (copied == 0) {
    parked_ = true;
    park();
  }
  return {copied, false};
}

bool EventHub::Stream::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

void EventHub::Stream::push_locked(std::shared_ptr<const std::string> text) {
  if (ended_) return;
  // With 1,024 texts waiting, the next one ends the stream and is not queued itself. The bound
  // counts texts, not bytes.
  if (queue_.size() >= kMaxBacklog) return end_locked();
  queue_.push_back(std::move(text));
  if (parked_) {
    // Cleared before the wake, so one park gets one wake: further texts wake nobody until the
    // reader parks again.
    parked_ = false;
    wake_();
  }
}

void EventHub::Stream::end_locked() {
  if (ended_) return;
  ended_ = true;
  // Text not yet read is dropped, so the next read() answers ended at once.
  queue_.clear();
  offset_ = 0;
  if (parked_) {
    parked_ = false;
    wake_();
  }
}

std::shared_ptr<EventHub::Stream> EventHub::open(std::function<void()> wake) {
  std::shared_ptr<Stream> stream(new Stream(std::move(wake)));
  std::lock_guard lock(mutex_);
  // Streams that have already ended leave first; otherwise they would count towards the 16 and
  // cost a live one its place.
  streams_.remove_if([](const std::shared_ptr<Stream>& s) { return s->ended(); });
  while (streams_.size() >= kMaxStreams) {
    // This pointer is declared before the lock below, so the stream outlives the unlocking of its
    // own mutex.
    std::shared_ptr<Stream> oldest = std::move(streams_.front());
    streams_.pop_front();
    std::lock_guard stream_lock(oldest->mutex_);
    oldest->end_locked();
  }
  streams_.push_back(stream);
  return stream;
}

void EventHub::close(const std::shared_ptr<Stream>& stream) {
  {
    // The hub's lock is released before the stream's is taken, so wake_ does not hold up the hub
    // here.
    std::lock_guard lock(mutex_);
    streams_.remove(stream);
  }
  std::lock_guard lock(stream->mutex_);
  stream->end_locked();
}

void EventHub::close_all() {
  std::list<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
  }
  for (auto& stream : streams) {
    std::lock_guard lock(stream->mutex_);
    stream->end_locked();
  }
}

void EventHub::emit(std::string_view name, std::string_view payload_json) {
  // A line break in the name would end the event line early and turn the rest into a field of its
  // own.
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return;
  broadcast(std::make_shared<const std::string>(format_sse_event(name, payload_json)));
}

void EventHub::heartbeat() {
  static const auto text = std::make_shared<const std::string>(kHeartbeat);
  broadcast(text);
}

void EventHub::broadcast(std::shared_ptr<const std::string> text) {
  std::lock_guard lock(mutex_);
  for (auto& stream : streams_) {
    std::lock_guard stream_lock(stream->mutex_);
    stream->push_locked(text);
  }
}

std::string format_sse_event(std::string_view name, std::string_view payload_json) {
  std::string out = "event: ";
  out += name;
  out += '\n';
  // Each line of the payload is one data line; the page joins them with "\n".
  size_t start = 0;
  // The body runs at least once, so an empty payload still gives one data line; "a\n" gives two,
  // "a" and an empty one.
  do {
    size_t end = payload_json.find('\n', start);
    if (end == std::string_view::npos) end = payload_json.size();
    std::string_view line = payload_json.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    start = end + 1;
  } while (start <= payload_json.size());
  // The blank line is what makes the page dispatch the event.
  out += '\n';
  return out;
}

}  // namespace quorlen::shell

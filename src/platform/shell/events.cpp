#include "platform/shell/events.h"

namespace quorlen::shell {

std::optional<EventHub::Event> EventHub::Stream::next(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, deadline, [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Event event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

bool EventHub::Stream::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<EventHub::Stream> EventHub::open() {
  auto stream = std::make_shared<Stream>();
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void EventHub::close(const std::shared_ptr<Stream>& stream) {
  {
    std::lock_guard lock(mutex_);
    streams_.remove(stream);
  }
  std::lock_guard lock(stream->mutex_);
  stream->closed_ = true;
  stream->wake_.notify_all();
}

void EventHub::close_all() {
  std::list<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
  }
  for (auto& stream : streams) {
    std::lock_guard lock(stream->mutex_);
    stream->closed_ = true;
    stream->wake_.notify_all();
  }
}

void EventHub::emit(std::string_view name, std::string_view payload_json) {
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return;
  std::lock_guard lock(mutex_);
  for (auto& stream : streams_) {
    std::lock_guard stream_lock(stream->mutex_);
    stream->queue_.push_back({std::string(name), std::string(payload_json)});
    stream->wake_.notify_all();
  }
}

std::string format_sse_event(std::string_view name, std::string_view payload_json) {
  std::string out = "event: ";
  out += name;
  out += '\n';
  // Each line of the payload is one data line; the page joins them with "\n".
  size_t start = 0;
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
  out += '\n';
  return out;
}

}  // namespace quorlen::shell

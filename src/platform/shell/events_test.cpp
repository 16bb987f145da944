#include "platform/shell/events.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorlen::shell {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, DeliversEveryEventToEveryStream) {
  EventHub hub;
  auto a = hub.open();
  auto b = hub.open();
  hub.emit("job-progress", R"({"jobId":"1"})");
  for (auto& stream : {a, b}) {
    auto event = stream->next(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "job-progress");
    EXPECT_EQ(event->payload_json, R"({"jobId":"1"})");
  }
}

TEST(EventHub, WakesAWaitingStreamFromAnotherThread) {
  EventHub hub;
  auto stream = hub.open();
  std::thread emitter([&] { hub.emit("tick", "1"); });
  auto event = stream->next(std::chrono::steady_clock::now() + 10s);
  emitter.join();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "tick");
}

TEST(EventHub, DropsNamesWithLineBreaksAndEndsClosedStreams) {
  EventHub hub;
  auto stream = hub.open();
  hub.emit("bad\nname", "1");
  hub.close_all();
  EXPECT_FALSE(stream->next(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(stream->closed());
}

TEST(SseFormat, SplitsPayloadLinesIntoDataLines) {
  EXPECT_EQ(format_sse_event("a", "{\"x\":1}"), "event: a\ndata: {\"x\":1}\n\n");
  EXPECT_EQ(format_sse_event("a", "[\n1\n]"), "event: a\ndata: [\ndata: 1\ndata: ]\n\n");
}

}  // namespace
}  // namespace quorlen::shell

/*
 * Drives the hub without a server: the tests open streams with wake functions that count or do
 * nothing, emit, and read back through Reader. Wakes and parks are counted because a stream is
 * woken only if its reader had parked, so draining before or after an emit changes what is
 * expected.
 */
#include "platform/shell/events.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorlen::shell {
namespace {

// Reads what a stream has pending; counts the times its reader parked.
struct Reader {
  std::shared_ptr<EventHub::Stream> stream;
  int parks = 0;

  // Reads blocks until one comes back empty or ended. On a live stream the last read parks it, so
  // a later emit will wake it.
  std::string drain(size_t block = 7) {
    std::string out;
    for (;;) {
      std::string buffer(block, '\0');
      auto chunk = stream->read(buffer, [this] { ++parks; });
      if (chunk.ended || chunk.bytes == 0) return out;
      out.append(buffer, 0, chunk.bytes);
    }
  }
};

TEST(EventHub, DeliversEveryEventToEveryStreamInPieces) {
  EventHub hub;
  int wakes = 0;
  Reader a{hub.open([&] { ++wakes; })};
  Reader b{hub.open([&] { ++wakes; })};
  hub.emit("job-progress", R"({"jobId":"1"})");
  hub.emit("tick", "2");
  const std::string want =
      "event: job-progress\ndata: {\"jobId\":\"1\"}\n\nevent: tick\ndata: 2\n\n";
  // The first event is 41 bytes: with blocks of 7 the sixth read takes its last 6 bytes and 1 of
  // the next event. Blocks of 5 cross the boundary elsewhere.
  EXPECT_EQ(a.drain(), want);
  EXPECT_EQ(b.drain(5), want);
  // Neither had parked before the events came, so nothing was woken.
  EXPECT_EQ(wakes, 0);
}

TEST(EventHub, WakesAParkedStreamOnceFromAnotherThread) {
  EventHub hub;
  int wakes = 0;
  Reader reader{hub.open([&] { ++wakes; })};
  EXPECT_EQ(reader.drain(), "");
  EXPECT_EQ(reader.parks, 1);
  std::thread emitter([&] {
    hub.emit("tick", "1");
    hub.emit("tick", "2");
  });
  // The join comes before wakes is read, so the plain int needs no lock.
  emitter.join();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(reader.drain(), "event: tick\ndata: 1\n\nevent: tick\ndata: 2\n\n");
}

TEST(EventHub, TheSeventeenthStreamEndsTheOldest) {
  EventHub hub;
  std::vector<Reader> readers;
  int woken_first = 0;
  readers.push_back({hub.open([&] { ++woken_first; })});
  readers[0].drain();  // parks
  // Fills places 2 to 16, which ends nothing yet; the next open is the seventeenth.
  for (size_t i = 1; i < 16; ++i) readers.push_back({hub.open([] {})});
  EXPECT_EQ(woken_first, 0);
  EXPECT_FALSE(readers[0].stream->ended());
  readers.push_back({hub.open([] {})});
  EXPECT_EQ(woken_first, 1);
  EXPECT_TRUE(readers[0].stream->ended());
  hub.emit("tick", "1");
  std::string buffer(64, '\0');
  EXPECT_TRUE(readers[0].stream->read(buffer, [] {}).ended);
  for (size_t i = 1; i < readers.size(); ++i) {
    EXPECT_FALSE(readers[i].stream->ended());
    EXPECT_EQ(readers[i].drain(), "event: tick\ndata: 1\n\n");
  }
}

TEST(EventHub, EndsAStreamThatFallsTooFarBehind) {
  EventHub hub;
  Reader slow{hub.open([] {})};
  // The "<=" makes 1,025 emits: 1,024 fill the queue and the last one ends the stream.
  for (size_t i = 0; i <= EventHub::kMaxBacklog; ++i) hub.emit("tick", "1");
  EXPECT_TRUE(slow.stream->ended());
  // A new stream is not held back by it.
  Reader fresh{hub.open([] {})};
  hub.emit("tick", "2");
  EXPECT_EQ(fresh.drain(), "event: tick\ndata: 2\n\n");
}

TEST(EventHub, DropsNamesWithLineBreaksAndEndsClosedStreams) {
  EventHub hub;
  int wakes = 0;
  Reader reader{hub.open([&] { ++wakes; })};
  hub.emit("bad\nname", "1");
  hub.emit("", "1");
  // Empty, as neither event was queued; this drain also parks the stream, which is why close_all()
  // wakes it once.
  EXPECT_EQ(reader.drain(), "");
  hub.close_all();
  EXPECT_EQ(wakes, 1);
  std::string buffer(8, '\0');
  EXPECT_TRUE(reader.stream->read(buffer, [] {}).ended);
}

TEST(EventHub, HeartbeatIsACommentLine) {
  EventHub hub;
  Reader reader{hub.open([] {})};
  hub.heartbeat();
  EXPECT_EQ(reader.drain(), ": heartbeat\n\n");
}

TEST(SseFormat, SplitsPayloadLinesIntoDataLines) {
  EXPECT_EQ(format_sse_event("a", "{\"x\":1}"), "event: a\ndata: {\"x\":1}\n\n");
  // Three payload lines become three data lines, with one blank line after the last.
  EXPECT_EQ(format_sse_event("a", "[\n1\n]"), "event: a\ndata: [\ndata: 1\ndata: ]\n\n");
}

}  // namespace
}  // namespace quorlen::shell

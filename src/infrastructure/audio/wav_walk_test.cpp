/*
 * Checks that passing over the holes of a sparse WAV file changes the number of reads and not the
 * result. The first test builds files with a zero stretch after the data chunk and compares
 * walk_wav_file with a walk that reads those zeros as bytes. The second counts the reads over a
 * memory file that ends in one hole. Both start from the same 46-byte head: RIFF header, fmt chunk
 * and a two-byte data chunk.
 */
#include "infrastructure/audio/wav_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {
namespace {

// Low byte first, as RIFF stores its numbers: 100 becomes the hex bytes 64 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Adds no pad byte, which RIFF wants after an odd payload, so the payloads passed here keep an
// even length (16, 2 and 4 bytes).
std::string chunk(const std::string& id, const std::string& payload) {
  std::string out = id;
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// Whatever holes the file system makes of a zero stretch, the walk takes the file as its bytes
// read one block after the other.
TEST(WavFileWalk, HolesWalkAsTheZerosTheyRead) {
  const std::string fmt = chunk(
      "fmt ", std::string("\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00", 16));
  // The explicit length 12 keeps the four zero bytes; without it the string would end at the first
  // of them.
  const std::string head = std::string("RIFF\0\0\0\0WAVE", 12) + fmt + chunk("data", "ab");
  std::string past_end = "LIST";
  // Claims 100 bytes of payload where only five follow.
  put_u32(past_end, 100);
  past_end += "short";
  struct Case {
    const char* name;
    std::uint64_t zeros;  // written as a hole, from the end of head on
    std::string tail;     // after the zeros
  };
  const Case cases[] = {
      {"a hole to the end", 3 << 20, ""},
      {"a hole, then a data chunk", 3 << 20, chunk("data", "wxyz")},
      {"a hole ending mid-header, then a data chunk", (3 << 20) + 3, chunk("data", "wxyz")},
      {"a hole, then a chunk past the end", 3 << 20, past_end},
      {"a hole, then a cut header", (1 << 20) + 4096, "dat"},
  };
  quorlen::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "holes.wav").string();
    ::unlink(path.c_str());
    // O_EXCL refuses a path that exists, and the cases share one path, hence the unlink before it.
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(raw, 0);
    UniqueFd out(raw);
    ASSERT_EQ(::pwrite(out.get(), head.data(), head.size(), 0), ssize_t(head.size()));
    const std::uint64_t tail_at = head.size() + c.zeros;
    ASSERT_EQ(::pwrite(out.get(), c.tail.data(), c.tail.size(), off_t(tail_at)),
              ssize_t(c.tail.size()));
    // Writing an empty tail does not lengthen the file, so this call is what gives the first case
    // its zeros.
    ASSERT_EQ(::ftruncate(out.get(), off_t(tail_at + c.tail.size())), 0);
    ASSERT_TRUE(out.close());

    auto in = open_for_reading(path);
    ASSERT_TRUE(in);
    const std::uint64_t size = tail_at + c.tail.size();
    const int fd = in->get();
    auto read_through =
        sentarill::walk_wav_chunks(size, [fd](std::uint64_t offset, std::span<std::uint8_t> bytes) {
          return read_at(fd, bytes.data(), bytes.size(), offset).has_value();
        });
    // Both sides are std::expected, so a walk that fails has to fail with the same error.
    EXPECT_EQ(walk_wav_file(fd, size), read_through);
  }
}

TEST(WavFileWalk, AHoleToTheEndOfTheFileIsNotRead) {
  // A memory file: its file system reports holes, whatever the temporary folder's does.
  const int raw = ::memfd_create("hole-at-end", MFD_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd file(raw);
  const std::string fmt = chunk(
      "fmt ", std::string("\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00", 16));
  const std::string head = std::string("RIFF\0\0\0\0WAVE", 12) + fmt + chunk("data", "ab");
  const std::uint64_t size = head.size() + (3 << 20);
  ASSERT_EQ(::pwrite(file.get(), head.data(), head.size(), 0), ssize_t(head.size()));
  // Grows the file without writing, which leaves everything after head a hole.
  ASSERT_EQ(::ftruncate(file.get(), off_t(size)), 0);

  const int fd = file.get();
  std::size_t reads = 0;
  const sentarill::WavBytesAt counted = [&](std::uint64_t offset, std::span<std::uint8_t> bytes) {
    ++reads;
    return read_at(fd, bytes.data(), bytes.size(), offset).has_value();
  };
  auto walked = sentarill::walk_wav_chunks(size, counted, nullptr, file_holes(fd, size));
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->data_offset, head.size() - 2);
  EXPECT_EQ(walked->data_size, 2u);
  // The block holding the header, and none of the 48 blocks of the hole.
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(walk_wav_file(fd, size), walked);
}

}  // namespace
}  // namespace quorlen::audio

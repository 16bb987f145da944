/*
 * Tests walk_wav_chunks on WAV files built in memory as byte strings. put_chunk and fmt_payload
 * assemble the bytes, and Source hands them to the walk through a callback that counts its reads.
 * walk_chunk_by_chunk is a slow reference that reads one header at a time, and the first test
 * requires the same layout or error from both for many runs of zero bytes. The other tests bound
 * the number of reads, check the extensible format's sub-format tag, and make a read fail halfway
 * through a run.
 */
#include "sentarill/wav_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace sentarill {
namespace {

// Least significant byte first, as RIFF stores its numbers: 100 is appended as 64 00 00 00 in hex.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length field leaves out the pad byte: "abc" is written with length 3 but takes 8 + 3 + 1 =
// 12 bytes. With pad false an odd payload ends the chunk directly.
void put_chunk(std::string& out, const std::string& id, const std::string& payload,
               bool pad = true) {
  out += id;
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  if (pad && payload.size() % 2 == 1) out.push_back('\0');
}

// 16 kHz mono 16-bit PCM fmt fields.
std::string fmt_payload() {
  // The explicit length of 16 is needed because the literal holds NUL bytes, at which the
  // one-argument constructor would stop.
  return std::string("\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00", 16);
}

// There is no bounds check, so the caller must know that at + 4 lies within bytes.
std::uint32_t u32_at(const std::string& bytes, std::uint64_t at) {
  std::uint32_t v = 0;
  // The cast to uint8_t stops a char above 0x7F from being sign-extended over the higher bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// The walk as the rule states it: one chunk header after the other, each read on its own.
std::expected<WavLayout, WavWalkError> walk_chunk_by_chunk(const std::string& bytes) {
  const std::uint64_t size = bytes.size();
  if (size < 12) return std::unexpected(WavWalkError::kRead);
  if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return std::unexpected(WavWalkError::kNotWave);
  }
  // fmt is the latest usable fmt chunk, while counted is the data chunk chosen so far together
  // with the fmt that stood before it. A fmt chunk after the data therefore does not change
  // counted.
  std::optional<WavLayout> fmt;
  std::optional<WavLayout> counted;
  bool without_fmt = false;
  bool not_empty = false;
  // Fewer than 8 bytes left over end the walk without an error, so a header cut short is ignored.
  for (std::uint64_t pos = 12; pos + 8 <= size;) {
    const std::string id = bytes.substr(pos, 4);
    const std::uint32_t length = u32_at(bytes, pos + 4);
    const std::uint64_t payload = pos + 8;
    // The loop condition ensures payload <= size, so the subtraction cannot wrap.
    if (length > size - payload) return std::unexpected(WavWalkError::kChunkPastEnd);
    if (id == "fmt " && length >= 16) {
      const auto at = [&](std::uint64_t i) {
        return static_cast<std::uint8_t>(bytes[payload + i]);
      };
      WavFmtFields f;
      f.format_tag = static_cast<std::uint16_t>(at(0) | at(1) << 8);
      f.channels = static_cast<std::uint16_t>(at(2) | at(3) << 8);
      f.sample_rate = u32_at(bytes, payload + 4);
      f.byte_rate = u32_at(bytes, payload + 8);
      f.block_align = static_cast<std::uint16_t>(at(12) | at(13) << 8);
      f.bits_per_sample = static_cast<std::uint16_t>(at(14) | at(15) << 8);
      fmt = WavLayout{f, payload, length, 0, 0};
    } else if (id == "data" && (length != 0 || !not_empty)) {
      // An empty data chunk counts only while no data chunk with bytes has been seen; among those
      // with bytes the last one wins.
      not_empty = length != 0;
      // Describes the data chunk that counted last. For data, fmt and then an empty data chunk it
      // stays true, because the empty one is skipped, and the result is kNoFormat.
      without_fmt = !fmt;
      if (fmt) counted = WavLayout{fmt->fmt, fmt->fmt_offset, fmt->fmt_size, payload, length};
    }
    // An odd length moves on over one pad byte. If that byte is missing at the end of the file,
    // pos lands one past size and the loop simply ends.
    pos = payload + length + (length & 1u);
  }
  if (without_fmt) return std::unexpected(WavWalkError::kNoFormat);
  if (!counted) return std::unexpected(WavWalkError::kNoData);
  return *counted;
}

// Reads of bytes, counted.
struct Source {
  // Held by reference, so the string must outlive the Source. The callback from reader() captures
  // this, so the Source must also outlive the callback.
  const std::string& bytes;
  std::size_t reads = 0;
  std::size_t largest = 0;

  WavBytesAt reader() {
    return [this](std::uint64_t offset, std::span<std::uint8_t> out) {
      ++reads;
      largest = std::max(largest, out.size());
      // Comparing with what is left after offset, instead of adding offset and size, keeps a huge
      // offset from wrapping around.
      if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
      std::memcpy(out.data(), bytes.data() + offset, out.size());
      return true;
    };
  }
};

// The true end of the zeros from offset, or none of it.
std::uint64_t true_zeros_end(const std::string& bytes, std::uint64_t offset) {
  while (offset < bytes.size() && bytes[offset] == '\0') ++offset;
  return offset;
}

// Eight zero bytes read as a chunk with a zero id and length 0. A run that is no multiple of 8
// shifts the tail's header: after one zero, "data" with length 4 reads as id "\0dat" and length
// 0x461, which is past the end. All 3 x 17 x 8 inputs are walked with each of the 3 hints.
TEST(WavChunks, RunsOfEmptyChunksWalkAsChunkByChunk) {
  const std::vector<std::uint64_t> run_lengths = {
      0, 1, 7, 8, 9, 15, 16, 17, 4093, 65528, 65535, 65536, 65537, 65544, 65551, 200003, 200008};
  // What follows the zeros: nothing, chunks that count or not, a header cut short, one past
  // the end, an odd chunk whose pad byte is missing.
  std::string after_data;
  put_chunk(after_data, "data", "wxyz");
  std::string after_fmt;
  put_chunk(after_fmt, "fmt ", fmt_payload());
  // The id is zero but the length is 4, so the zeros go on into the header of a chunk that is not
  // empty. Taking every zero byte as part of the run would lose this chunk's start.
  std::string zero_id = std::string(4, '\0');
  put_u32(zero_id, 4);
  zero_id += "1234";
  std::string past_end = "LIST";
  put_u32(past_end, 100);
  past_end += "short";
  std::string no_pad;
  put_chunk(no_pad, "LIST", "odd", false);
  const std::vector<std::string> tails = {"",       after_data, after_fmt + after_data,
                                          zero_id,  "dat",      std::string("\0\0\0\0\x01", 5),
                                          past_end, no_pad};
  // Where the run starts: after the data chunk, after an odd chunk's pad byte, or near the
  // end of the walk's first block.
  std::string plain("RIFF\0\0\0\0WAVE", 12);
  put_chunk(plain, "fmt ", fmt_payload());
  put_chunk(plain, "data", "ab");
  std::string odd = plain;
  put_chunk(odd, "LIST", "abc");
  std::string near_block = plain;
  // Subtracting 8 for the junk header and 4 more ends this head just short of kWavWalkBlock, so
  // that the run's first header can straddle the block's end.
  put_chunk(near_block, "junk", std::string(kWavWalkBlock - near_block.size() - 8 - 4, 'j'));
  const std::vector<std::string> heads = {plain, odd, near_block};

  for (std::size_t h = 0; h < heads.size(); ++h) {
    for (std::uint64_t run : run_lengths) {
      for (std::size_t t = 0; t < tails.size(); ++t) {
        const std::string bytes = heads[h] + std::string(run, '\0') + tails[t];
        SCOPED_TRACE("head " + std::to_string(h) + ", run " + std::to_string(run) + ", tail " +
                     std::to_string(t));
        const auto expected = walk_chunk_by_chunk(bytes);
        // No hint, the whole of each run, and hints that stop short at odd offsets.
        const WavZerosEnd hints[] = {
            nullptr,
            [&](std::uint64_t offset) { return true_zeros_end(bytes, offset); },
            [&](std::uint64_t offset) {
              // 4099 is 512 x 8 + 3, so a hint cut off here ends in the middle of an empty chunk's
              // header.
              return std::min(true_zeros_end(bytes, offset), offset + 4099);
            },
        };
        for (const WavZerosEnd& hint : hints) {
          Source source{bytes};
          EXPECT_EQ(walk_wav_chunks(bytes.size(), source.reader(), nullptr, hint), expected);
        }
      }
    }
  }
}

TEST(WavChunks, ARunOfEmptyChunksCostsNoReadEach) {
  std::string bytes("RIFF\0\0\0\0WAVE", 12);
  put_chunk(bytes, "fmt ", fmt_payload());
  put_chunk(bytes, "data", "ab");
  // The payload "ab" is even and has no pad byte, so it is the last two bytes written so far.
  const std::uint64_t data_offset = bytes.size() - 2;
  const std::uint64_t run = 1 << 20;  // 131,072 empty chunks
  bytes += std::string(run, '\0');
  put_chunk(bytes, "LIST", "info");

  Source read_through{bytes};
  auto walked = walk_wav_chunks(bytes.size(), read_through.reader());
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->data_offset, data_offset);
  // Allows one read per block of the run and two more for the bytes around it; one read per chunk
  // would go far beyond this.
  EXPECT_LE(read_through.reads, run / kWavWalkBlock + 2);
  EXPECT_EQ(read_through.largest, kWavWalkBlock);

  // A run the file system reports as a hole is not read at all.
  Source with_hole{bytes};
  std::size_t asked = 0;
  auto skipped =
      walk_wav_chunks(bytes.size(), with_hole.reader(), nullptr, [&](std::uint64_t offset) {
        ++asked;
        return true_zeros_end(bytes, offset);
      });
  EXPECT_EQ(skipped, walked);
  EXPECT_LE(with_hole.reads, 2u);
  EXPECT_LE(asked, 2u);
}

TEST(WavChunks, AnExtensibleFormatNamesTheTagOfItsSubFormatGuid) {
  // fmt fields of 16 bytes with the tag given, then the extensible form's 24 more bytes.
  auto fmt_of = [](std::uint16_t tag, std::uint16_t sub, std::uint8_t guid_end, std::size_t size) {
    std::string f = fmt_payload();
    f[0] = static_cast<char>(tag & 0xFF);
    f[1] = static_cast<char>(tag >> 8);
    f += std::string("\x16\x00\x10\x00\x00\x00\x00\x00", 8);
    f += static_cast<char>(sub & 0xFF);
    f += static_cast<char>(sub >> 8);
    f += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B", 13);
    f += static_cast<char>(guid_end);
    // The full form is 16 + 8 + 2 + 13 + 1 = 40 bytes. A size of 39 drops the last GUID byte, and
    // put_chunk then adds a zero pad byte that must not be taken for it.
    return f.substr(0, size);
  };
  struct Case {
    const char* name;
    std::string fmt;
    std::uint16_t sub_format;
  };
  const Case cases[] = {
      {"PCM", fmt_of(0xFFFE, 1, 0x71, 40), 1},
      {"float", fmt_of(0xFFFE, 3, 0x71, 40), 3},
      {"PCM's tag in another GUID", fmt_of(0xFFFE, 1, 0x72, 40), 0},
      {"a chunk too short for its GUID", fmt_of(0xFFFE, 1, 0x71, 39), 0},
      {"a plain PCM tag before the same bytes", fmt_of(1, 1, 0x71, 40), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes("RIFF\0\0\0\0WAVE", 12);
    put_chunk(bytes, "fmt ", c.fmt);
    put_chunk(bytes, "data", "ab");
    Source source{bytes};
    auto walked = walk_wav_chunks(bytes.size(), source.reader());
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->fmt.sub_format, c.sub_format);
    EXPECT_EQ(walked->fmt_size, c.fmt.size());
  }
}

// The zeros fill three blocks and reads starting at or after the second block's end fail, so the
// walk meets the failure inside the run. With no hint given it has to read the run, and the data
// chunk behind it must not hide the error.
TEST(WavChunks, AFailedReadInsideARunIsAReadError) {
  std::string bytes("RIFF\0\0\0\0WAVE", 12);
  put_chunk(bytes, "fmt ", fmt_payload());
  put_chunk(bytes, "data", "ab");
  bytes += std::string(3 * kWavWalkBlock, '\0');
  put_chunk(bytes, "data", "cd");
  Source source{bytes};
  const WavBytesAt inner = source.reader();
  const WavBytesAt failing = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    return offset < 2 * kWavWalkBlock && inner(offset, out);
  };
  EXPECT_EQ(walk_wav_chunks(bytes.size(), failing).error(), WavWalkError::kRead);
}

}  // namespace
}  // namespace sentarill

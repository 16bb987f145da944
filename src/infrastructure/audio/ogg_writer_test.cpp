/*
 * Checks the Ogg output at three levels: the checksums, whole files from encode_ogg_opus, and
 * OggPageWriter alone. The tests read the written file back, split it into pages with parse_pages
 * and rebuild the packets with packets_of, so the writer is judged by a separate reader. File
 * tests also ask opusinfo, ffprobe and ffmpeg for their view of the result. The PagerTest cases
 * feed made-up packets to the writer, since page splitting does not depend on valid Opus data.
 */
#include "infrastructure/audio/ogg_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/opus_headers.h"
#include "infrastructure/audio/test_oracles.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {
namespace {

using Bytes = std::vector<uint8_t>;
using quorlen::testing::TempDir;

// One parsed page; the capture pattern is checked and the checksum field skipped while parsing, so
// neither is kept here.
struct Page {
  uint8_t header_type;
  uint64_t granule;
  uint32_t serial;
  uint32_t sequence;
  Bytes lacing;
  Bytes data;
};

// Reads n little-endian bytes by starting at the last, most significant one: 0x38 0x01 gives
// 0x0138, or 312.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Walks the file by computed lengths: a 27-byte fixed header, one lacing byte per segment, then as
// many data bytes as the lacing values add up to. Bounds are not checked, so the input must
// consist of complete pages.
std::vector<Page> parse_pages(const Bytes& file) {
  std::vector<Page> pages;
  size_t pos = 0;
  while (pos < file.size()) {
    EXPECT_EQ(std::string(file.begin() + pos, file.begin() + pos + 4), "OggS");
    Page page;
    page.header_type = file[pos + 5];
    page.granule = le(&file[pos + 6], 8);
    page.serial = static_cast<uint32_t>(le(&file[pos + 14], 4));
    page.sequence = static_cast<uint32_t>(le(&file[pos + 18], 4));
    const size_t segments = file[pos + 26];
    page.lacing.assign(file.begin() + pos + 27, file.begin() + pos + 27 + segments);
    size_t length = 0;
    for (uint8_t l : page.lacing) length += l;
    const size_t data_start = pos + 27 + segments;
    page.data.assign(file.begin() + data_start, file.begin() + data_start + length);
    pages.push_back(page);
    pos = data_start + length;
  }
  return pages;
}

// Reassembles packets from pages, checking continuation flags on the way.
std::vector<Bytes> packets_of(const std::vector<Page>& pages) {
  std::vector<Bytes> packets;
  Bytes current;
  bool open = false;
  for (const auto& page : pages) {
    // The lowest header bit must be set exactly when the previous page ended inside a packet.
    EXPECT_EQ((page.header_type & 1) != 0, open);
    size_t offset = 0;
    for (uint8_t l : page.lacing) {
      current.insert(current.end(), page.data.begin() + offset, page.data.begin() + offset + l);
      offset += l;
      // A segment below 255 ends the packet, so lacing 255, 0 yields one packet of 255 bytes.
      if (l < 255) {
        packets.push_back(current);
        current.clear();
        open = false;
      } else {
        open = true;
      }
    }
  }
  EXPECT_FALSE(open);
  return packets;
}

// The wave runs over the interleaved samples, so in stereo the two channels hold neighbouring
// points of it and are not identical. The sample rate keeps the default of PcmAudio.
std::filesystem::path write_sine(const TempDir& dir, const std::string& name, size_t frames,
                                 uint16_t channels) {
  PcmAudio audio;
  audio.channels = channels;
  audio.samples.resize(frames * channels);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] = 0.4f * std::sin(static_cast<float>(i) * 0.05f);
  }
  auto path = dir / name;
  EXPECT_TRUE(write_pcm16_wav(audio, path));
  return path;
}

TEST(OggChecksums, KnownValues) {
  const Bytes a = {'a'};
  // Empty input skips the loop and returns the starting value.
  EXPECT_EQ(fnv1a_32({}), 2166136261u);
  EXPECT_EQ(fnv1a_32(a), 0xE40C292Cu);
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // CRC-32 with polynomial 0x04C11DB7, no reflection, initial 0, no final xor.
  EXPECT_EQ(ogg_crc(digits), 0x89A1897Fu);
}

TEST(OggOpus, OneSecondOfMono) {
  TempDir dir;
  auto wav = write_sine(dir, "one.wav", 48000, 1);
  auto ogg = dir / "one.ogg";
  ASSERT_TRUE(encode_ogg_opus(wav, ogg));
  EXPECT_TRUE(validate_audio_file(ogg, AudioFormat::kOgg));
  const Bytes file = read_bytes(ogg);
  const auto pages = parse_pages(file);
  // Two header pages and at least one audio page.
  ASSERT_GE(pages.size(), 3u);

  const Bytes head = build_opus_head(1, 312);
  const Bytes tags = build_opus_tags({opus_vendor_string(), {}});
  // Eight bytes of magic, a four-byte vendor length and a four-byte comment count surround the
  // vendor text.
  EXPECT_EQ(tags.size(), 16 + opus_vendor_string().size());
  Bytes both = head;
  both.insert(both.end(), tags.begin(), tags.end());
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].sequence, i);
    // The serial is the hash of both header packets in file order, so it can be recomputed here.
    EXPECT_EQ(pages[i].serial, fnv1a_32(both));
  }
  EXPECT_EQ(pages[0].header_type, 2);
  EXPECT_EQ(pages[0].granule, 0u);
  EXPECT_EQ(pages[0].data, head);
  EXPECT_EQ(pages[1].header_type, 0);
  EXPECT_EQ(pages[1].granule, 0u);
  EXPECT_EQ(pages[1].data, tags);
  EXPECT_EQ(pages.back().header_type, 4);
  // 48000 input frames plus 312 of pre-skip; the padding in the last packet is left out.
  EXPECT_EQ(pages.back().granule, 48312u);
  for (size_t i = 2; i + 1 < pages.size(); ++i) {
    EXPECT_EQ(pages[i].header_type, 0);
    // Before the last page, granules grow by whole 960-sample packets, so only the final one is
    // trimmed to the input length.
    EXPECT_EQ(pages[i].granule % 960, 0u);
  }
  EXPECT_EQ(packets_of(pages).size(), 53u);  // two headers and 51 audio packets

  auto info = oracle::run_tool({"opusinfo", ogg.string()});
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_NE(info.output.find("Pre-skip: 312"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Channels: 1"), std::string::npos);
  EXPECT_NE(info.output.find("Playback length: 0m:01.000s"), std::string::npos);
  EXPECT_NE(info.output.find("Encoded with " + opus_vendor_string()), std::string::npos);
  EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
  EXPECT_EQ(oracle::ffprobe_stream(ogg, "codec_name"), "opus");
  // ffmpeg drops the pre-skip and trims the end by the last granule: 48000 samples.
  auto decoded = oracle::run_tool(
      {"ffmpeg", "-v", "error", "-i", ogg.string(), "-f", "s16le", (dir / "one.raw").string()});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
  // 48000 mono samples of two bytes each.
  EXPECT_EQ(std::filesystem::file_size(dir / "one.raw"), 96000u);
}

// The output depends only on the audio and the linked library, because the serial is a hash and
// not a random number.
TEST(OggOpus, SameAudioGivesIdenticalFiles) {
  TempDir dir;
  auto wav = write_sine(dir, "s.wav", 30000, 2);
  ASSERT_TRUE(encode_ogg_opus(wav, dir / "a.ogg"));
  ASSERT_TRUE(encode_ogg_opus(wav, dir / "b.ogg"));
  EXPECT_EQ(read_bytes(dir / "a.ogg"), read_bytes(dir / "b.ogg"));
  auto pages = parse_pages(read_bytes(dir / "a.ogg"));
  // The channel count follows eight bytes of magic and one version byte.
  EXPECT_EQ(pages[0].data[9], 2);  // channel count
  auto info = oracle::run_tool({"opusinfo", (dir / "a.ogg").string()});
  EXPECT_NE(info.output.find("Channels: 2"), std::string::npos) << info.output;
  EXPECT_EQ(oracle::ffprobe_stream(dir / "a.ogg", "channels"), "2");
}

TEST(OggOpus, Refusals) {
  TempDir dir;
  auto wav = write_sine(dir, "s.wav", 1000, 1);
  auto existing = dir / "taken.ogg";
  // The destination must be new, so a file already there makes the call fail and keeps its
  // content.
  std::ofstream(existing) << "x";
  auto r = encode_ogg_opus(wav, existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), filesystem_error());
  EXPECT_EQ(read_bytes(existing), (Bytes{'x'}));

  // The one-byte file now serves as a source. It is refused while being read, before the
  // destination is created.
  auto not_wav = encode_ogg_opus(existing, dir / "n.ogg");
  ASSERT_FALSE(not_wav);
  EXPECT_EQ(not_wav.error().code, "audio_conversion_source_size");
  EXPECT_FALSE(std::filesystem::exists(dir / "n.ogg"));
}

// Gives each test a fresh descriptor and a way to end the stream and parse what was written.
class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open((dir_ / "p.ogg").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd_, 0);
  }
  // Call once, after the last packet: it closes fd_, so the writer cannot be used afterwards.
  std::vector<Page> finish(OggPageWriter& writer) {
    EXPECT_TRUE(writer.finish());
    ::close(fd_);
    return parse_pages(read_bytes(dir_ / "p.ogg"));
  }
  TempDir dir_;
  int fd_ = -1;
};

TEST_F(PagerTest, ClosesPagesAt4096BytesOr255Segments) {
  OggPageWriter writer(fd_, 7);
  std::vector<Bytes> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(Bytes(600, static_cast<uint8_t>(i)));
  // The byte values wrap after 255, which does no harm because packets are compared by position.
  for (int i = 0; i < 300; ++i) sent.push_back(Bytes(1, static_cast<uint8_t>(i)));
  uint64_t granule = 0;
  for (const auto& p : sent) ASSERT_TRUE(writer.add_packet(p, granule += 960));
  auto pages = finish(writer);
  ASSERT_EQ(pages.size(), 3u);
  // 600-byte packets take three segments each; the page closes once 4096 bytes are in.
  EXPECT_EQ(pages[0].data.size(), 4200u);
  // Six packets hold 3600 bytes, below the limit, so a seventh still joins the page; the eighth
  // finds 4200 and starts the next one.
  EXPECT_EQ(pages[0].granule, 7u * 960);
  EXPECT_EQ(pages[1].lacing.size(), 255u);
  // The three remaining 600-byte packets use 9 segments, and 246 one-byte packets fill the other
  // 246. The page holds only 2046 data bytes, so here the segment limit closes it.
  EXPECT_EQ(pages[1].granule, (7u + 3 + 246) * 960);
  EXPECT_EQ(pages[2].header_type, 4);
  // The last 54 packets end the stream, 310 in all.
  EXPECT_EQ(pages[2].granule, 310u * 960);
  EXPECT_EQ(packets_of(pages), sent);
}

TEST_F(PagerTest, LongPacketContinuesWithUnknownGranule) {
  OggPageWriter writer(fd_, 7);
  // Both larger sizes are multiples of 255, so each packet needs a closing segment of length 0:
  // 153000 bytes take 601 segments and 255 bytes take two.
  std::vector<Bytes> sent = {Bytes(10, 1), Bytes(255 * 600, 2), Bytes(255, 3)};
  ASSERT_TRUE(writer.add_packet(sent[0], 960));
  ASSERT_TRUE(writer.add_packet(sent[1], 1920));
  ASSERT_TRUE(writer.add_packet(sent[2], 2880));
  auto pages = finish(writer);
  // The 601 segments of the long packet fill the rest of page 0, all of page 1 and
  // 92 segments of page 2; page 2 then holds over 4096 bytes, so the last packet
  // starts page 3.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].lacing.size(), 255u);
  EXPECT_EQ(pages[0].granule, 960u);  // only the first packet ends here
  EXPECT_EQ(pages[1].header_type, 1);
  EXPECT_EQ(pages[1].granule, ~0ull);  // no packet ends on the middle page
  EXPECT_EQ(pages[2].header_type, 1);
  EXPECT_EQ(pages[2].lacing.size(), 92u);
  EXPECT_EQ(pages[2].granule, 1920u);
  EXPECT_EQ(pages[3].header_type, 4);
  EXPECT_EQ(pages[3].lacing, (Bytes{255, 0}));
  EXPECT_EQ(pages[3].granule, 2880u);
  EXPECT_EQ(packets_of(pages), sent);
}

}  // namespace
}  // namespace quorlen::audio

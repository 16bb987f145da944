/*
 * Checks the WebM Opus writer from outside: most tests write a sine WAV, encode it to a file in a
 * temporary directory and let mkvinfo, mkvmerge, ffprobe and ffmpeg read it back, so those tools
 * must be installed. Their printed output is matched as text, which ties the expectations to its
 * wording. The expected numbers follow from 960-sample packets at 48 kHz and a pre-skip of 312
 * samples, which is encoded ahead of the audio and so counts towards the number of packets. The
 * last test skips files and codec and compares the bytes of a document built from made-up packets.
 */
#include "infrastructure/audio/webm_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/opus_headers.h"
#include "infrastructure/audio/test_oracles.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {
namespace {

using Bytes = std::vector<uint8_t>;
using quorlen::testing::TempDir;

// Returns an empty vector when the file cannot be opened, so callers notice a missing file through
// a size or content check.
Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The sine runs over the interleaved index, so in stereo the two channels differ slightly in
// phase. The sample rate stays at the default of PcmAudio, which the tests count as 48000 Hz. A
// failed write is only recorded by EXPECT, because ASSERT cannot be used in a function that
// returns a value.
std::filesystem::path write_sine(const TempDir& dir, const std::string& name, size_t frames,
                                 uint16_t channels) {
  PcmAudio audio;
  audio.channels = channels;
  audio.samples.resize(frames * channels);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] = 0.4f * std::sin(static_cast<float>(i) * 0.03f);
  }
  auto path = dir / name;
  EXPECT_TRUE(write_pcm16_wav(audio, path));
  return path;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Frames per channel that ffmpeg decodes from the file.
size_t decoded_frames(const std::filesystem::path& file, size_t channels) {
  // The raw file lies beside the input and ffmpeg does not silently overwrite, so decode each file
  // only once per directory.
  const auto raw = file.string() + ".raw";
  auto run = oracle::run_tool({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "s16le", raw});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Two bytes per s16 sample: 384000 bytes of stereo are 96000 frames.
  return std::filesystem::file_size(raw) / 2 / channels;
}

// 48000 + 312 samples need 51 packets of 960 (50.3 rounded up), which split into clusters of 32
// and 19.
TEST(WebmOpus, OneSecondOfMonoHasTwoClusters) {
  TempDir dir;
  auto wav = write_sine(dir, "one.wav", 48000, 1);
  auto webm = dir / "one.webm";
  ASSERT_TRUE(encode_webm_opus(wav, webm));
  EXPECT_TRUE(validate_audio_file(webm, AudioFormat::kWebm));

  const Bytes file = read_bytes(webm);
  const Bytes prefix = {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81,
                        0x01, 0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x84,
                        'w',  'e',  'b',  'm',  0x42, 0x87, 0x81, 0x04, 0x42, 0x85, 0x81, 0x02,
                        0x18, 0x53, 0x80, 0x67, 0x1F, 0xFF, 0xFF, 0xFF, 0x11, 0x4D, 0x9B, 0x74};
  ASSERT_GE(file.size(), prefix.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + prefix.size()), prefix);
  const Bytes head = build_opus_head(1, 312);
  // Searched for in the whole file, so the test does not depend on where the track entry lies.
  EXPECT_NE(std::search(file.begin(), file.end(), head.begin(), head.end()), file.end());

  auto info = oracle::run_tool({"mkvinfo", "-v", webm.string()});
  ASSERT_EQ(info.exit_code, 0) << info.output;
  // The newline in the needle keeps the "Cluster timestamp" lines from being counted too.
  EXPECT_EQ(count(info.output, "+ Cluster\n"), 2u) << info.output;
  // The last packet is a BlockGroup's Block.
  EXPECT_EQ(count(info.output, "Simple block: key, track number 1"), 50u);
  EXPECT_EQ(count(info.output, "+ Block: track number 1"), 1u);
  EXPECT_NE(info.output.find("Cluster timestamp: 00:00:00.000000000"), std::string::npos);
  EXPECT_NE(info.output.find("Cluster timestamp: 00:00:00.640000000"), std::string::npos);
  EXPECT_NE(info.output.find("timestamp 00:00:01.000000000"), std::string::npos);  // block 50
  EXPECT_NE(info.output.find("Codec's private data: size 19"), std::string::npos);
  EXPECT_NE(info.output.find("Channels: 1"), std::string::npos);
  EXPECT_NE(info.output.find("Sampling frequency: 48000"), std::string::npos);
  // Version 4 for CodecDelay, SeekPreRoll and DiscardPadding; a version 2 reader can play it.
  EXPECT_NE(info.output.find("Document type version: 4"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Document type read version: 2"), std::string::npos) << info.output;
  EXPECT_EQ(count(info.output, "Error"), 0u) << info.output;

  // 32 blocks in the first cluster: block 32 is the first of the second one.
  const size_t second = info.output.find("Cluster timestamp: 00:00:00.640000000");
  // If the second cluster's time were missing, substr would take the whole text and the count
  // would be 50, so this fails as well.
  EXPECT_EQ(count(info.output.substr(0, second), "Simple block"), 32u);

  EXPECT_EQ(oracle::ffprobe_stream(webm, "codec_name"), "opus");
  auto packets =
      oracle::run_tool({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                        "stream=nb_read_packets", "-of", "default=nw=1:nk=1", webm.string()});
  // The 50 simple blocks plus the one in the BlockGroup.
  EXPECT_EQ(packets.output, "51\n");
}

// 96000 + 312 samples make 101 packets, hence clusters of 32, 32, 32 and 5. They hold 96960
// samples; less 312 at the start and 648 at the end, 96000 are left.
TEST(WebmOpus, StereoTrackAndLongBlocks) {
  TempDir dir;
  auto wav = write_sine(dir, "st.wav", 96000, 2);
  auto webm = dir / "st.webm";
  ASSERT_TRUE(encode_webm_opus(wav, webm));
  auto info = oracle::run_tool({"mkvinfo", "-v", webm.string()});
  ASSERT_EQ(info.exit_code, 0) << info.output;
  EXPECT_NE(info.output.find("Channels: 2"), std::string::npos);
  EXPECT_EQ(count(info.output, "Simple block"), 100u);
  EXPECT_EQ(count(info.output, "+ Block: track number 1"), 1u);
  EXPECT_EQ(count(info.output, "+ Cluster\n"), 4u);
  EXPECT_EQ(oracle::ffprobe_stream(webm, "channels"), "2");
  EXPECT_EQ(decoded_frames(webm, 2), 96000u);
}

TEST(WebmOpus, Refusals) {
  TempDir dir;
  auto wav = write_sine(dir, "s.wav", 100, 1);
  auto existing = dir / "taken.webm";
  // The temporary stream closes at the end of this statement, so the byte is on file before the
  // encoder runs.
  std::ofstream(existing) << "x";
  auto r = encode_webm_opus(wav, existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), filesystem_error());
  // A refused destination must keep its old content, not be truncated first.
  EXPECT_EQ(read_bytes(existing), (Bytes{'x'}));
  auto missing = encode_webm_opus(dir / "absent.wav", dir / "n.webm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), filesystem_error());
  // A source that cannot be read must not leave an empty or partial output behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "n.webm"));
}

// Every length decodes to exactly the source's frames (pre-skip dropped by CodecDelay
// and CodecPrivate, the padding by DiscardPadding) and states it as the Duration.
TEST(WebmOpus, ReadersGetTheExactLength) {
  TempDir dir;
  // The lengths sit around packet borders: 648 + 312 fills one packet exactly, 1 leaves most of it
  // as padding, and 959 to 961 straddle one frame size of input. The 130 s run goes far past the
  // 32767 ms that a block's 16-bit relative time can express, so it needs the cluster times.
  for (size_t frames :
       {size_t{1}, size_t{648}, size_t{959}, size_t{960}, size_t{961}, size_t{130 * 48000}}) {
    SCOPED_TRACE(frames);
    const auto name = std::to_string(frames);
    auto wav = write_sine(dir, name + ".wav", frames, 1);
    auto webm = dir / (name + ".webm");
    ASSERT_TRUE(encode_webm_opus(wav, webm));

    auto identified = oracle::run_tool({"mkvmerge", "-J", webm.string()});
    EXPECT_EQ(identified.exit_code, 0) << identified.output;
    EXPECT_NE(identified.output.find("\"errors\": [],"), std::string::npos) << identified.output;
    EXPECT_NE(identified.output.find("\"warnings\": []"), std::string::npos) << identified.output;
    // 312 samples at 48 kHz are 6.5 ms, given here in nanoseconds.
    EXPECT_NE(identified.output.find("\"codec_delay\": 6500000,"), std::string::npos);

    // ffprobe shows whole microseconds.
    EXPECT_NEAR(std::stod(oracle::ffprobe_format(webm, "duration")),
                static_cast<double>(frames) / 48000.0, 1e-6);
    // Only the length 1 gets here (313 < 960); 648 gives exactly 960 and takes the other branch.
    if (frames + kOpusPreSkip < kOpusFrameSize) {
      // FFmpeg 5.1 skips no pre-skip in a first packet that carries an end trim as
      // well, so it keeps 312 more frames; it decodes its own WebM of the audio alike.
      auto own = dir / (name + "-ffmpeg.webm");
      ASSERT_EQ(oracle::run_tool({"ffmpeg", "-v", "error", "-i", wav.string(), "-c:a", "libopus",
                                  "-f", "webm", own.string()})
                    .exit_code,
                0);
      // The control: if another FFmpeg handles this case differently, this line fails too and
      // points at the tool instead of the writer.
      EXPECT_EQ(decoded_frames(own, 1), frames + kOpusPreSkip);
      EXPECT_EQ(decoded_frames(webm, 1), frames + kOpusPreSkip);
    } else {
      EXPECT_EQ(decoded_frames(webm, 1), frames);
    }
  }
}

// The SeekHead and the Cues name the positions of what they point at, one cue point
// per cluster at its time; the track has a random non-zero UID and the seek pre-roll.
TEST(WebmOpus, SeekHeadAndCuesPointAtTheirElements) {
  // 96961 + 312 samples make 102 packets, so four clusters, the last with 6 blocks. The odd length
  // also gives a Duration that is no whole number of milliseconds.
  TempDir dir;
  auto wav = write_sine(dir, "two.wav", 2 * 48000 + 961, 1);
  auto webm = dir / "two.webm";
  ASSERT_TRUE(encode_webm_opus(wav, webm));
  auto again = dir / "again.webm";
  ASSERT_TRUE(encode_webm_opus(wav, again));

  // The patterns below depend on the "at N" file positions that mkvinfo prints at this verbosity.
  auto info = oracle::run_tool({"mkvinfo", "-v", "-v", webm.string()});
  ASSERT_EQ(info.exit_code, 0) << info.output;
  const std::string& text = info.output;
  EXPECT_EQ(count(text, "Error"), 0u) << text;
  EXPECT_NE(text.find("+ Seek pre-roll: 00:00:00.080000000"), std::string::npos);
  EXPECT_NE(text.find("+ Codec-inherent delay: 00:00:00.006500000"), std::string::npos);
  EXPECT_NE(text.find("+ Duration: 00:00:02.020020833"), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\+ Seek head at (\d+))")));
  // Seek and cue positions count from the start of the Segment's data, not of the file, so this is
  // added to each before comparing.
  const long data_start = std::stol(m[1]);  // the Segment's first child
  std::map<std::string, long> at;           // element name -> file position
  const std::regex element(R"(\+ (Segment information|Tracks|Cues|Cluster) at (\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), element), end; it != end; ++it) {
    // Clusters repeat and would overwrite each other in the map; they are collected in order
    // further down.
    if ((*it)[1] != "Cluster") at[(*it)[1]] = std::stol((*it)[2]);
  }

  const std::regex seek(R"(Seek ID: [0-9a-fx ]+\(Kax(\w+)\) at \d+\n\|  \+ Seek position: (\d+))");
  const std::map<std::string, std::string> names = {
      {"Info", "Segment information"}, {"Tracks", "Tracks"}, {"Cues", "Cues"}};
  size_t seeks = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), seek), end; it != end; ++it, ++seeks) {
    ASSERT_TRUE(names.contains((*it)[1])) << (*it)[0];
    // An element missing from the map reads as 0, which cannot equal the sum, so it fails here.
    EXPECT_EQ(data_start + std::stol((*it)[2]), at[names.at((*it)[1])]) << (*it)[0];
  }
  // Without this count the loop would pass when the pattern matches nothing.
  EXPECT_EQ(seeks, 3u);

  std::vector<std::pair<std::string, long>> clusters;  // timestamp, position
  const std::regex cluster(R"(\+ Cluster at (\d+)\n\| \+ Cluster timestamp: ([0-9:.]+))");
  for (std::sregex_iterator it(text.begin(), text.end(), cluster), end; it != end; ++it) {
    clusters.emplace_back((*it)[2], std::stol((*it)[1]));
  }
  std::vector<std::pair<std::string, long>> cues;  // time, position
  const std::regex cue(
      R"(Cue time: ([0-9:.]+) at \d+\n.*\n.*\n\|   \+ Cue cluster position: (\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), cue), end; it != end; ++it) {
    cues.emplace_back((*it)[1], data_start + std::stol((*it)[2]));
  }
  // Guards the next comparison, which two empty lists would satisfy.
  EXPECT_EQ(clusters.size(), 4u);
  // Compares number, order, time and position at once; times are compared as printed, so both must
  // have the same format.
  EXPECT_EQ(cues, clusters);

  const std::regex uid(R"(Track UID: (\d+))");
  // Kept in a named string because the match results point into the text they were found in.
  std::string second = oracle::run_tool({"mkvinfo", again.string()}).output;
  ASSERT_TRUE(std::regex_search(text, m, uid));
  // Copied out before the next search overwrites m.
  const std::string first_uid = m[1];
  ASSERT_TRUE(std::regex_search(second, m, uid));
  EXPECT_NE(first_uid, "0");
  EXPECT_NE(first_uid, m[1].str());
}

// The end trim in nanoseconds, to the nearest, for every padding a packet can hold.
TEST(WebmOpus, DiscardPaddingOfTheLastBlock) {
  // Packets must be the count an encoder would give for the frames, (frames + 312) / 960 rounded
  // up. The padding is then packets * 960 - 312 - frames: for 649 frames in 2 packets, 1920 - 312
  // - 649 = 959.
  struct Case {
    uint64_t frames;
    uint64_t packets;
    // The value is a signed integer, so it gets a leading zero byte where its top bit would
    // otherwise be set; 20833 needs none. Zero padding is still written, as one zero byte.
    Bytes padding;  // the DiscardPadding element
  };
  const Case cases[] = {
      {648, 1, {0x75, 0xA2, 0x81, 0x00}},                    // no padding
      {647, 1, {0x75, 0xA2, 0x82, 0x51, 0x61}},              // 1 sample: 20833 ns
      {1, 1, {0x75, 0xA2, 0x84, 0x00, 0xCD, 0xAC, 0xFF}},    // 647: 13479167 ns, sign bit clear
      {649, 2, {0x75, 0xA2, 0x84, 0x01, 0x30, 0xDB, 0x9F}},  // 959: 19979167 ns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    OpusEncoding encoding;
    encoding.input_frames = c.frames;
    // The same three bytes stand for each packet; the expected block carries them unchanged, at 0
    // ms for one packet and 20 ms for the second of two.
    encoding.packets.assign(c.packets, Bytes{0xF8, 0xFF, 0xFE});
    auto document = build_webm_document(encoding, 7);
    ASSERT_TRUE(document);
    // The last block: a BlockGroup with the Block, then DiscardPadding.
    const Bytes block = {0xA1, 0x87, 0x81, 0x00, static_cast<uint8_t>(c.packets == 1 ? 0 : 20),
                         0x00, 0xF8, 0xFF, 0xFE};
    // The size fits one byte with the length marker 0x80, as the content is 13 to 16 bytes here;
    // more than 126 would need a longer size field.
    Bytes group = {0xA0, static_cast<uint8_t>(0x80 | (block.size() + c.padding.size()))};
    group.insert(group.end(), block.begin(), block.end());
    group.insert(group.end(), c.padding.begin(), c.padding.end());
    // Matching the group as one run also proves the order and that nothing else lies inside it.
    EXPECT_NE(std::search(document->begin(), document->end(), group.begin(), group.end()),
              document->end());
  }
}

}  // namespace
}  // namespace quorlen::audio

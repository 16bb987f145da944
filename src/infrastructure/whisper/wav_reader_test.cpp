/*
 * Checks WavReader, and the chunk walk beneath it, against files built in memory and written to a
 * temporary directory. Most files come from wav_bytes(); unusual chunk orders are assembled with
 * put_chunk() after "WAVE", and the RIFF tag and size go in front last, because the size covers
 * the finished body. Where a bare fmt payload is needed, substr(20, 16) cuts it from a generated
 * file: 12 bytes of RIFF header and 8 of chunk header come before it.
 */
#include "infrastructure/whisper/wav_reader.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/wav_walk.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "infrastructure/whisper/testing/wav_bytes.h"

namespace quorlen::whisper {
namespace {

using testing::pcm16;
using testing::wav_bytes;
using testing::WavFields;
using testing::write_bytes;

// Every sample of the reader's data chunk.
std::vector<std::int16_t> all_samples(const WavReader& reader) {
  // The division drops an odd last byte, and the vector's length decides how many samples are
  // requested.
  std::vector<std::int16_t> samples(reader.data_bytes() / 2);
  EXPECT_TRUE(reader.read_i16_samples(0, samples));
  return samples;
}

class WavReaderTest : public ::testing::Test {
 protected:
  // Each call truncates and rewrites the same file, so a path returned earlier names the newest
  // bytes.
  std::filesystem::path write(const std::string& bytes) {
    auto path = dir_ / "in.wav";
    write_bytes(path, bytes);
    return path;
  }
  quorlen::testing::TempDir dir_;
};

TEST_F(WavReaderTest, ReadsTheFormatOfEachTag) {
  struct Case {
    const char* name;
    WavFields fields;
    WavSampleFormat format;
  };
  Case cases[] = {
      {"PCM", {.channels = 2, .sample_rate = 44100}, WavSampleFormat::kInt},
      {"float", {.format_tag = 3, .sample_rate = 48000, .bits = 32}, WavSampleFormat::kFloat},
      {"extensible PCM", {.format_tag = 0xFFFE, .channels = 6, .bits = 24}, WavSampleFormat::kInt},
      {"extensible float",
       {.format_tag = 0xFFFE, .sub_format = 3, .bits = 32},
       WavSampleFormat::kFloat},
      {"no channels, no rate", {.channels = 0, .sample_rate = 0}, WavSampleFormat::kInt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four bytes are less than one frame of the six-channel 24-bit case, which takes 18. The
    // reader is expected to report the size as it stands, without asking for whole frames.
    c.fields.data = "abcd";
    auto reader = WavReader::open(write(wav_bytes(c.fields)));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->spec().sample_format, c.format);
    EXPECT_EQ(reader->spec().channels, c.fields.channels);
    EXPECT_EQ(reader->spec().sample_rate, c.fields.sample_rate);
    EXPECT_EQ(reader->spec().bits_per_sample, c.fields.bits);
    EXPECT_EQ(reader->data_bytes(), 4u);
  }
}

// If the walk ignored the pad byte, it would look for the fmt chunk one byte too early and lose
// its place.
TEST_F(WavReaderTest, SkipsOtherChunksWithTheirPadding) {
  WavFields fields{.data = pcm16({1, -2, 32767, -32768})};
  fields.chunk_before_fmt = "odd";                     // three bytes and a pad byte
  fields.chunk_before_data = std::string(70000, 'j');  // more than the walk's block
  auto reader = WavReader::open(write(wav_bytes(fields)));
  ASSERT_TRUE(reader);
  EXPECT_EQ(all_samples(*reader), (std::vector<std::int16_t>{1, -2, 32767, -32768}));
}

TEST_F(WavReaderTest, SamplesAcrossBufferRefillsAndAnOddLastByte) {
  std::vector<std::int16_t> many(10001);
  // The unsigned arithmetic wraps and the cast keeps the low 16 bits: index 0 gives -30000, and
  // index 10000 gives 40000 - 65536 = -25536. Neighbouring samples differ, so a shifted read shows
  // up.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int16_t>(i * 7 - 30000);
  // The payload is 20003 bytes, which makes 10001 samples and one byte left over.
  auto reader = WavReader::open(write(wav_bytes({.data = pcm16(many) + "x"})));
  ASSERT_TRUE(reader);
  EXPECT_EQ(all_samples(*reader), many);
  // A stretch from inside the chunk, and none past its end.
  std::vector<std::int16_t> stretch(3);
  // Indexes 9998 to 10000 are the last three samples, so this read ends exactly at the chunk's
  // last whole sample.
  ASSERT_TRUE(reader->read_i16_samples(9998, stretch));
  EXPECT_EQ(stretch, std::vector<std::int16_t>(many.begin() + 9998, many.end()));
  std::vector<std::int16_t> past(2);
  // Index 10000 exists but 10001 does not, so a read that is only partly inside fails as a whole.
  EXPECT_EQ(reader->read_i16_samples(10000, past).error(), WavError::kRead);
  // Even an empty read is refused when it starts beyond the end; 10001 would still be accepted.
  EXPECT_EQ(reader->read_i16_samples(10002, std::span<std::int16_t>()).error(), WavError::kRead);
}

// bytes (one plain fmt chunk first) with another block align.
std::string with_block_align(std::string bytes, std::uint16_t block_align) {
  // Block align is the little-endian pair at bytes 32 and 33: the fmt payload starts at 20, and
  // tag, channels, rate and byte rate take its first 12 bytes.
  bytes[32] = static_cast<char>(block_align & 0xFF);
  bytes[33] = static_cast<char>(block_align >> 8);
  return bytes;
}

TEST_F(WavReaderTest, RefusedHeaders) {
  const std::string good = wav_bytes({.data = pcm16({1, 2})});
  std::string no_riff = good;
  no_riff.replace(0, 4, "RIFX");
  std::string no_wave = good;
  no_wave.replace(8, 4, "AVI ");
  std::string short_fmt = "WAVE";
  testing::put_chunk(short_fmt, "fmt ", std::string(14, '\1'));
  testing::put_chunk(short_fmt, "data", "");
  std::string data_only = "WAVE";
  testing::put_chunk(data_only, "data", "ab");
  std::string empty_data = "WAVE";
  // Borrows a valid plain format, so the empty data chunk is the only unusual thing about this
  // file.
  testing::put_chunk(empty_data, "fmt ", wav_bytes({}).substr(20, 16));
  testing::put_chunk(empty_data, "data", "");
  // A PCM tag in a sub-format GUID that is not PCM's: its last byte ends the fmt payload.
  std::string other_guid = wav_bytes({.format_tag = 0xFFFE, .data = "ab"});
  // The extensible payload is 40 bytes long, so its indexes run from 0 to 39, counted from byte
  // 20.
  other_guid[20 + 39] = 'x';
  for (std::string* body : {&short_fmt, &data_only, &empty_data}) {
    std::string riff = "RIFF";
    testing::put_u32(riff, static_cast<std::uint32_t>(body->size()));
    *body = riff + *body;
  }
  // The good file has 48 bytes, with the fmt payload in bytes 20 to 35. A cut to 30 bytes
  // therefore ends inside that payload, and a cut to 36 right after it.
  const std::pair<const char*, std::string> cases[] = {
      {"no RIFF tag", no_riff},
      {"not WAVE", no_wave},
      {"cut inside the header", good.substr(0, 30)},
      {"cut before data", good.substr(0, 36)},
      {"empty file", ""},
      {"fmt shorter than 16 bytes", short_fmt},
      {"no fmt", data_only},
      {"data past the end", wav_bytes({.data = pcm16({1, 2}), .data_size = 0x7FFFFFF0})},
      {"ADPCM", wav_bytes({.format_tag = 2, .data = "ab"})},
      {"16-bit mono in 4-byte frames", with_block_align(good, 4)},
      {"16-bit mono in 1-byte frames", with_block_align(good, 1)},
      {"extensible of another kind", wav_bytes({.format_tag = 0xFFFE, .sub_format = 2})},
      {"extensible PCM in another GUID", other_guid},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto reader = WavReader::open(write(bytes));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), WavError::kHeader);
  }
  // Only an empty data chunk: a file without samples.
  auto empty = WavReader::open(write(empty_data));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data_bytes(), 0u);
  // A missing file is the one case here that fails before any header is read, hence the different
  // error.
  EXPECT_EQ(WavReader::open(dir_ / "missing.wav").error(), WavError::kOpen);
}

// The chunks are data, fmt at 8000 Hz, data, fmt at 22050 Hz, then empty data. To pass, the walk
// must let later non-empty data replace earlier data and keep the format that was in force when it
// met that data.
TEST_F(WavReaderTest, TheLastNonEmptyDataCountsInTheLastFmtBeforeIt) {
  std::string body = "WAVE";
  testing::put_chunk(body, "data", pcm16({7}));
  testing::put_chunk(body, "fmt ", wav_bytes({.sample_rate = 8000}).substr(20, 16));
  testing::put_chunk(body, "data", pcm16({1, 2, 3}));
  // A format after the data describes none of it.
  testing::put_chunk(body, "fmt ", wav_bytes({.channels = 3, .sample_rate = 22050}).substr(20, 16));
  // If this empty chunk displaced the one before it, the reader would report no samples.
  testing::put_chunk(body, "data", "");
  std::string riff = "RIFF";
  testing::put_u32(riff, static_cast<std::uint32_t>(body.size()));
  auto reader = WavReader::open(write(riff + body));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->spec().channels, 1);
  EXPECT_EQ(reader->spec().sample_rate, 8000u);
  EXPECT_EQ(all_samples(*reader), (std::vector<std::int16_t>{1, 2, 3}));
}

TEST_F(WavReaderTest, TheWalkShowsEveryFmtChunkAndStopsWhereOneIsRefused) {
  std::string body = "WAVE";
  testing::put_chunk(body, "fmt ", wav_bytes({.sample_rate = 8000}).substr(20, 16));
  testing::put_chunk(body, "fmt ", wav_bytes({.format_tag = 3, .bits = 32}).substr(20, 16));
  testing::put_chunk(body, "data", "ab");
  std::string riff = "RIFF";
  testing::put_u32(riff, static_cast<std::uint32_t>(body.size()));
  auto path = write(riff + body);
  auto file = audio::open_for_reading(path);
  ASSERT_TRUE(file);
  const std::uint64_t size = std::filesystem::file_size(path);

  std::vector<std::uint32_t> rates;
  // The callback sees each fmt chunk in file order, and returning true lets the walk go on.
  auto all = audio::walk_wav_file(file->get(), size, [&](const WavFmtFields& fmt) {
    rates.push_back(fmt.sample_rate);
    return true;
  });
  ASSERT_TRUE(all);
  // The second rate is the WavFields default, as only the first chunk sets its own.
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{8000, 16000}));
  EXPECT_EQ(all->fmt.format_tag, 3);
  // The two payload bytes end the file; their even count adds no pad byte.
  EXPECT_EQ(all->data_offset, size - 2);
  EXPECT_EQ(all->data_size, 2u);

  // The first chunk has tag 1 and passes; the second has tag 3, so the refusal comes midway. The
  // descriptor is not rewound between walks, so the walk must find the start by itself.
  auto pcm_only = audio::walk_wav_file(file->get(), size,
                                       [](const WavFmtFields& fmt) { return fmt.format_tag == 1; });
  EXPECT_EQ(pcm_only.error(), WavWalkError::kFormat);

  // The walk's refusals, each of its own kind.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> chunks;
    WavWalkError error;
  };
  const std::string fmt = wav_bytes({}).substr(20, 16);
  const Case cases[] = {
      {"data before the only fmt", {{"data", "ab"}, {"fmt ", fmt}}, WavWalkError::kNoFormat},
      {"empty data before the only fmt", {{"data", ""}, {"fmt ", fmt}}, WavWalkError::kNoFormat},
      {"no data chunk", {{"fmt ", fmt}, {"LIST", "abc"}}, WavWalkError::kNoData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string chunks = "WAVE";
    for (const auto& [id, payload] : c.chunks) testing::put_chunk(chunks, id, payload);
    std::string whole = "RIFF";
    testing::put_u32(whole, static_cast<std::uint32_t>(chunks.size()));
    whole += chunks;
    auto refused_path = write(whole);
    auto refused_file = audio::open_for_reading(refused_path);
    ASSERT_TRUE(refused_file);
    // The walk is called directly because WavReader::open turns all of its errors into kHeader,
    // which would hide the kind.
    EXPECT_EQ(audio::walk_wav_file(refused_file->get(), whole.size()).error(), c.error);
  }
}

TEST_F(WavReaderTest, AWalkedLayoutIsReadWithoutWalkingAgain) {
  const std::string good = wav_bytes({.sample_rate = 8000, .data = pcm16({5, -6, 7})});
  const std::filesystem::path path = write(good);
  auto file = audio::open_for_reading(path);
  ASSERT_TRUE(file);
  auto layout = audio::walk_wav_file(file->get(), good.size());
  ASSERT_TRUE(layout);
  // A chunk past the end, which a walk refuses, after the bytes that were walked.
  write_bytes(path, good + std::string("LIST\x10\0\0\0ab", 10));
  // The added chunk claims 16 bytes but has 2, so a fresh walk fails. Success with the saved
  // layout then shows that no walk took place.
  EXPECT_EQ(WavReader::open(path).error(), WavError::kHeader);
  auto reader = WavReader::open({path, *layout});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->spec().sample_rate, 8000u);
  EXPECT_EQ(all_samples(*reader), (std::vector<std::int16_t>{5, -6, 7}));

  // A layout that does not lie inside the file.
  WavLayout beyond = *layout;
  // The file now has 60 bytes and the samples end at byte 50. Ten more would still fit, while
  // twelve reach 62 and must be refused.
  beyond.data_size += 12;
  EXPECT_EQ(WavReader::open({path, beyond}).error(), WavError::kHeader);
}

}  // namespace
}  // namespace quorlen::whisper

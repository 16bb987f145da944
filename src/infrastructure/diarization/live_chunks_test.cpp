/*
 * Checks how chunk names are read, how a folder is listed and how chunks are mixed. The audio is
 * written with the project's own WAV writer at constant levels, so expected mixes can be worked
 * out by hand at 16 samples per millisecond. Some tests go from folder to mix; others build the
 * chunk list directly to reach starts that no file name can give.
 */
#include "infrastructure/diarization/live_chunks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "infrastructure/diarization/diarization_wav.h"

namespace quorlen::diarization {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

// The ASSERT returns from this helper only, so the calling test goes on after a failure. Levels of
// 0.5 and 0.25 survive the 16-bit file exactly: 0.5 x 32767 rounds to 16384, and 16384 / 32768 is
// 0.5 again.
void write_constant_wav(const fs::path& path, std::size_t samples, float value) {
  const std::vector<float> values(samples, value);
  ASSERT_TRUE(write_diarization_wav(path, values));
}

TEST(LiveChunks, StartFromTheName) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> start;
  };
  // Leading zeros stay decimal, the largest 64-bit value is taken and one more is refused. Prefix
  // and extension are case-sensitive, and only the last extension counts.
  const Case cases[] = {
      {"chunk-0.wav", 0},
      {"desktop-1000.wav", 1000},
      {"chunk-5-extra.wav", 5},
      {"chunk-+7.wav", 7},
      {"chunk-0042.wav", 42},
      {"chunk-9223372036854775807.wav", std::numeric_limits<std::int64_t>::max()},
      {"chunk-9223372036854775808.wav", std::nullopt},
      {"chunk--5.wav", std::nullopt},
      {"chunk-a.wav", std::nullopt},
      {"chunk-.wav", std::nullopt},
      {"chunk-++1.wav", std::nullopt},
      {"chunk-+.wav", std::nullopt},
      {"chunk-1x.wav", std::nullopt},
      {"chunk.wav", std::nullopt},
      {"chunk-0.WAV", std::nullopt},
      {"chunk-0.wav.txt", std::nullopt},
      {"chunk-0", std::nullopt},
      {"Chunk-0.wav", std::nullopt},
      {"mic-0.wav", std::nullopt},
      {"notes.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_chunk_start(c.name), c.start);
  }
}

TEST(LiveChunks, ListsOnlyRegularFilesWithChunkNames) {
  TempDir dir;
  write_constant_wav(dir / "chunk-0.wav", 10, 0.1f);
  write_constant_wav(dir / "elsewhere.wav", 10, 0.1f);
  // The link points to a real WAV file, so only being a link can keep it off the list.
  fs::create_symlink(dir / "elsewhere.wav", dir / "chunk-1.wav");
  fs::create_directory(dir / "chunk-2.wav");
  write_text(dir / "notes.txt", "x");
  auto listed = list_live_chunks(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<LiveChunk>{{dir / "chunk-0.wav", 0}}));
}

TEST(LiveChunks, UnreadableFolderIsAFileSystemFailure) {
  TempDir dir;
  auto listed = list_live_chunks(dir / "missing");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "filesystem_operation_failed");
}

// One chunk covers samples 0 to 31999 and the other 16000 to 47999. They share 16000 to 31999,
// where the mean is (0.25 + 0.5) / 2 = 0.375; the indices checked sit on both sides of each edge.
TEST(LiveChunks, OverlappingChunksAverageOnOneTimeline) {
  TempDir dir;
  write_constant_wav(dir / "desktop-1000.wav", 32000, 0.5f);
  write_constant_wav(dir / "chunk-0.wav", 32000, 0.25f);
  auto listed = list_live_chunks(dir.path());
  ASSERT_TRUE(listed);
  auto mix = mix_live_chunks(*listed);
  ASSERT_TRUE(mix);
  ASSERT_EQ(mix->size(), 48000u);
  for (std::size_t i : {0u, 15999u}) EXPECT_FLOAT_EQ((*mix)[i], 0.25f) << i;
  for (std::size_t i : {16000u, 24000u, 31999u}) EXPECT_FLOAT_EQ((*mix)[i], 0.375f) << i;
  for (std::size_t i : {32000u, 47999u}) EXPECT_FLOAT_EQ((*mix)[i], 0.5f) << i;
}

TEST(LiveChunks, GapsStaySilent) {
  TempDir dir;
  write_constant_wav(dir / "chunk-1000.wav", 100, 0.5f);
  const std::vector<LiveChunk> chunks{{dir / "chunk-1000.wav", 1000}};
  auto mix = mix_live_chunks(chunks);
  ASSERT_TRUE(mix);
  // 1000 ms x 16 = 16000 silent samples, then the chunk's 100.
  ASSERT_EQ(mix->size(), 16100u);
  EXPECT_EQ((*mix)[15999], 0.0f);
  EXPECT_FLOAT_EQ((*mix)[16000], 0.5f);
}

TEST(LiveChunks, ChunksWithoutSamplesAreSkipped) {
  TempDir dir;
  write_constant_wav(dir / "empty.wav", 0, 0.0f);
  write_constant_wav(dir / "one.wav", 16, 0.5f);
  // If the empty chunk counted, its start at 5000 ms would stretch the mix to 80000 samples
  // instead of 16.
  const std::vector<LiveChunk> chunks{{dir / "empty.wav", 5000}, {dir / "one.wav", 0}};
  auto mix = mix_live_chunks(chunks);
  ASSERT_TRUE(mix);
  EXPECT_EQ(*mix, std::vector<float>(16, 0.5f));
  const std::vector<LiveChunk> only_empty{{dir / "empty.wav", 0}};
  auto none = mix_live_chunks(only_empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "diarization_audio_empty");
}

TEST(LiveChunks, MixFailures) {
  TempDir dir;
  write_constant_wav(dir / "one.wav", 16, 0.5f);
  write_text(dir / "bad.wav", "not audio");
  struct Case {
    const char* name;
    std::vector<LiveChunk> chunks;
    const char* code;
  };
  // The undecodable file follows a good one, so a partial mix would show. 3600000 ms is sample
  // 57600000, the limit itself, so any sample there is too many. The largest start times 16 would
  // wrap to 2^64 - 16, and 16 more samples would make the length 0 and pass the limit; saturation
  // prevents that.
  const Case cases[] = {
      {"no chunk", {}, "diarization_audio_empty"},
      {"undecodable", {{dir / "one.wav", 0}, {dir / "bad.wav", 5}}, "diarization_audio_invalid"},
      {"negative start", {{dir / "one.wav", -1}}, "diarization_audio_invalid"},
      {"past an hour", {{dir / "one.wav", 3600000}}, "diarization_audio_too_long"},
      {"start saturates",
       {{dir / "one.wav", std::numeric_limits<std::int64_t>::max()}},
       "diarization_audio_too_long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mix = mix_live_chunks(c.chunks);
    ASSERT_FALSE(mix);
    EXPECT_EQ(mix.error().code, c.code);
    EXPECT_EQ(mix.error().message_key, "stt.diarizationFailed");
    EXPECT_TRUE(mix.error().retryable);
  }
}

// The audio is valid but its name is not, so listing succeeds with an empty list and the failure
// comes from the mix.
TEST(LiveChunks, OnlyUnusableNamesLeaveNothingToMix) {
  TempDir dir;
  write_constant_wav(dir / "chunk-a.wav", 16, 0.5f);
  write_text(dir / "notes.txt", "x");
  auto listed = list_live_chunks(dir.path());
  ASSERT_TRUE(listed);
  auto mix = mix_live_chunks(*listed);
  ASSERT_FALSE(mix);
  EXPECT_EQ(mix.error().code, "diarization_audio_empty");
}

}  // namespace
}  // namespace quorlen::diarization

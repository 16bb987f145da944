/*
 * Checks the WAV writer through the bytes, size and mode of the files it leaves behind. Each test
 * has its own temporary folder, so the exclusive create meets only what that test put there.
 * Expected bytes are spelled out by hand, so a mistake in the writer's helpers cannot cancel
 * itself out.
 */
#include "infrastructure/diarization/diarization_wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"

namespace quorlen::diarization {
namespace {

using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

TEST(DiarizationWav, WritesHeaderAndClampedRoundedSamples) {
  TempDir dir;
  const std::vector<float> samples{2.0f, -0.5f, 0.5f, -3.0f};
  ASSERT_TRUE(write_diarization_wav(dir / "mix.wav", samples));
  const std::string bytes = read_text(dir / "mix.wav");
  // Four samples are 8 data bytes, so the RIFF size is 36 + 8 = 0x2c. The explicit lengths are
  // needed because the literals contain zero bytes, where a plain C string would end.
  const std::string expected_header(
      "RIFF\x2c\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
      "\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x08\x00\x00\x00",
      44);
  // 32767, -16384 (half away from zero), 16384, -32767.
  const std::string expected_samples("\xff\x7f\x00\xc0\x00\x40\x01\x80", 8);
  EXPECT_EQ(bytes, expected_header + expected_samples);
}

TEST(DiarizationWav, AFullDiskIsStorageFullOfTheDataFolder) {
  TempDir dir;
  // 80000 data bytes and the header pass the 65536-byte buffer, so both the write inside the loop
  // and the last one run.
  const std::vector<float> samples(40000, 0.25f);  // more than one buffer
  {
    ScopedStorageFault full(quorlen::testing::full_under(dir.path()));
    auto written = write_diarization_wav(dir / "mix.wav", samples);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "storage_full");
    ASSERT_TRUE(written.error().safe_details);
    EXPECT_EQ(written.error().safe_details->at("place"), "data_folder");
  }
  // A failed write may leave its file behind, and the exclusive create would then refuse the
  // second attempt.
  std::filesystem::remove(dir / "mix.wav");
  ASSERT_TRUE(write_diarization_wav(dir / "mix.wav", samples));
  EXPECT_EQ(read_text(dir / "mix.wav").size(), 44u + 2 * samples.size());
}

TEST(DiarizationWav, NoSamplesGiveTheHeaderAlone) {
  TempDir dir;
  ASSERT_TRUE(write_diarization_wav(dir / "mix.wav", {}));
  const std::string bytes = read_text(dir / "mix.wav");
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x24\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(40, 4), std::string("\x00\x00\x00\x00", 4));
}

TEST(DiarizationWav, NeverReplacesAFile) {
  TempDir dir;
  write_text(dir / "mix.wav", "keep");
  const std::vector<float> samples{0.1f};
  auto written = write_diarization_wav(dir / "mix.wav", samples);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "filesystem_operation_failed");
  EXPECT_TRUE(written.error().retryable);
  EXPECT_EQ(read_text(dir / "mix.wav"), "keep");
}

TEST(DiarizationWav, CreatesWithMode0666UnderTheMask) {
  TempDir dir;
  const mode_t previous = ::umask(022);
  const std::vector<float> samples{0.0f};
  auto written = write_diarization_wav(dir / "mix.wav", samples);
  ::umask(previous);
  // Asserted only after the mask is restored, because a failed ASSERT leaves the test at once and
  // the mask belongs to the whole process.
  ASSERT_TRUE(written);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "mix.wav").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace quorlen::diarization

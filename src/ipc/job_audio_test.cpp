/*
 * Tests the lookup of stored audio, the streamed waveform peaks and the JSON form of the record.
 * The fixture inserts job and artifact rows directly and writes the matching files under the data
 * root, so a row and its file can be made to disagree. The peak tests generate WAV files byte by
 * byte and compare the streaming pass with compute_waveform_peaks, which serves as the reference
 * for both results and refusals.
 */
#include "ipc/job_audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "infrastructure/audio/wav.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

using testing::field_of;
namespace fs = std::filesystem;

class JobAudioTest : public testing::StateTest {
 protected:
  void add_job(const std::string& id, const std::string& project, const std::string& status) {
    exec(
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
        "effective_settings_json, created_at, updated_at) VALUES ('" +
        id + "', '" + project + "', 'job', 'tts_synthesis', '" + status +
        "', 'local', '{}', 1, 1)");
  }
  void add_artifact(const std::string& id, const std::string& job, const std::string& path,
                    int created_at, const std::string& kind = "audio") {
    // The recorded size is always 77, which no file written by write_wav has, so a test can tell
    // the stored value from a measured one.
    exec(
        "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
        "created_at) VALUES ('" +
        id + "', '" + job + "', '" + kind + "', '" + path + "', 77, " + std::to_string(created_at) +
        ")");
  }
  // A 100 ms tone at full scale in the second half, written as a 16-bit WAV.
  void write_wav(const std::string& relative) {
    audio::PcmAudio pcm;
    pcm.samples.assign(4800, 0.0f);
    // The silent first half makes the first peak exactly 0, and the full-scale second half brings
    // the last one close to 1.
    for (size_t i = 2400; i < pcm.samples.size(); ++i) pcm.samples[i] = (i % 2) ? 1.0f : -1.0f;
    fs::create_directories((data_root() / relative).parent_path());
    ASSERT_TRUE(audio::write_pcm16_wav(pcm, data_root() / relative).has_value());
  }
  void write_bytes(const std::string& relative, std::string_view bytes) {
    quorlen::testing::write_text(data_root() / relative, bytes);
  }
  // Gives nullopt both for no audio and for an error, but an error also fails the running test.
  std::optional<JobAudio> project_audio(const std::string& project) {
    auto audio = get_project_audio(state(), {project});
    EXPECT_TRUE(audio.has_value()) << (audio ? "" : audio.error().code);
    return audio ? *audio : std::nullopt;
  }
};

TEST_F(JobAudioTest, NewestCompletedAudioOfTheProjectHiddenJobsIncluded) {
  add_project("p");
  add_project("other");
  add_job("old", "p", "completed");
  add_job("new", "p", "completed");
  add_job("queued", "p", "queued");
  add_artifact("a-old", "old", "projects/p/generated/old.wav", 10);
  add_artifact("a-new", "new", "projects/p/generated/new.wav", 20);
  // Two newer rows must lose to "a-new" at 20: this one at 30 because its job is not completed,
  // and the transcript at 40 because it is not audio.
  add_artifact("a-queued", "queued", "projects/p/generated/q.wav", 30);
  add_artifact("a-text", "new", "projects/p/generated/new.txt", 40, "transcript");
  exec("INSERT INTO hidden_jobs(job_id, hidden_at) VALUES ('new', 5)");
  write_wav("projects/p/generated/old.wav");
  write_wav("projects/p/generated/new.wav");

  auto audio = project_audio("p");
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->id, "a-new");
  EXPECT_EQ(audio->job_id, "new");
  EXPECT_EQ(audio->project_id, "p");
  EXPECT_EQ(audio->byte_size, 77);  // as recorded, not the file's size
  EXPECT_EQ(audio->format, AudioFormat::kWav);
  // The temporary folder may be reached through a symbolic link, so the root is made canonical
  // before comparing.
  EXPECT_EQ(audio->absolute_path,
            (fs::canonical(data_root()) / "projects/p/generated/new.wav").string());
  ASSERT_EQ(audio->waveform_peaks.size(), 96u);
  EXPECT_EQ(audio->waveform_peaks.front(), 0.0f);
  EXPECT_GT(audio->waveform_peaks.back(), 0.99f);

  EXPECT_EQ(project_audio("other"), std::nullopt);
  EXPECT_EQ(project_audio("nothing-at-all"), std::nullopt);
}

TEST_F(JobAudioTest, FormatFromTheStoredExtensionAndPeaksOnlyForWav) {
  add_project("p");
  struct Case {
    const char* name;
    const char* relative;
    std::string bytes;  // empty: a decodable WAV; "missing": no file
    const char* code;   // empty: answered
    const char* field;
    size_t peaks;
  };
  // The first three cases are answered, and only the WAV file has peaks; its upper-case extension
  // must be recognised too. In the rest, the code and field show which step refused: the content
  // check, the missing file, the extension or the path.
  const Case cases[] = {
      {"wav", "projects/p/generated/a.WAV", "", "", "", 96},
      {"mp3 by its frame sync", "projects/p/generated/a.mp3", "\xFF\xFB\x90\x44", "", "", 0},
      {"ogg", "projects/p/generated/a.ogg", "OggS\x02\x01", "", "", 0},
      {"content not of its format", "projects/p/generated/b.ogg", "RIFF0000", "audio_invalid", "",
       0},
      {"deleted file", "projects/p/generated/gone.wav", "missing", "filesystem_operation_failed",
       "", 0},
      {"no extension", "projects/p/generated/noext", "RIFF", "validation_failed", "audio_format",
       0},
      {"outside the data folder", "../elsewhere.wav", "missing", "validation_failed", "path", 0},
  };
  int created = 100;
  // All cases share one project and the lookup returns its newest audio, so the rising number is
  // what makes each round see its own artifact and not an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "job" + std::to_string(created);
    add_job(job, "p", "completed");
    // Each artifact is newer than the last.
    add_artifact("art" + std::to_string(created), job, c.relative, created + 1);
    ++created;
    if (c.bytes.empty()) {
      write_wav(c.relative);
    } else if (c.bytes != "missing") {
      write_bytes(c.relative, c.bytes);
    }
    auto audio = get_project_audio(state(), {"p"});
    if (c.code[0] == '\0') {
      ASSERT_TRUE(audio.has_value()) << audio.error().code;
      ASSERT_TRUE(audio->has_value());
      EXPECT_EQ((*audio)->waveform_peaks.size(), c.peaks);
    } else {
      ASSERT_FALSE(audio.has_value());
      EXPECT_EQ(audio.error().code, c.code);
      EXPECT_EQ(field_of(audio.error()), c.field);
      if (std::string_view(c.code) == "filesystem_operation_failed") {
        EXPECT_TRUE(audio.error().retryable);
      }
    }
  }
}

TEST_F(JobAudioTest, WavTooLargeToDecodeIsAnsweredWithoutPeaks) {
  add_project("p");
  add_job("j", "p", "completed");
  add_artifact("a", "j", "projects/p/generated/big.wav", 1);
  write_wav("projects/p/generated/big.wav");
  // Grow the data chunk past the decoder's bound without writing the bytes.
  const fs::path file = data_root() / "projects/p/generated/big.wav";
  // One MiB past the bound, so the size alone rules out decoding.
  const std::uint64_t data = audio::kMaxDecodeBytes + 1024 * 1024;
  {
    // Opening for both reading and writing keeps the existing contents; only the two size fields
    // are overwritten.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    auto put32 = [&](std::streamoff at, std::uint32_t v) {
      char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
      out.seekp(at);
      out.write(b, 4);
    };
    // The RIFF size at offset 4 counts everything after itself, which is 36 bytes of headers plus
    // the data. The data chunk's own length is at offset 40.
    put32(4, static_cast<std::uint32_t>(36 + data));
    put32(40, static_cast<std::uint32_t>(data));
  }
  // Extends the file to the length the header now states; the added part reads as zeros. Header
  // and file agree, so the file still passes validation and only the peaks are refused.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(44 + data)), 0);
  auto audio = project_audio("p");
  ASSERT_TRUE(audio.has_value());
  EXPECT_TRUE(audio->waveform_peaks.empty());
}

TEST_F(JobAudioTest, IdentifierIsCheckedBeforeTheStore) {
  // Nothing is stored here, so an id that slipped past the check would give an empty answer
  // instead of the expected error.
  for (const std::string& id : {std::string(65, 'p'), std::string("a b")}) {
    auto audio = get_project_audio(state(), {id});
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(field_of(audio.error()), "identifier");
    auto job = get_job_audio(state(), {id});
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(field_of(job.error()), "identifier");
  }
}

// A RIFF/WAVE file with a 16-byte fmt chunk (tag 1 or 3) and a data chunk whose samples
// are a deterministic, seeded mixture of loud and quiet stretches.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      uint32_t frames, uint32_t seed) {
  const uint32_t bytes = bits / 8u;
  std::string data;
  uint32_t state = seed;
  for (uint32_t f = 0; f < frames * channels; ++f) {
    // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same samples on
    // every platform.
    state = state * 1664525u + 1013904223u;
    // Splits the file into seven stretches by frame number; stretches 0, 3 and 6 are at full
    // loudness and the others at a fifth of it. Both channels of a frame share a stretch.
    const double loudness =
        ((f / channels) * 7 / std::max<uint32_t>(frames, 1)) % 3 == 0 ? 1.0 : 0.2;
    // The upper 24 bits of the state are mapped to the range from -1 up to, but not including, 1.
    const double value = ((state >> 8) / double(1u << 24) * 2.0 - 1.0) * loudness;
    uint32_t raw = 0;
    if (tag == 3) {
      const float v = static_cast<float>(value);
      std::memcpy(&raw, &v, 4);
    } else if (bits == 8) {
      // 8-bit WAV samples are unsigned with silence at 128, so -1 becomes 1 and 0 becomes 128.
      raw = static_cast<uint32_t>(std::lround(value * 127.0 + 128.0));
    } else {
      // Going through a signed 64-bit value leaves a negative sample in two's complement, whose
      // low bytes are right for each width. The 64-bit shift keeps the 32-bit case from
      // overflowing.
      raw = static_cast<uint32_t>(static_cast<int64_t>(value * double((1ll << (bits - 1)) - 1)));
    }
    for (uint32_t b = 0; b < bytes; ++b) data.push_back(static_cast<char>(raw >> (8 * b)));
  }
  auto le = [](uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  // The 36 is "WAVE" with 4 bytes, the fmt chunk with 24 and the data chunk's header with 8.
  // Samples therefore start at offset 44, which the refusal test below relies on.
  return "RIFF" + le(static_cast<uint32_t>(36 + data.size()), 4) + "WAVEfmt " + le(16, 4) +
         le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bytes, 4) +
         le(channels * bytes, 2) + le(bits, 2) + "data" +
         le(static_cast<uint32_t>(data.size()), 4) + data;
}

TEST(StreamWaveformPeaksTest, EqualsThePeaksOfTheWholeDecodedFile) {
  quorlen::testing::TempDir dir;
  struct Case {
    const char* name;
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits;
    uint32_t frames;
  };
  // The 44.1 kHz case needs 13 reads of up to 8192 frames, so blending must carry across block
  // edges. The last three cases cover buckets that share a frame and a file whose single frame
  // resamples to nothing, where 96 zeros are expected.
  const Case cases[] = {
      {"16-bit mono at 48 kHz", 1, 1, 48000, 16, 48000},
      {"16-bit stereo at 44.1 kHz, several reads", 1, 2, 44100, 16, 100'003},
      {"8-bit mono at 8 kHz", 1, 1, 8000, 8, 12'345},
      {"24-bit stereo at 22.05 kHz", 1, 2, 22050, 24, 30'001},
      {"32-bit integer mono at 96 kHz", 1, 1, 96000, 32, 50'000},
      {"float stereo at 192 kHz", 3, 2, 192000, 32, 40'000},
      {"fewer frames than buckets", 1, 1, 48000, 16, 50},
      {"fewer resampled frames than buckets", 1, 2, 16000, 16, 20},
      {"one frame that resamples to none", 1, 1, 192000, 16, 1},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / (std::to_string(seed) + ".wav");
    quorlen::testing::write_text(file,
                                 wav_bytes(c.tag, c.channels, c.rate, c.bits, c.frames, seed++));
    auto whole = audio::compute_waveform_peaks(file);
    ASSERT_TRUE(whole.has_value()) << whole.error().code;
    auto streamed = stream_waveform_peaks(file);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().code;
    ASSERT_EQ(streamed->size(), 96u);
    // Exact equality of floats: the streaming pass has to do the same arithmetic as the reference,
    // since even a rounding difference fails here.
    EXPECT_EQ(*streamed, *whole);
  }
}

TEST(StreamWaveformPeaksTest, RefusesWhatTheDecoderRefuses) {
  quorlen::testing::TempDir dir;
  std::string nan_sample = wav_bytes(3, 1, 48000, 32, 200, 7);
  const float nan = std::nanf("");
  // Overwrites sample 150 of 200, counted from 0, so the refusal comes after good samples were
  // already read.
  std::memcpy(nan_sample.data() + 44 + 4 * 150, &nan, 4);
  std::string adpcm = wav_bytes(1, 1, 48000, 16, 200, 8);
  // The low byte of the format tag: 12 bytes of RIFF header and 8 of chunk header come before it.
  // Tag 2 is ADPCM.
  adpcm[20] = 2;
  std::string too_slow = wav_bytes(1, 1, 4000, 16, 200, 9);
  const std::pair<const char*, std::string> cases[] = {
      {"a sample that is not a number", nan_sample},
      {"a compressed format", adpcm},
      {"a rate below 8 kHz", too_slow},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path() / "refused.wav";
    quorlen::testing::write_text(file, bytes);
    // Each file passes plain validation, so it is the decoding that refuses it. In load_job_audio
    // such a file would be answered with empty peaks.
    ASSERT_TRUE(audio::validate_wav_file(file).has_value());
    EXPECT_FALSE(audio::compute_waveform_peaks(file).has_value());
    EXPECT_FALSE(stream_waveform_peaks(file).has_value());
  }
}

TEST(JobAudioJsonTest, KeysInOrderPeaksAsShortestFloats) {
  // The missing project id must appear as null, the negative time must keep its sign, and 0.1f
  // must be written as 0.1, not as the longer decimal of its double value.
  JobAudio audio{"art", "job", std::nullopt,      "/d/x.wav",
                 12,    -3,    AudioFormat::kOgg, {1.0f, 0.1f, 0.0f}};
  EXPECT_EQ(serialize_job_audio(audio),
            R"({"id":"art","jobId":"job","projectId":null,"absolutePath":"/d/x.wav",)"
            R"("byteSize":12,"createdAt":-3,"format":"ogg","waveformPeaks":[1.0,0.1,0.0]})");
  EXPECT_EQ(serialize_optional_job_audio(std::nullopt), "null");
}

}  // namespace
}  // namespace quorlen::ipc

#include "infrastructure/whisper/whisper_transcription.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/testing/temp_dir.h"
#include "infrastructure/whisper/stt_models.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "whisper_model.h"

namespace quorlen::whisper {
namespace {

namespace fs = std::filesystem;
using testing::pcm16;
using testing::wav_bytes;
using testing::WavFields;
using testing::write_bytes;

// Gives "" when the error has no details. Details without a "field" entry make at() throw, which
// fails the test.
std::string field_of(const AppError& error) {
  return error.safe_details ? error.safe_details->at("field") : "";
}

// A segment as the fake gives it.
struct FakeSegment {
  // Not owned. A null pointer is allowed and scripts the case of whisper giving no text.
  const char* text;
  // Times are in whisper's steps of 10 ms, so the defaults describe a segment from 0 to 1000 ms.
  std::int64_t t0 = 0;
  std::int64_t t1 = 100;
  float no_speech = 0.0f;
};

// whisper.cpp's calls with scripted answers; remembers what it was given.
struct FakeWhisper {
  std::vector<FakeSegment> segments;
  bool no_state = false;
  bool throw_on_state = false;
  // Anything but 0 is a failed run.
  int run_status = 0;
  bool throw_on_run = false;
  bool throw_on_count = false;

  // Compared with states_freed to show that each state handed out is given back.
  int states_made = 0;
  int states_freed = 0;
  std::vector<float> samples;            // of the last run
  std::vector<std::vector<float>> runs;  // of every run
  std::vector<whisper_state*> run_states;
  std::string language;
  whisper_full_params params{};

  // The lambdas capture this, so the fake must stay where it is and outlive the returned calls.
  // They read the script when called, so segments may be set after calls() as well.
  WhisperCalls calls() {
    WhisperCalls c;
    c.init_state = [this](whisper_context*) -> whisper_state* {
      if (throw_on_state) throw std::runtime_error("state");
      if (no_state) return nullptr;
      // Counted after both failure branches, so a refused or throwing creation leaves the count at
      // 0.
      ++states_made;
      // The fake's own address serves as a distinct non-null handle; nothing reads through it as a
      // whisper_state.
      return reinterpret_cast<whisper_state*>(this);
    };
    c.full_with_state = [this](whisper_context*, whisper_state* state, whisper_full_params p,
                               const float* data, int n) {
      // Thrown before anything is recorded, so a throwing run leaves no entry in runs.
      if (throw_on_run) throw std::out_of_range("token");
      params = p;
      // Copied into a string because p.language points into the Recognition, which is gone when
      // the test looks. The pointer inside params must not be read by then.
      language = p.language;
      // data belongs to the caller and is valid only during the call, so the samples are copied.
      samples.assign(data, data + n);
      runs.push_back(samples);
      run_states.push_back(state);
      return run_status;
    };
    c.n_segments = [this](whisper_state*) {
      if (throw_on_count) throw std::runtime_error("count");
      return static_cast<int>(segments.size());
    };
    c.segment_text = [this](whisper_state*, int i) { return segments[i].text; };
    c.segment_t0 = [this](whisper_state*, int i) { return segments[i].t0; };
    c.segment_t1 = [this](whisper_state*, int i) { return segments[i].t1; };
    c.segment_no_speech_prob = [this](whisper_state*, int i) { return segments[i].no_speech; };
    c.free_state = [this](whisper_state*) { ++states_freed; };
    return c;
  }
};

// Exists for its address, which gives the model a non-null context. The release function does
// nothing because nothing was allocated.
int fake_context;
WhisperModel fake_model() {
  return WhisperModel(reinterpret_cast<whisper_context*>(&fake_context), [](whisper_context*) {});
}

// A constant signal has its own value as RMS, so 0.25 is far above the silence limit of 0.001.
std::vector<float> loud(std::size_t n) { return std::vector<float>(n, 0.25f); }

class TranscriptionTest : public ::testing::Test {
 protected:
  // The same file name is used each time, so a second call in one test replaces the earlier
  // recording.
  fs::path wav(const WavFields& fields) {
    auto path = dir_ / "in.wav";
    write_bytes(path, wav_bytes(fields));
    return path;
  }
  quorlen::testing::TempDir dir_;
};

TEST_F(TranscriptionTest, MixesAndResamplesTo16kMono) {
  // One step of a 16-bit sample after scaling. -32768 maps to exactly -1, while 32767 stays one
  // step below 1.
  const float k = 1.0f / 32768.0f;
  struct Case {
    const char* name;
    WavFields fields;
    std::vector<float> expected;
  };
  // The output length is frames x 16000 / rate, rounded down: at 48 kHz three frames give 1 sample
  // and two give 0. At 8 kHz the output falls on source positions 0, 0.5, 1 and 1.5; the last has
  // no right-hand neighbour and repeats the final sample, giving 0, 0.25, 0.5, 0.5.
  const Case cases[] = {
      {"16 kHz mono passes sample for sample",
       {.data = pcm16({0, 1, -1, 16384, -32768, 32767})},
       {0.0f, k, -k, 0.5f, -1.0f, 32767 * k}},
      {"stereo frames averaged",
       {.channels = 2, .data = pcm16({16384, -16384, 32767, 32767})},
       {0.0f, 32767.0f / 32768.0f}},
      {"three channels, seven samples: the last frame is incomplete",
       {.channels = 3, .data = pcm16({3, 6, 9, -3, -6, -9, 100})},
       {6 * k, -6 * k}},
      {"48 kHz, three samples give the first",
       {.sample_rate = 48000, .data = pcm16({8192, 100, 200})},
       {0.25f}},
      {"48 kHz, two samples give nothing", {.sample_rate = 48000, .data = pcm16({8192, 100})}, {}},
      {"8 kHz doubles with interpolation",
       {.sample_rate = 8000, .data = pcm16({0, 16384})},
       {0.0f, 0.25f, 0.5f, 0.5f}},
      {"1000 Hz, the slowest rate, gives 16 samples for one",
       {.sample_rate = 1000, .data = pcm16({16384, 16384})},
       std::vector<float>(32, 0.5f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = read_whisper_audio(wav(c.fields));
    ASSERT_TRUE(samples) << samples.error().code;
    EXPECT_EQ(*samples, c.expected);
  }
}

TEST_F(TranscriptionTest, ResampledLengthFollowsTheRate) {
  std::vector<std::int16_t> second(44100, 1000);
  auto samples = read_whisper_audio(wav({.sample_rate = 44100, .data = pcm16(second)}));
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 16000u);
  // A constant signal stays constant under interpolation. The two weights may round, hence the
  // float comparison with tolerance.
  EXPECT_FLOAT_EQ(samples->back(), 1000.0f / 32768.0f);
}

TEST_F(TranscriptionTest, RefusedAudio) {
  std::string no_riff = wav_bytes({.data = pcm16({1})});
  // Spoils the first letter of the RIFF tag and leaves the rest intact.
  no_riff[0] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  };
  // 13,400 samples at 1 Hz would be 214,400,000 at 16 kHz.
  const std::string one_hertz =
      wav_bytes({.sample_rate = 1, .data = pcm16(std::vector<std::int16_t>(13400, 9000))});
  std::string block_align_4 = wav_bytes({.data = pcm16({1, 2})});
  // Offset 32 holds the low byte of the frame size. One 16-bit channel needs 2, so 4 contradicts
  // the other fields.
  block_align_4[32] = 4;
  const Case cases[] = {
      {"8-bit", wav_bytes({.bits = 8, .data = "ab"}), "whisper_audio_unsupported"},
      {"24-bit", wav_bytes({.bits = 24, .data = "abc"}), "whisper_audio_unsupported"},
      {"32-bit", wav_bytes({.bits = 32, .data = "abcd"}), "whisper_audio_unsupported"},
      {"float", wav_bytes({.format_tag = 3, .bits = 32, .data = "abcd"}),
       "whisper_audio_unsupported"},
      {"no channels", wav_bytes({.channels = 0, .data = "ab"}), "whisper_audio_unsupported"},
      {"zero rate", wav_bytes({.sample_rate = 0, .data = "ab"}), "whisper_audio_unsupported"},
      {"999 Hz", wav_bytes({.sample_rate = 999, .data = "ab"}), "whisper_audio_unsupported"},
      {"1 Hz", one_hertz, "whisper_audio_unsupported"},
      {"frames other than two bytes", block_align_4, "whisper_audio_invalid"},
      {"no RIFF tag", no_riff, "whisper_audio_invalid"},
      {"cut inside the header", wav_bytes({.data = "ab"}).substr(0, 30), "whisper_audio_invalid"},
      {"data past the end", wav_bytes({.data = "ab", .data_size = 4000}), "whisper_audio_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_ / "refused.wav";
    write_bytes(path, c.bytes);
    FakeWhisper fake;
    // Goes through transcribe_wav rather than the reader, so the row also shows that a refused
    // file stops before any recognition state is made.
    auto result = transcribe_wav(fake_model(), path, "en", fake.calls());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message_key, "error.generic");
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(fake.states_made, 0);
  }
  // Kept out of the table because each row there writes its file first.
  FakeWhisper fake;
  EXPECT_EQ(transcribe_wav(fake_model(), dir_ / "missing.wav", "en", fake.calls()).error().code,
            "whisper_audio_invalid");
}

TEST_F(TranscriptionTest, OnlyTheWholeReadIsBoundByWhispersSampleCount) {
  // 2^31 - 1 frames at 8 kHz are 2^32 - 2 samples at 16 kHz, in a sparse tail.
  const std::string header = wav_bytes({.sample_rate = 8000, .data_size = 0xFFFFFFFE});
  const fs::path path = dir_ / "long.wav";
  write_bytes(path, header);
  // Growing the file with truncate leaves a hole that reads as zeros, so the data part of almost 4
  // GiB is not written out.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + 0xFFFFFFFEull)), 0);
  // The same file is refused as one block but opens for reading in pieces, because the limit
  // concerns a single whisper call and not the recording.
  EXPECT_EQ(read_whisper_audio(path).error().code, "whisper_audio_unsupported");
  auto audio = WhisperAudio::open(path);
  ASSERT_TRUE(audio) << audio.error().code;
  // The byte count and the sample count happen to agree: 0xFFFFFFFE bytes are 2^31 - 1 frames of
  // two bytes, and going from 8 to 16 kHz doubles them.
  EXPECT_EQ(audio->length(), 0xFFFFFFFEull);
  EXPECT_EQ(audio->read(5).value(), std::vector<float>(5, 0.0f));
  EXPECT_EQ(audio->position(), 5u);
}

// The mix and linear resampling of interleaved samples, computed over the whole
// signal at once.
std::vector<float> whole_16k(const std::vector<std::int16_t>& interleaved, std::size_t channels,
                             std::uint32_t rate) {
  // Integer division drops an incomplete last frame.
  std::vector<float> mono(interleaved.size() / channels);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      sum += static_cast<float>(interleaved[f * channels + c]) / 32768.0f;
    }
    mono[f] = sum / static_cast<float>(channels);
  }
  // Multiplied before dividing, so the rounding down happens once, on the final length.
  const std::size_t length = mono.size() * 16000 / rate;
  const double ratio = rate / 16000.0;
  std::vector<float> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    // The position in source frames, kept in double because a float could not hold large indices
    // together with their fraction.
    const double pos = static_cast<double>(i) * ratio;
    const auto j = static_cast<std::size_t>(std::floor(pos));
    // The right-hand neighbour, held at the last frame so that the final output samples do not
    // read past the end.
    const std::size_t k = std::min(j + 1, mono.size() - 1);
    const float frac = static_cast<float>(pos - static_cast<double>(j));
    // Results are compared with this bit for bit, so rearranging the arithmetic, even into an
    // equal formula, can break the tests.
    out[i] = mono[k] * frac + (1.0f - frac) * mono[j];
  }
  return out;
}

// The seed is fixed, so every run of the tests sees the same signal. Distinct neighbouring values
// make a lost or repeated sample visible, which a constant signal would hide.
std::vector<std::int16_t> seeded_noise(std::size_t n) {
  std::vector<std::int16_t> noise(n);
  std::uint32_t x = 977;
  for (std::int16_t& s : noise) {
    x = x * 1664525u + 1013904223u;
    // Takes the upper 16 bits of the state, which vary better than the low ones, and maps them to
    // -10000 to 10000.
    s = static_cast<std::int16_t>((x >> 16) % 20001) - 10000;
  }
  return noise;
}

TEST_F(TranscriptionTest, PiecesJoinWithoutLosingOrRepeatingASample) {
  // 600,000 samples span more than one 1 MiB read window of the file; pieces
  // of 3 ms (48 samples) end between two source frames.
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t expected_length;
  };
  // 600,000 values are 300,000 stereo frames, and 300,000 x 16000 / 44100 rounds down to 108,843.
  // Three channels leave 200,000 frames, doubled from 8 kHz to 400,000.
  const Case cases[] = {{2, 44100, 108843}, {1, 16000, 600000}, {3, 8000, 400000}};
  const std::vector<std::int16_t> noise = seeded_noise(600000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const fs::path path =
        wav({.channels = c.channels, .sample_rate = c.rate, .data = pcm16(noise)});
    const std::vector<float> expected = whole_16k(noise, c.channels, c.rate);
    // Guards the reference calculation itself before it is used to judge the reader.
    ASSERT_EQ(expected.size(), c.expected_length);
    EXPECT_EQ(read_whisper_audio(path).value(), expected);

    FakeWhisper fake;
    ASSERT_TRUE(transcribe_wav(fake_model(), path, "en", fake.calls(), 3));
    // The piece count rounded up: 108,843 samples make 2,267 full pieces of 48 and one of 27. It
    // holds because the noise is loud enough that no piece is skipped as silent.
    ASSERT_EQ(fake.runs.size(), (expected.size() + 47) / 48);
    std::vector<float> joined;
    for (const std::vector<float>& run : fake.runs) {
      EXPECT_LE(run.size(), 48u);
      joined.insert(joined.end(), run.begin(), run.end());
    }
    // Equality of the joined runs catches gaps, repeats and reordering at the piece borders in one
    // comparison.
    EXPECT_EQ(joined, expected);
  }
}

TEST_F(TranscriptionTest, PieceSegmentsAreOffsetByThePieceStart) {
  // Pieces of 100 ms: loud, silent, then a loud last piece of 50 ms.
  std::vector<std::int16_t> samples(4000, 0);
  // At 16 kHz, 1600 samples are 100 ms. The loud parts are a ramp from -5000 to 4950 repeated
  // every 200 samples; the middle piece stays zero.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i < 1600 || i >= 3200) samples[i] = static_cast<std::int16_t>(i % 200 * 50 - 5000);
  }
  FakeWhisper fake;
  // The fake answers the same two segments on each run, so the differences in the result come from
  // the piece offsets alone.
  fake.segments = {{"word", 1, 3}, {"more", 4, 4}};
  auto result =
      transcribe_wav(fake_model(), wav({.data = pcm16(samples)}), "en", fake.calls(), 100);
  ASSERT_TRUE(result) << result.error().code;
  // Ticks 1 to 3 are 10 to 30 ms. The third piece starts at 200 ms, so its words land at 210 and
  // 240 although the silent second piece gave nothing.
  EXPECT_EQ(*result, (std::vector<RecognizedSegment>{
                         {"word", 1.0, 10, 20},
                         {"more", 1.0, 40, 0},
                         {"word", 1.0, 210, 20},
                         {"more", 1.0, 240, 0},
                     }));
  // The silent piece is not run; one recognition state serves the others.
  ASSERT_EQ(fake.runs.size(), 2u);
  // Writes the same samples to the same path again, then takes the expected pieces out of the
  // whole signal.
  const std::vector<float> all = read_whisper_audio(wav({.data = pcm16(samples)})).value();
  EXPECT_EQ(fake.runs[0], std::vector<float>(all.begin(), all.begin() + 1600));
  EXPECT_EQ(fake.runs[1], std::vector<float>(all.begin() + 3200, all.end()));
  EXPECT_EQ(fake.run_states[0], fake.run_states[1]);
  EXPECT_EQ(fake.states_made, 1);
  EXPECT_EQ(fake.states_freed, 1);
}

// The program's call, which gives no piece length of its own: pieces of 30 minutes of
// 16 kHz audio.
TEST_F(TranscriptionTest, PiecesAreThirtyMinutesOf16kAudio) {
  // 30 minutes and one second at 1,000 Hz, loud throughout.
  const fs::path path =
      wav({.sample_rate = 1000, .data = pcm16(std::vector<std::int16_t>(1'801'000, 8192))});
  FakeWhisper fake;
  fake.segments = {{"word", 1, 3}};
  // A copy whose one call is replaced below; the others still answer from the fake.
  WhisperCalls calls = fake.calls();
  // Only the lengths are kept: a piece is 115 MB of samples.
  std::vector<int> run_lengths;
  calls.full_with_state = [&](whisper_context*, whisper_state*, whisper_full_params, const float*,
                              int n) {
    run_lengths.push_back(n);
    return 0;
  };
  auto result = transcribe_wav(fake_model(), path, "en", calls);
  ASSERT_TRUE(result) << result.error().code;
  // 1,801 seconds make 28,816,000 samples at 16 kHz: one full piece of 28,800,000 and a remainder
  // of 16,000.
  EXPECT_EQ(run_lengths, (std::vector<int>{28'800'000, 16'000}));
  EXPECT_EQ(*result,
            (std::vector<RecognizedSegment>{{"word", 1.0, 10, 20}, {"word", 1.0, 1'800'010, 20}}));
}

TEST_F(TranscriptionTest, WhisperGetsThe16kSamplesAndTheParameters) {
  FakeWhisper fake;
  // One segment with default times; the surrounding spaces are there to be trimmed.
  fake.segments = {{" hello "}};
  auto result = transcribe_wav(fake_model(), wav({.data = pcm16({16384, -16384, 8192})}), "zh-CN",
                               fake.calls());
  ASSERT_TRUE(result);
  EXPECT_EQ(fake.samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
  EXPECT_EQ(fake.language, "zh");
  const whisper_full_params& p = fake.params;
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.beam_search.beam_size, 5);
  EXPECT_EQ(p.beam_search.patience, -1.0f);
  // The number depends on the machine, so it is compared with the function and not with a literal.
  EXPECT_EQ(p.n_threads, whisper_decoding_threads());
  // detect_language and token_timestamps, like initial_prompt and new_segment_callback below, are
  // not set by whisper_decoding_params. These checks notice if the library's defaults for them
  // change.
  EXPECT_FALSE(p.translate || p.print_special || p.print_progress || p.print_realtime ||
               p.print_timestamps || p.detect_language || p.token_timestamps);
  EXPECT_TRUE(p.no_context && p.suppress_blank);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.temperature_inc, 0.2f);
  EXPECT_EQ(p.no_speech_thold, 0.6f);
  EXPECT_EQ(p.initial_prompt, nullptr);
  EXPECT_EQ(p.new_segment_callback, nullptr);
  EXPECT_EQ(fake.states_made, 1);
  EXPECT_EQ(fake.states_freed, 1);
}

TEST(TranscribeSamplesTest, EmptyAndSilentInputCreateNoState) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool runs;
  };
  // The two constant signals lie just either side of the 0.001 limit. The last row shows that the
  // whole input is averaged: sqrt(0.25 / 100) is 0.05.
  const Case cases[] = {
      {"empty", {}, false},
      {"all zero", std::vector<float>(1600, 0.0f), false},
      {"RMS 0.0009", std::vector<float>(1600, 0.0009f), false},
      {"RMS 0.0011", std::vector<float>(1600, 0.0011f), true},
      {"one loud sample among zeros",
       [] {
         std::vector<float> v(100, 0.0f);
         v[50] = 0.5f;  // RMS 0.05
         return v;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWhisper fake;
    auto result = transcribe_samples(fake_model(), c.samples, "en", fake.calls());
    ASSERT_TRUE(result);
    // Empty in every row, because the fake has no segments even when it runs. Whether recognition
    // took place shows in states_made alone.
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(fake.states_made, c.runs ? 1 : 0);
    EXPECT_EQ(fake.states_freed, fake.states_made);
  }
}

TEST(TranscribeSamplesTest, SegmentRules) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  FakeWhisper fake;
  // Each entry bends one rule of segment collection, and the entries that survive must keep this
  // order.
  fake.segments = {
      {"  first  ", 10, 25, 0.1f},
      {" \t\n ", 30, 40, 0.0f},   // only white space
      {"dropped", 40, 50, 0.8f},  // no-speech probability at the limit
      {"kept", 50, 60, 0.79f},
      {"early", -5, 20, 0.0f},      // start before the recording
      {"backwards", 70, 60, 0.0f},  // end before start
      {"\xC2\xA0wide\xE3\x80\x80", 80, 90, 0.0f},
      {"bad \xFF byte", 90, 95, 0.0f},
      {"far", kMax / 5, kMax, 0.0f},
      {"odd", 100, 110, -0.5f},
      {"nan", 110, 120, std::nanf("")},
  };
  auto result = transcribe_samples(fake_model(), loud(1600), "en", fake.calls());
  ASSERT_TRUE(result);
  // Confidences are computed in float and then widened, as the code does; the double literal 0.9
  // would not compare equal. For "far", kMax / 5 times 10 overflows and sticks at kMax, which
  // leaves a duration of 0. "odd" would give 1.5 and is held at 1, while "nan" passes the
  // no-speech cut and gets 0.
  const std::vector<RecognizedSegment> expected = {
      {"first", static_cast<double>(1.0f - 0.1f), 100, 150},
      {"kept", static_cast<double>(1.0f - 0.79f), 500, 100},
      {"early", 1.0, 0, 200},
      {"backwards", 1.0, 700, 0},
      {"wide", 1.0, 800, 100},
      {"bad \xEF\xBF\xBD byte", 1.0, 900, 50},
      {"far", 1.0, kMax, 0},
      {"odd", 1.0, 1000, 100},
      {"nan", 0.0, 1100, 100},
  };
  EXPECT_EQ(*result, expected);
  // States in plain numbers what the exact comparison above hides behind a cast.
  EXPECT_NEAR((*result)[1].confidence, 0.21, 1e-6);
}

TEST(TranscribeSamplesTest, Failures) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*arrange)(FakeWhisper&);
    const char* code;
    bool retryable;
    // States made, which must equal the states freed. Failures after creation expect 1, so they
    // also test the clean-up.
    int states;
  };
  // A positive and a negative status are both failures. State and run errors can be retried, while
  // unusable output cannot. In the null text row a good segment comes first and must not be
  // returned.
  const Case cases[] = {
      {"no state", [](FakeWhisper& f) { f.no_state = true; }, "whisper_state_failed", true, 0},
      {"state throws", [](FakeWhisper& f) { f.throw_on_state = true; }, "whisper_state_failed",
       true, 0},
      {"run answers 1", [](FakeWhisper& f) { f.run_status = 1; }, "whisper_recognition_failed",
       true, 1},
      {"run answers -7", [](FakeWhisper& f) { f.run_status = -7; }, "whisper_recognition_failed",
       true, 1},
      {"run throws", [](FakeWhisper& f) { f.throw_on_run = true; }, "whisper_recognition_failed",
       true, 1},
      {"a null text discards the rest",
       [](FakeWhisper& f) {
         f.segments = {{"kept"}, {nullptr}, {"after"}};
       },
       "whisper_output_invalid", false, 1},
      {"segment count throws", [](FakeWhisper& f) { f.throw_on_count = true; },
       "whisper_output_invalid", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWhisper fake;
    c.arrange(fake);
    auto result = transcribe_samples(fake_model(), loud(800), "en", fake.calls());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().retryable, c.retryable);
    EXPECT_FALSE(result.error().safe_details);
    EXPECT_EQ(fake.states_made, c.states);
    EXPECT_EQ(fake.states_freed, c.states);
  }
}

TEST(WhisperThreadCountTest, AboutHalfTheProcessorsUpToFour) {
  // 7 gives (7 + 1) / 2 = 4, and 64 gives 32, which is cut to 4. Values outside 1 to 2^31 - 1
  // count as unknown and give 2.
  const std::pair<long, int> cases[] = {
      {1, 1}, {2, 1},  {3, 2},  {4, 2}, {5, 3},           {6, 3},           {7, 4},
      {8, 4}, {64, 4}, {-1, 2}, {0, 2}, {2147483647L, 4}, {2147483648L, 2},
  };
  for (auto [processors, threads] : cases) {
    SCOPED_TRACE(processors);
    EXPECT_EQ(whisper_thread_count(processors), threads);
  }
}

// The calling thread's mask narrowed to its first processors, restored after.
class PinnedProcessors {
 public:
  // Process id 0 means the calling thread. The mask is saved before any change so that the
  // destructor can put it back, even when an assertion leaves the test early.
  PinnedProcessors() { EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0); }
  ~PinnedProcessors() { sched_setaffinity(0, sizeof saved_, &saved_); }
  std::size_t available() const { return static_cast<std::size_t>(CPU_COUNT(&saved_)); }
  // Picks the lowest-numbered processors out of the saved mask and not the current one, so a later
  // call can widen the choice again. ASSERT_EQ needs a function returning void, and its failure
  // leaves this function without stopping the test that called it.
  void pin(std::size_t count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<std::size_t>(CPU_COUNT(&set)) < count;
         ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &set);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  }

 private:
  cpu_set_t saved_;
};

TEST_F(TranscriptionTest, DecodesOnTheProcessorsTheMaskAllows) {
  PinnedProcessors mask;
  const std::pair<std::size_t, int> cases[] = {{1, 1}, {2, 1}, {3, 2}};
  for (auto [processors, threads] : cases) {
    if (processors > mask.available()) continue;  // the machine cannot show this row
    SCOPED_TRACE(processors);
    // Must come before the transcription, which reads the mask when it starts.
    mask.pin(processors);
    FakeWhisper fake;
    fake.segments = {{"words"}};
    ASSERT_TRUE(transcribe_samples(fake_model(), loud(800), "en", fake.calls()));
    EXPECT_EQ(fake.params.n_threads, threads);
  }
}

class ModelFileTest : public ::testing::Test {
 protected:
  // Nothing creates the directory here; the tests write the model files below it.
  fs::path root() const { return dir_ / "QuorlenData"; }
  quorlen::testing::TempDir dir_;
};

TEST_F(ModelFileTest, EngineResolution) {
  std::array<std::string, 3> contents{"base", "small", "medium"};
  const SttCatalog catalog = testing::catalog_for(contents);
  // The three models stand for three conditions: the first is installed correctly, the second is
  // damaged, and the third is never written.
  write_bytes(testing::model_path(root(), catalog[0]), contents[0]);
  // As long as "small", so the size check passes and only the hash can reveal the difference.
  write_bytes(testing::model_path(root(), catalog[1]), "SMALL");
  struct Case {
    const char* engine;
    const char* code;  // "" for success
    const char* field;
  };
  // An id lacking the exact prefix fails on the engine field, while an empty or unknown name after
  // the prefix fails on the model field. File errors carry no field.
  const Case cases[] = {
      {"whisper.cpp:base-en-q5", "", ""},
      {"whisper.cpp:", "validation_failed", "stt_model"},
      {"whisper.cpp:tiny", "validation_failed", "stt_model"},
      {"Whisper.cpp:base-en-q5", "validation_failed", "stt_engine"},
      {"whisper.cpp", "validation_failed", "stt_engine"},
      {"macos-native-stt", "validation_failed", "stt_engine"},
      {"whisper.cpp:small-multilingual-q5", "whisper_model_integrity_failed", ""},
      {"whisper.cpp:medium-multilingual-q5", "whisper_model_not_installed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    auto path = resolve_whisper_engine(catalog, root(), c.engine);
    if (*c.code == '\0') {
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, testing::model_path(root(), catalog[0]));
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().code, c.code);
      EXPECT_EQ(field_of(path.error()), c.field);
    }
  }
}

TEST_F(ModelFileTest, LoadingRefusals) {
  const std::string junk = "not a ggml model";
  std::array<std::string, 3> contents{junk, "small", "medium"};
  const SttCatalog catalog = testing::catalog_for(contents);

  // The name is not in the catalogue, so loading stops before the contents matter.
  const fs::path stray = root() / "ggml-tiny.bin";
  write_bytes(stray, junk);
  EXPECT_EQ(field_of(load_whisper_model(catalog, stray).error()), "stt_model");

  const fs::path installed = testing::model_path(root(), catalog[0]);
  // The catalogue was built from these same bytes, so verification passes and the refusal comes
  // from whisper.cpp itself.
  write_bytes(installed, junk);
  auto refused = load_whisper_model(catalog, installed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "whisper_model_load_failed");

  // File name and contents match the first entry. Only the directory name is not UTF-8, so the
  // error can come from nothing but the path check.
  const fs::path not_utf8 = root() / "\xFF" / "ggml-base.en-q5_1.bin";
  write_bytes(not_utf8, junk);
  EXPECT_EQ(load_whisper_model(catalog, not_utf8).error().code, "whisper_model_path_invalid");

  // Same length, with only the last letter changed, so again the hash has to catch it.
  write_bytes(installed, "not a ggml modeL");
  EXPECT_EQ(load_whisper_model(catalog, installed).error().code, "whisper_model_integrity_failed");
}

TEST_F(ModelFileTest, GeneratedModelTranscribesTheSameTwice) {
  const fs::path generated = dir_ / "generated.bin";
  ASSERT_TRUE(testmodels::write_whisper_model(generated, testmodels::kTinyWhisperShape, 7));
  const std::string bytes = quorlen::testing::read_text(generated);
  // Built from the generated bytes, so that size and hash match and the file passes both
  // verifications.
  const SttCatalog catalog = testing::catalog_for({bytes, "small", "medium"});
  write_bytes(testing::model_path(root(), catalog[0]), bytes);

  auto path = resolve_whisper_engine(catalog, root(), "whisper.cpp:base-en-q5");
  ASSERT_TRUE(path) << path.error().code;
  auto model = load_whisper_model(catalog, *path);
  ASSERT_TRUE(model) << model.error().code;

  // Two seconds of seeded noise, 22.05 kHz stereo.
  std::vector<std::int16_t> noise(2 * 44100);
  std::uint32_t x = 12345;
  // 88,200 values form 44,100 stereo frames, two seconds at 22,050 Hz, with amplitudes from -8000
  // to 8000.
  for (std::int16_t& s : noise) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>((x >> 16) % 16001) - 8000;
  }
  const fs::path recording = dir_ / "noise.wav";
  write_bytes(recording, wav_bytes({.channels = 2, .sample_rate = 22050, .data = pcm16(noise)}));

  // No calls are passed, so the default runs the real whisper.cpp functions.
  auto first = transcribe_wav(*model, recording, "en-US");
  ASSERT_TRUE(first) << first.error().code;
  // Without a segment the loop below would check nothing and the comparison of the two runs would
  // be empty.
  ASSERT_FALSE(first->empty());
  for (const RecognizedSegment& s : *first) {
    EXPECT_FALSE(s.text.empty());
    EXPECT_NE(s.text.front(), ' ');
    EXPECT_NE(s.text.back(), ' ');
    EXPECT_GE(s.start_ms, 0);
    EXPECT_GE(s.duration_ms, 0);
    EXPECT_GE(s.confidence, 0.0);
    EXPECT_LE(s.confidence, 1.0);
  }
  // Uses the same loaded model but a new recognition state, so equal results show that the first
  // run left nothing behind in the context.
  auto second = transcribe_wav(*model, recording, "en-US");
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace quorlen::whisper

/*
 * Drives synthesize_with_provider for the five services against a fake transport and checks three
 * things: the result, the request that was sent and the files left behind. A test queues an
 * answer, builds a request with request_of and calls the fixture's speak, which derives the
 * profile and endpoint from the request's engine id. The answer must be queued before speak runs,
 * and the output path must be free, so loops that write to one path remove it between rounds.
 * Transport settings, the cancel flag and the temporary directory live in the fixture and last for
 * one test.
 */
#include "infrastructure/provider/cloud_synthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "common/base64.h"
#include "common/json_writer.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/provider/provider_endpoints.h"
#include "infrastructure/provider/speech_markup.h"
#include "infrastructure/provider/testing/fake_provider.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "platform/net/testing/raw_tls_server.h"

namespace quorlen::provider {
namespace {

using testing::FakeAnswer;
using testing::FakeProvider;
using testing::RecordedRequest;

// Fills in the provider's name as both id and engine_id, so that speak can rebuild the whole
// profile from request.engine_id alone. Beyond that, each service gets only the routing field its
// tests look for, and "google" needs none.
database::EngineProfile profile_of(const std::string& provider) {
  database::EngineProfile profile;
  profile.id = provider;
  profile.engine_id = provider;
  profile.enabled = true;
  profile.acknowledged = true;
  if (provider == "azure") profile.region = "eastus";
  if (provider == "amazon") profile.region = "us-east-1";
  if (provider == "ibm") {
    // The path is part of the check: the IBM test expects "/instances/abc" in front of
    // "/v1/synthesize", so an endpoint cut down to its host would be noticed.
    profile.endpoint = "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc";
  }
  // Only the project is set, no organization, so the OpenAI test can expect one optional header to
  // be present and the other to be absent.
  if (provider == "openai") profile.routing_project = "proj_1";
  return profile;
}

// Voice ids open with the provider's name and a colon. Amazon's and OpenAI's have a middle part
// that must come out as a separate body field: "amazon:neural:Joanna" gives Engine "neural" and
// VoiceId "Joanna". Any name not listed here falls through to the IBM voice.
std::string voice_of(const std::string& provider) {
  if (provider == "azure") return "azure:en-US-JaneNeural";
  if (provider == "amazon") return "amazon:neural:Joanna";
  if (provider == "openai") return "openai:gpt-4o-mini-tts:alloy";
  if (provider == "google") return "google:en-US-Wavenet-A";
  return "ibm:en-US_AllisonV3Voice";
}

// Rate 1, pitch 0 and volume 1 are the neutral settings (Google's test sees them as speakingRate
// 1.0, pitch 0.0 and a gain of 0.0 dB), so a test changes just the field it is about.
SynthesisRequest request_of(const std::string& provider, AudioFormat format) {
  SynthesisRequest request;
  request.engine_id = provider;
  request.voice_id = voice_of(provider);
  request.locale = "en-US";
  request.text = "Hello there.";
  request.rate = 1.0f;
  request.pitch = 0.0f;
  request.volume = 1.0f;
  request.output_format = format;
  request.cloud_acknowledged = true;
  return request;
}

// A WAV answer: 16-bit mono PCM at 24 kHz unless told otherwise.
std::string wav_answer(whisper::testing::WavFields fields = {}) {
  // Data left empty is filled with 480 bytes, a length that divides by 1, 2 and 4. The 8-bit,
  // stereo and 32-bit rows therefore hold whole sample blocks and can be refused only for their
  // form. A row that gives its own data, such as "abc", keeps it, but an empty data chunk cannot
  // be asked for this way.
  if (fields.data.empty()) fields.data = std::string(480, '\x01');
  return whisper::testing::wav_bytes(fields);
}
whisper::testing::WavFields pcm16(std::uint32_t rate = 24000, std::uint16_t channels = 1) {
  // Names only the channels and the rate; the format tag and the sample width stay at the defaults
  // of WavFields.
  return {.channels = channels, .sample_rate = rate};
}

// Audio of each format as a service sends it, with its type.
std::pair<std::string, std::string> audio_of(AudioFormat format) {
  switch (format) {
    case AudioFormat::kMp3:
      // The length is passed because the bytes hold zeros, at which a plain C string would end. It
      // counts a 10-byte ID3 header whose size field says 2, the 2 tag bytes "ab", the frame sync
      // FF FB at offset 12 and 10 more bytes: 24. The literal is split after \x02 because "ab" are
      // hex digits and would be drawn into the escape.
      return {std::string("ID3\x04\0\0\0\0\0\x02"
                          "ab\xFF\xFBmp3 frames",
                          24),
              "audio/mpeg"};
    case AudioFormat::kOgg:
      return {"OggS opus pages", "audio/ogg"};
    case AudioFormat::kWebm:
      // These four bytes are the EBML signature with which a WebM file opens.
      return {"\x1A\x45\xDF\xA3 webm", "audio/webm"};
    default:
      return {wav_answer(pcm16()), "audio/wav"};
  }
}
FakeAnswer audio_answer(AudioFormat format) {
  auto [body, type] = audio_of(format);
  return FakeAnswer::audio(body, type);
}

// Little-endian 16-bit samples: pattern over and over, times times.
std::string samples(std::initializer_list<int> pattern, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    for (int sample : pattern) {
      // Going through int16_t and then uint16_t gives the two's complement bits and keeps the
      // shift below free of sign extension: -120 becomes 0xFF88 and is written as 88 FF.
      const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
      out += static_cast<char>(bits & 0xFF);
      out += static_cast<char>(bits >> 8);
    }
  }
  return out;
}

// text in code units of width bytes (2: only characters below U+10000).
std::string unmarked(std::u32string_view text, std::size_t width, bool little) {
  std::string out;
  for (char32_t c : text) {
    for (std::size_t k = 0; k < width; ++k) {
      // Picks byte k counted from the low end for little-endian and from the high end for
      // big-endian. With width 2, "<" (U+003C) becomes 3C 00 or 00 3C.
      out += static_cast<char>((c >> (8 * (little ? k : width - 1 - k))) & 0xFF);
    }
  }
  return out;
}
// The same after its byte-order mark.
std::string marked(std::u32string_view text, std::size_t width, bool little) {
  // The mark goes through the same encoder as the text, so it takes the right form by itself: FF
  // FE or FE FF in UTF-16, and FF FE 00 00 in little-endian UTF-32.
  return unmarked(U"\uFEFF", width, little) + unmarked(text, width, little);
}

// The error code of a result, empty on success.
std::string error_of(const Result<void>& result) { return result ? "" : result.error().code; }

// The first value is the one the tests expect in each service's authentication header: plain for
// Azure and Google, as a bearer token for OpenAI, Base64-encoded for IBM and as the credential id
// for Polly.
const SecretMaterial kKey{"key-1", "secret-1", std::nullopt};
// Tests that must hold for every service loop over this list. A name added here also needs its
// branches in profile_of and voice_of, or it would be sent with the IBM voice and without routing
// fields.
const char* const kProviders[] = {"azure", "amazon", "openai", "google", "ibm"};

// GoogleTest builds a new fixture for each test, so queued answers, files and the cancel flag do
// not carry over from one test to the next. Within one test they do, which is why loops clean up
// after each round.
class CloudSynthesisTest : public ::testing::Test {
 protected:
  // Builds the client anew on each call from transport_, so a test can change the seam, the
  // timeout or the size limit first and have it count. The checks inside are EXPECT and not
  // ASSERT, because a fatal assertion returns void and cannot stand in a function that returns a
  // Result.
  Result<void> speak(const SynthesisRequest& request, const std::filesystem::path& output) {
    auto client = build_provider_client(&transport_);
    EXPECT_TRUE(client.has_value());
    const database::EngineProfile profile = profile_of(request.engine_id);
    auto endpoints = provider_endpoints(profile);
    EXPECT_TRUE(endpoints.has_value());
    // The whole request text is passed as the one chunk. The tests rely on this when they compare
    // the body with markup(), which renders request.text.
    return synthesize_with_provider(*client, endpoints->synthesis_url, profile, kKey, request,
                                    request.text, output, cancel_);
  }
  Result<void> speak(const SynthesisRequest& request) { return speak(request, out()); }
  // Tests store MP3, Ogg and WebM under this name as well, so the expected results do not depend
  // on the extension.
  std::filesystem::path out() const { return dir_ / "segment.wav"; }
  // Renders the expected SSML with render_ssml itself. A comparison with it shows that the request
  // carries the right markup for the right voice, not that the markup is well made. voice_name is
  // the bare name without the provider's prefix.
  std::string markup(const SynthesisRequest& request, const std::string& voice_name) {
    auto rendered =
        render_ssml(request.engine_id, request.locale, voice_name, request.text, request);
    EXPECT_TRUE(rendered.has_value());
    return rendered.value_or("");
  }
  // Lists the whole directory and not just out(), so a temporary ".pcm" left beside the output is
  // found too. The order of a directory listing is unspecified, so the result should be compared
  // only with an empty list or a single name.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // If nothing was sent, this records a failure and returns an empty request, so that the caller
  // does not read past an empty list.
  RecordedRequest last() {
    auto seen = fake_.requests();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? RecordedRequest{} : seen.back();
  }

  // Must stay declared before transport_, which is initialised from it: members are initialised in
  // the order of their declaration.
  FakeProvider fake_;
  ProviderTransport transport_ = fake_.transport();
  quorlen::testing::TempDir dir_;
  // Atomic because a helper thread sets it while speak runs on the test's thread. Nothing sets it
  // back to false, so a cancelled call has to be the last one in its test.
  std::atomic<bool> cancel_{false};
};

// MP4 is refused for all five services and WebM for Amazon, OpenAI and Google, eight combinations
// in all. No answer is queued, since the refusal has to come before any request is made.
TEST_F(CloudSynthesisTest, RefusedFormatsSendNothing) {
  for (const char* provider : kProviders) {
    for (AudioFormat format : {AudioFormat::kMp4, AudioFormat::kWebm}) {
      const bool webm_works = std::string(provider) == "azure" || std::string(provider) == "ibm";
      if (format == AudioFormat::kWebm && webm_works) continue;
      SCOPED_TRACE(std::string(provider) + " " + std::string(enum_text(format)));
      auto spoken = speak(request_of(provider, format));
      ASSERT_FALSE(spoken.has_value());
      EXPECT_EQ(spoken.error(), validation_error("output_format"));
    }
  }
  // Checked once after the loop, so it covers all the refused combinations together.
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(files().empty());
}

// Each format has to reach the service under its own name in the X-Microsoft-OutputFormat header,
// and the audio has to be stored byte for byte as it was answered.
TEST_F(CloudSynthesisTest, AzureSendsMarkupWithItsFormatHeader) {
  const std::pair<AudioFormat, std::string> formats[] = {
      {AudioFormat::kWav, "riff-24khz-16bit-mono-pcm"},
      {AudioFormat::kMp3, "audio-24khz-160kbitrate-mono-mp3"},
      {AudioFormat::kOgg, "ogg-24khz-16bit-mono-opus"},
      {AudioFormat::kWebm, "webm-24khz-16bit-mono-opus"}};
  for (const auto& [format, name] : formats) {
    SCOPED_TRACE(name);
    fake_.push(audio_answer(format));
    // Each format gets a file of its own, so the earlier outputs can stay and nothing has to be
    // removed between rounds.
    const std::filesystem::path output = dir_ / ("a-" + name);
    SynthesisRequest request = request_of("azure", format);
    ASSERT_EQ(error_of(speak(request, output)), "");
    EXPECT_EQ(quorlen::testing::read_text(output), audio_of(format).first);
    RecordedRequest r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/cognitiveservices/v1");
    EXPECT_EQ(r.header("Ocp-Apim-Subscription-Key"), "key-1");
    EXPECT_EQ(r.header("Content-Type"), "application/ssml+xml");
    EXPECT_EQ(r.header("X-Microsoft-OutputFormat"), name);
    EXPECT_EQ(r.body, markup(request, "en-US-JaneNeural"));
  }
}

// The prefix is compared exactly: "Azure:" with a capital letter is not "azure:", and the voice is
// refused although the name behind it is a valid one.
TEST_F(CloudSynthesisTest, AzurePrefixIsCaseSensitive) {
  SynthesisRequest request = request_of("azure", AudioFormat::kWav);
  request.voice_id = "Azure:en-US-JaneNeural";
  auto spoken = speak(request);
  ASSERT_FALSE(spoken.has_value());
  EXPECT_EQ(spoken.error(), validation_error("voice"));
}

// The body is compared as one string, so the order of the keys (ascending by byte), the spacing
// and the way numbers are written all count, not just the values.
TEST_F(CloudSynthesisTest, OpenAiBodyInByteOrderWithWidenedSpeed) {
  struct Case {
    float rate;
    AudioFormat format;
    std::string body;
  };
  // 0.9f has no exact binary form, and widened to double it prints as 0.8999999761581421; rounding
  // it back to 0.9 would fail the first row. JSON has no NaN, so that speed becomes null. Ogg is
  // asked for under the name "opus".
  const Case cases[] = {
      {0.9f, AudioFormat::kMp3,
       R"({"input":"Hello there.","model":"gpt-4o-mini-tts","response_format":"mp3","speed":0.8999999761581421,"voice":"alloy"})"},
      {1.0f, AudioFormat::kOgg,
       R"({"input":"Hello there.","model":"gpt-4o-mini-tts","response_format":"opus","speed":1.0,"voice":"alloy"})"},
      {std::numeric_limits<float>::quiet_NaN(), AudioFormat::kWav,
       R"({"input":"Hello there.","model":"gpt-4o-mini-tts","response_format":"wav","speed":null,"voice":"alloy"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The call refuses a path that already exists, so the file of the round before has to go
    // first.
    std::filesystem::remove(out());
    fake_.push(audio_answer(c.format));
    SynthesisRequest request = request_of("openai", c.format);
    request.rate = c.rate;
    ASSERT_EQ(error_of(speak(request)), "");
    RecordedRequest r = last();
    EXPECT_EQ(r.target, "/v1/audio/speech");
    EXPECT_EQ(r.header("Host"), "api.openai.com");
    EXPECT_EQ(r.header("Authorization"), "Bearer key-1");
    EXPECT_EQ(r.header("OpenAI-Project"), "proj_1");
    // An organization that is not set must leave the header out altogether; counting the headers
    // would also catch one sent with an empty value.
    EXPECT_EQ(r.header_count("OpenAI-Organization"), 0u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

// Covers both directions of Google's JSON: the settings converted into audioConfig on the way out,
// and the audio decoded from Base64 on the way back.
TEST_F(CloudSynthesisTest, GoogleAudioConfigAndDecodedAudio) {
  struct Case {
    float pitch;
    float volume;
    std::optional<std::string> effect;
    std::string audio_config;
  };
  // Pitch 0.5 is sent as 10.0, a factor of 20. Volume becomes decibels by 20 * log10(volume), so
  // 2.0 gives 6.0206 and 1.0 gives 0. Zero and negative volumes have no logarithm and are sent as
  // the floor of -96.0. effectsProfileId appears only when the request names an effect.
  const Case cases[] = {
      {0.5f, 2.0f, std::nullopt,
       R"({"audioEncoding":"LINEAR16","pitch":10.0,"speakingRate":1.0,"volumeGainDb":6.020599913279624})"},
      {0.0f, 1.0f, "telephony-class-application",
       R"({"audioEncoding":"LINEAR16","effectsProfileId":["telephony-class-application"],"pitch":0.0,"speakingRate":1.0,"volumeGainDb":0.0})"},
      {0.0f, 0.0f, std::nullopt,
       R"({"audioEncoding":"LINEAR16","pitch":0.0,"speakingRate":1.0,"volumeGainDb":-96.0})"},
      {0.0f, -1.0f, std::nullopt,
       R"({"audioEncoding":"LINEAR16","pitch":0.0,"speakingRate":1.0,"volumeGainDb":-96.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio_config);
    std::filesystem::remove(out());
    fake_.push(FakeAnswer::json(R"({"audioContent":")" + base64_encode(wav_answer()) + "\"}"));
    SynthesisRequest request = request_of("google", AudioFormat::kWav);
    request.pitch = c.pitch;
    request.volume = c.volume;
    request.voice_effect = c.effect;
    ASSERT_EQ(error_of(speak(request)), "");
    EXPECT_EQ(quorlen::testing::read_text(out()), wav_answer());
    RecordedRequest r = last();
    EXPECT_EQ(r.target, "/v1/text:synthesize");
    EXPECT_EQ(r.header("x-goog-api-key"), "key-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The SSML travels as a JSON string, so its quotes have to be escaped; json::quote supplies
    // the expected form.
    EXPECT_EQ(r.body, R"({"audioConfig":)" + c.audio_config + R"(,"input":{"ssml":)" +
                          json::quote(markup(request, "en-US-Wavenet-A")) +
                          R"(},"voice":{"languageCode":"en-US","name":"en-US-Wavenet-A"}})");
  }
}

// Every body here is valid JSON that carries the same audio, written in ways a simple text search
// for the field would miss.
TEST_F(CloudSynthesisTest, GoogleAnswersAreReadAsStrictJsonInOnePass) {
  const std::string mp3 = audio_of(AudioFormat::kMp3).first;
  const std::string b64 = base64_encode(mp3);
  std::string escaped;  // every symbol written as a \u escape
  for (char c : b64) {
    char unit[7];
    std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned char>(c));
    escaped += unit;
  }
  // In turn: blanks around the object; other members before and after, with nested values, numbers
  // and a surrogate pair; the field's name with an escaped "C" and its value wholly in escapes;
  // and raw UTF-8 in a neighbouring string. Each has to decode to the same MP3 bytes.
  const std::string cases[] = {
      R"(  {"audioContent":")" + b64 + "\"}\n",
      R"({"timepoints":[{"markName":"a","timeSeconds":1.5e0}],"audioConfig":{"x":[true,false,null,-0.25]},"audioContent":")" +
          b64 + R"(","note":"caf\u00e9 \ud83d\ude00 \u00e9\u20ac"})",
      R"({"audio\u0043ontent":")" + escaped + "\"}",
      "{\"label\":\"caf\xC3\xA9\",\"audioContent\":\"" + b64 + "\"}",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    std::filesystem::remove(out());
    fake_.push(FakeAnswer::json(body));
    ASSERT_EQ(error_of(speak(request_of("google", AudioFormat::kMp3))), "");
    EXPECT_EQ(quorlen::testing::read_text(out()), mp3);
  }
}

// Each body has one fault, in the Base64, in the JSON or in the audio itself, and none may leave a
// file. Where the fault comes after audioContent, the audio has already been read by the time it
// shows.
TEST_F(CloudSynthesisTest, GoogleAnswersThatAreNoAudio) {
  const AppError invalid =
      make_error("provider_response_invalid", "error.providerResponseInvalid", true);
  // An empty audioContent is expected under a code of its own and is not retryable, unlike the
  // other rows.
  const AppError empty = make_error("provider_response_too_large", "error.generic", false);
  const std::string mp3 = base64_encode(audio_of(AudioFormat::kMp3).first);
  // Ogg audio in Base64 ending in one "=", so that each case below fails by its own fault
  // alone, not by the audio it would decode to.
  const std::string ogg = base64_encode("OggS opus page");
  ASSERT_EQ(ogg.back(), '=');
  std::string unused_bits = ogg;  // the last symbol's unused bits set
  // The 14 bytes leave two over after the last full group of three, so the last symbol before "="
  // has two bits that carry no data and must be zero. The text ends in "Z2U="; adding one makes it
  // "Z2V=", which a lenient decoder would turn into the very same bytes.
  unused_bits[ogg.size() - 2] = static_cast<char>(unused_bits[ogg.size() - 2] + 1);
  // Leaves the object open on purpose, so that a row can close it, add another member first or
  // stop there as a truncated answer.
  auto with = [](std::string audio_content) {
    return R"({"audioContent":")" + audio_content + "\"";
  };
  // After the empty value come the Base64 faults: missing padding, a blank inside, stray bits and
  // symbols after the padding. Then come a value of the wrong type or name and a second
  // audioContent. The JSON faults follow: trailing content, extra commas, a number with a leading
  // zero, an unknown escape, a UTF-8 character cut short and a missing brace.
  const std::pair<std::string, AppError> cases[] = {
      {R"({"audioContent":""})", empty},
      {with(ogg.substr(0, ogg.size() - 1)) + "}", invalid},
      {with(ogg.substr(0, 8) + " " + ogg.substr(8)) + "}", invalid},
      {with(unused_bits) + "}", invalid},
      {with(ogg + "AAAA") + "}", invalid},
      {R"({"audioContent":null})", invalid},
      {R"({"audioContent":[")" + ogg + "\"]}", invalid},
      {R"({"audio":")" + ogg + "\"}", invalid},
      {with(ogg) + R"(,"audioContent":")" + ogg + "\"}", invalid},
      {with(ogg) + "} []", invalid},
      {with(ogg) + ",}", invalid},
      {with(ogg) + R"(,"n":01})", invalid},
      {with(ogg) + R"(,"n":[1,]})", invalid},
      {with(ogg) + R"(,"s":"\x"})", invalid},
      {with(ogg) + ",\"s\":\"\xC3\"}", invalid},
      {with(ogg), invalid},
      {R"({"error":{"code":403,"message":"denied"}})", invalid},
      {"not json", invalid},
      // Read, but not the audio asked for.
      {with(base64_encode("<html>sign in</html>")) + "}", invalid},
      {with(mp3) + "}", invalid},  // MP3 where Ogg was asked
  };
  // First the same audio in a sound object has to be accepted. Without this, every row below could
  // be refused for some reason other than its own fault.
  fake_.push(FakeAnswer::json(with(ogg) + "}"));
  ASSERT_EQ(error_of(speak(request_of("google", AudioFormat::kOgg))), "");
  std::filesystem::remove(out());
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    fake_.push(FakeAnswer::json(body));
    auto spoken = speak(request_of("google", AudioFormat::kOgg));
    ASSERT_FALSE(spoken.has_value());
    EXPECT_EQ(spoken.error(), error);
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(CloudSynthesisTest, CancellingWhileGooglesAnswerArrivesLeavesNoFile) {
  // 30000 bytes make 40000 Base64 symbols, enough for decoding to begin, while the string and the
  // object are never closed. The decoded bytes are not Ogg audio either, yet cancellation is the
  // error that has to be reported.
  FakeAnswer stalled =
      FakeAnswer::json(R"({"audioContent":")" + base64_encode(std::string(30000, 'o')));
  stalled.stall_body = true;
  fake_.push(stalled);
  std::thread canceller([&] {
    // Waits for the request and then for the file, because a cancel that came before the file
    // existed would not show that it gets removed. The polling ends after 500 rounds of 10 ms,
    // about five seconds, so the test cannot hang here.
    fake_.wait_for_requests(1);
    // The audio file exists once its first bytes are decoded.
    for (int i = 0; i < 500 && files().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel_.store(true);
  });
  auto cancelled = speak(request_of("google", AudioFormat::kOgg));
  // Has to come before the assertions: a failed ASSERT returns at once, and destroying a thread
  // that has not been joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), make_error("job_cancelled", "error.generic", false));
  EXPECT_TRUE(files().empty());
}

// The voice is expected in the query string, and the body is compared whole, with "text" as its
// only member. The audio format is chosen by the Accept header.
TEST_F(CloudSynthesisTest, IbmNamesTheVoiceOnlyInTheQuery) {
  const std::pair<AudioFormat, std::string> formats[] = {
      {AudioFormat::kWav, "audio/wav"},
      {AudioFormat::kMp3, "audio/mp3"},
      {AudioFormat::kOgg, "audio/ogg;codecs=opus"},
      {AudioFormat::kWebm, "audio/webm;codecs=opus"}};
  for (const auto& [format, accept] : formats) {
    SCOPED_TRACE(accept);
    std::filesystem::remove(out());
    fake_.push(audio_answer(format));
    SynthesisRequest request = request_of("ibm", format);
    ASSERT_EQ(error_of(speak(request)), "");
    RecordedRequest r = last();
    EXPECT_EQ(r.target, "/instances/abc/v1/synthesize?voice=en-US_AllisonV3Voice");
    // Basic authentication with the fixed user name "apikey" and the key as the password.
    EXPECT_EQ(r.header("Authorization"), "Basic " + base64_encode("apikey:key-1"));
    EXPECT_EQ(r.header("Accept"), accept);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"text":)" + json::quote(markup(request, "en-US_AllisonV3Voice")) + "}");
  }
}

// Polly is asked for raw PCM when WAV is wanted, so the file is made in two steps: the bytes go to
// a temporary ".pcm", and then the output is written as header plus samples.
TEST_F(CloudSynthesisTest, PollyPcmBecomesAWavFileAroundTheSameBytes) {
  std::string pcm;
  // The cast keeps the low byte, and since 7 is odd the sequence runs through all 256 byte values:
  // 00, 07, 0E and so on. Zeros, line ends and high bytes all have to pass unchanged. 3200 bytes
  // are 1600 samples, a tenth of a second.
  for (int i = 0; i < 3200; ++i) pcm += static_cast<char>(i * 7);
  fake_.push(FakeAnswer::audio(pcm, "audio/pcm"));
  SynthesisRequest request = request_of("amazon", AudioFormat::kWav);
  ASSERT_EQ(error_of(speak(request)), "");

  RecordedRequest r = last();
  EXPECT_EQ(r.target, "/v1/speech");
  EXPECT_EQ(r.header("Host"), "polly.us-east-1.amazonaws.com");
  EXPECT_EQ(r.body, R"({"Engine":"neural","OutputFormat":"pcm","SampleRate":"16000","Text":)" +
                        json::quote(markup(request, "Joanna")) +
                        R"(,"TextType":"ssml","VoiceId":"Joanna"})");
  // Only the start is compared, because the credential's date and the signature depend on when the
  // request was signed.
  EXPECT_TRUE(r.header("Authorization")->starts_with("AWS4-HMAC-SHA256 Credential=key-1/"));
  EXPECT_EQ(quorlen::testing::read_text(out()), polly_wav_header(3200) + pcm);
  // The line above takes its expected header from polly_wav_header itself. Reading the file back
  // with the WAV parser checks that header by other means.
  auto layout = audio::read_wav_layout(out());
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->data_length, 3200u);
  // channels 1, 16000 Hz, 32000 bytes/s, block 2, 16 bits
  const std::vector<std::uint8_t> fmt = {1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0, 2, 0, 16, 0};
  // The leading 1, 0 is the format tag for PCM. The rate 16000 is 0x3E80 and so stored as 80 3E 00
  // 00; 32000 bytes per second is 0x7D00, stored as 00 7D 00 00.
  EXPECT_EQ(layout->fmt, fmt);
  EXPECT_EQ(files(), std::vector<std::string>{"segment.wav"});  // the .pcm is gone
}

// Compressed audio is stored as it comes, without the WAV header, but the sample rate is still
// sent.
TEST_F(CloudSynthesisTest, PollyCompressedFormatsStillAskForSixteenKilohertz) {
  fake_.push(audio_answer(AudioFormat::kMp3));
  SynthesisRequest request = request_of("amazon", AudioFormat::kMp3);
  ASSERT_EQ(error_of(speak(request, dir_ / "a.mp3")), "");
  EXPECT_EQ(quorlen::testing::read_text(dir_ / "a.mp3"), audio_of(AudioFormat::kMp3).first);
  EXPECT_NE(last().body.find(R"("OutputFormat":"mp3","SampleRate":"16000")"), std::string::npos);
}

// Fails once before any audio arrives and once in the middle of the stream. In both cases the
// temporary ".pcm" has to be gone as well as the output.
TEST_F(CloudSynthesisTest, PollyFailuresLeaveNeitherFile) {
  fake_.push(FakeAnswer::json("", 503));
  auto refused = speak(request_of("amazon", AudioFormat::kWav));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "provider_service_unavailable");
  EXPECT_TRUE(files().empty());

  FakeAnswer stalled = FakeAnswer::audio(std::string(4000, 'p'), "audio/pcm");
  stalled.stall_body = true;
  fake_.push(stalled);
  std::thread canceller([&] {
    // The refused call above was the first request, so the second is the one to cancel. This count
    // also relies on the 503 having been sent only once, without a retry.
    fake_.wait_for_requests(2);
    cancel_.store(true);
  });
  auto cancelled = speak(request_of("amazon", AudioFormat::kWav));
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), make_error("job_cancelled", "error.generic", false));
  EXPECT_TRUE(files().empty());
}

// One table of wrong answers for all the services. Each row has to end in the same retryable error
// and an empty directory, whichever check caught it.
TEST_F(CloudSynthesisTest, AnswersThatAreNotTheAudioAskedForFailAndLeaveNothing) {
  using whisper::testing::WavFields;
  // Of even length, so that only their type tells them from raw PCM.
  const std::string html = "<html><body>Service error</body></html>\n";
  const std::string json_error = R"({"message":"The security token is invalid."})";
  // Raw PCM of odd length is refused as half a sample whatever it contains. Padding to an even
  // length leaves the text check as the only reason for a refusal.
  auto even = [](std::string text) {
    if (text.size() % 2 != 0) text += ' ';
    return text;
  };
  // Bytes no text holds, after an opening, so that only the opening tells.
  const std::string binary("\x00\xFF\x01\xFE", 4);
  struct Case {
    const char* name;
    const char* provider;
    AudioFormat format;
    std::string body;
    std::string type;
  };
  // The first rows are caught by their type, their WAV fields or their magic. Most WAV rows differ
  // from the accepted form in one respect. The raw PCM rows are the hard ones, since any even
  // number of bytes could be sound: they offer text in UTF-8, Latin-1, Windows-1252, UTF-16 and
  // UTF-32, with and without a mark, and pages or JSON followed by bytes that no text holds. Any
  // change to the text check should be tried against these rows and the accepted ones further
  // down.
  const Case cases[] = {
      {"Polly mp3 as an HTML page", "amazon", AudioFormat::kMp3, html, "text/html"},
      {"Polly pcm as an HTML page", "amazon", AudioFormat::kWav, html, "text/html; charset=utf-8"},
      {"Polly pcm as a JSON error", "amazon", AudioFormat::kWav, json_error, "application/json"},
      {"Polly pcm empty", "amazon", AudioFormat::kWav, "", "audio/pcm"},
      {"Polly pcm of half a sample", "amazon", AudioFormat::kWav, "abc", "audio/pcm"},
      {"Polly ogg as JSON", "amazon", AudioFormat::kOgg, json_error, "application/json"},
      {"Azure wav as an HTML page", "azure", AudioFormat::kWav, html, "text/html"},
      {"Azure wav of mu-law", "azure", AudioFormat::kWav,
       wav_answer(WavFields{.format_tag = 7, .sample_rate = 24000, .bits = 8}), "audio/x-wav"},
      {"Azure wav of 8-bit PCM", "azure", AudioFormat::kWav,
       wav_answer(WavFields{.sample_rate = 24000, .bits = 8}), "audio/x-wav"},
      {"Azure wav of float", "azure", AudioFormat::kWav,
       wav_answer(WavFields{.format_tag = 3, .sample_rate = 24000, .bits = 32}), "audio/x-wav"},
      {"Azure wav of extensible float", "azure", AudioFormat::kWav,
       wav_answer(
           WavFields{.format_tag = 0xFFFE, .sub_format = 3, .sample_rate = 24000, .bits = 32}),
       "audio/x-wav"},
      {"Azure wav at 8 kHz", "azure", AudioFormat::kWav, wav_answer(pcm16(8000)), "audio/x-wav"},
      {"Azure wav in stereo", "azure", AudioFormat::kWav, wav_answer(pcm16(24000, 2)),
       "audio/x-wav"},
      {"Azure wav of a broken sample", "azure", AudioFormat::kWav,
       wav_answer(WavFields{.sample_rate = 24000, .data = "abc"}), "audio/x-wav"},
      {"Azure wav named audio but a page", "azure", AudioFormat::kWav, html, "audio/x-wav"},
      {"Azure mp3 named audio but a page", "azure", AudioFormat::kMp3, html, "audio/mpeg"},
      {"OpenAI wav of float", "openai", AudioFormat::kWav,
       wav_answer(WavFields{.format_tag = 3, .sample_rate = 24000, .bits = 32}), "audio/wav"},
      {"OpenAI mp3 as JSON", "openai", AudioFormat::kMp3, json_error, "application/json"},
      {"IBM ogg as a JSON error", "ibm", AudioFormat::kOgg,
       R"({"code":401,"error":"Unauthorized"})", "application/json"},
      {"IBM webm as an Ogg file", "ibm", AudioFormat::kWebm, "OggS pages", "audio/webm"},
      {"Google as an HTML page", "google", AudioFormat::kMp3, html, "text/html"},
      // Raw PCM that begins as a page or JSON would, whatever its type says.
      {"Polly pcm as a page typed audio/pcm", "amazon", AudioFormat::kWav, html, "audio/pcm"},
      {"Polly pcm as an untyped page", "amazon", AudioFormat::kWav, html, ""},
      {"Polly pcm as untyped JSON", "amazon", AudioFormat::kWav, json_error, ""},
      {"Polly pcm as a page after a byte-order mark", "amazon", AudioFormat::kWav,
       "\xEF\xBB\xBF" + html + " ", "application/octet-stream"},
      {"Polly pcm as a UTF-16 page", "amazon", AudioFormat::kWav, std::string("\xFF\xFE<\0h\0", 6),
       "audio/pcm"},
      {"Polly pcm as a page after a line break", "amazon", AudioFormat::kWav,
       "\r\n<!DOCTYPE html>" + html + " ", "audio/pcm"},
      {"Polly pcm as an untyped page after blanks", "amazon", AudioFormat::kWav,
       even(" \t\n\n<html><body>Service error</body></html>"), ""},
      {"Polly pcm as JSON after blanks", "amazon", AudioFormat::kWav, "  \n" + json_error + " ",
       "audio/pcm"},
      {"Polly pcm as a JSON array", "amazon", AudioFormat::kWav, "[" + json_error + "]",
       "audio/pcm"},
      {"Polly pcm as an untyped JSON array after a blank", "amazon", AudioFormat::kWav,
       even(" [ \"Service Unavailable\"]"), ""},
      {"Polly pcm as plain text", "amazon", AudioFormat::kWav,
       "Service Unavailable: please try again later.\r\n", "audio/pcm"},
      {"Polly pcm as untyped plain text in UTF-8", "amazon", AudioFormat::kWav,
       "Servi\xC3\xA7o indispon\xC3\xADvel  ", ""},
      {"Polly pcm as plain text in Latin-1", "amazon", AudioFormat::kWav,
       even("Service indisponible, r\xE9"
            "essayez plus tard.\r\n"),
       "audio/pcm"},
      {"Polly pcm as untyped plain text in Latin-1", "amazon", AudioFormat::kWav,
       even("Dienst nicht verf\xFC"
            "gbar"),
       ""},
      {"Polly pcm as text in UTF-16 after its mark", "amazon", AudioFormat::kWav,
       marked(U"Service Unavailable", 2, true), "audio/pcm"},
      {"Polly pcm as untyped text in big-endian UTF-16 after its mark", "amazon", AudioFormat::kWav,
       marked(U"Service Unavailable", 2, false), ""},
      {"Polly pcm as Chinese text in UTF-16 after its mark", "amazon", AudioFormat::kWav,
       marked(U"\u670D\u52A1\u6682\u65F6\u4E0D\u53EF\u7528\uFF0C\u8BF7\u7A0D\u540E\u518D\u8BD5"
              U"\u3002",
              2, true),
       "audio/pcm"},
      {"Polly pcm as text in UTF-32 after its mark", "amazon", AudioFormat::kWav,
       marked(U"Service Unavailable", 4, true), "audio/pcm"},
      {"Polly pcm as untyped text in big-endian UTF-32 after its mark", "amazon", AudioFormat::kWav,
       marked(U"Service Unavailable", 4, false), ""},
      {"Polly pcm as text in UTF-16 without a mark", "amazon", AudioFormat::kWav,
       unmarked(U"Service Unavailable: please try again later.", 2, true), "audio/pcm"},
      {"Polly pcm as untyped text in big-endian UTF-16 without a mark", "amazon", AudioFormat::kWav,
       unmarked(U"Service Unavailable: please try again later.", 2, false), ""},
      {"Polly pcm as a sign-in page in UTF-16 without a mark", "amazon", AudioFormat::kWav,
       unmarked(
           U"<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n  <meta charset=\"utf-16\">\r\n"
           U"  <title>Sign in \u2014 Caf\u00E9 Wi-Fi</title>\r\n</head>\r\n<body>\r\n"
           U"  <form method=\"post\" action=\"/login\">\r\n"
           U"    <label>Room number <input name=\"room\"></label>\r\n"
           U"    <label>Last name <input name=\"name\"></label>\r\n"
           U"    <button>Connect</button>\r\n  </form>\r\n</body>\r\n</html>\r\n",
           2, true),
       "audio/pcm"},
      {"Polly pcm as text in UTF-32 without a mark", "amazon", AudioFormat::kWav,
       unmarked(U"Service Unavailable", 4, true), "audio/pcm"},
      {"Polly pcm as untyped text in big-endian UTF-32 without a mark", "amazon", AudioFormat::kWav,
       unmarked(U"Service Unavailable", 4, false), ""},
      {"Polly pcm as Chinese text in UTF-32 without a mark", "amazon", AudioFormat::kWav,
       unmarked(U"\u670D\u52A1\u6682\u65F6\u4E0D\u53EF\u7528", 4, true), "audio/pcm"},
      {"Polly pcm as Windows-1252 text", "amazon", AudioFormat::kWav,
       even("We\x92re sorry \x96 the service is unavailable\x85 Please try again.\r\n"),
       "audio/pcm"},
      {"Polly pcm as untyped Windows-1252 text", "amazon", AudioFormat::kWav,
       even("\x93Service indisponible\x94 \x96 co\xFBt 0,00 \x80"), ""},
      {"Polly pcm as words and then a page, bytes further on", "amazon", AudioFormat::kWav,
       even("Service Unavailable\r\n" + html) + binary, "audio/pcm"},
      {"Polly pcm as untyped Windows-1252 words and then a page, bytes further on", "amazon",
       AudioFormat::kWav,
       even("Temporarily unavailable \x96 sorry.\r\n<!DOCTYPE html>" + html) + binary, ""},
      {"Polly pcm as a page after a line break, bytes further on", "amazon", AudioFormat::kWav,
       even("\r\n<!DOCTYPE html>" + html) + binary, "audio/pcm"},
      {"Polly pcm as JSON after blanks, bytes further on", "amazon", AudioFormat::kWav,
       even(" \t\r\n" + json_error) + binary, ""},
      {"Polly pcm as a page after blank lines, bytes further on", "amazon", AudioFormat::kWav,
       even("\r\n\r\n  \r\n<html>" + html) + binary, "audio/pcm"},
      {"Polly pcm as a JSON array, bytes further on", "amazon", AudioFormat::kWav,
       even("[" + json_error + "]") + binary, "audio/pcm"},
      {"Polly pcm as an array of strings after blanks, bytes further on", "amazon",
       AudioFormat::kWav, even("\n[ \"Service Unavailable\"]") + binary, ""},
      {"OpenAI mp3 of an ID3 tag before a page", "openai", AudioFormat::kMp3,
       std::string("ID3\x04\0\0\0\0\0\x02"
                   "ab",
                   12) +
           html,
       "audio/mpeg"},
      {"Amazon mp3 of an ID3 tag before a page", "amazon", AudioFormat::kMp3,
       std::string("ID3\x04\0\0\0\0\0\x02"
                   "ab",
                   12) +
           html,
       "audio/mpeg"},
      // Every WAV service's answer is mono.
      {"OpenAI wav in stereo", "openai", AudioFormat::kWav, wav_answer(pcm16(24000, 2)),
       "audio/wav"},
      {"IBM wav in stereo", "ibm", AudioFormat::kWav, wav_answer(pcm16(22050, 2)), "audio/wav"},
      {"Google wav in stereo", "google", AudioFormat::kWav,
       R"({"audioContent":")" + base64_encode(wav_answer(pcm16(24000, 2))) + "\"}",
       "application/json"},
      {"Google wav of mu-law", "google", AudioFormat::kWav,
       R"({"audioContent":")" +
           base64_encode(wav_answer(WavFields{.format_tag = 7, .sample_rate = 24000, .bits = 8})) +
           "\"}",
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Google's JSON goes through audio() too, so that the type sent is the one in the row.
    fake_.push(FakeAnswer::audio(c.body, c.type));
    auto spoken = speak(request_of(c.provider, c.format));
    // EXPECT and not ASSERT, so that one row's failure does not hide the rows after it; the check
    // below is guarded because a successful result has no error to read.
    EXPECT_EQ(error_of(spoken), "provider_response_invalid");
    if (!spoken) {
      EXPECT_EQ(spoken.error(),
                make_error("provider_response_invalid", "error.providerResponseInvalid", true));
    }
    EXPECT_TRUE(files().empty());
    std::filesystem::remove(out());  // so that one accepted answer fails only its own case
  }
}

// Each service gets the kind of body it is expected to send, raw PCM for Polly and JSON for
// Google, so the Content-Encoding header is the only thing wrong. The bytes themselves stay plain;
// only the header speaks of gzip.
TEST_F(CloudSynthesisTest, AnAnswerInAnEncodingNeverAskedForIsRefused) {
  for (const char* provider : kProviders) {
    SCOPED_TRACE(provider);
    // The audio itself, but gzip-encoded as no request asked.
    auto [audio, type] = audio_of(AudioFormat::kWav);
    FakeAnswer answer = FakeAnswer::audio(audio, type);
    if (std::string_view(provider) == "amazon")
      answer = FakeAnswer::audio(std::string(480, '\x01'), "audio/pcm");
    if (std::string_view(provider) == "google") {
      answer = FakeAnswer::json(R"({"audioContent":")" + base64_encode(audio) + "\"}");
    }
    answer.headers.emplace_back("Content-Encoding", "gzip");
    fake_.push(answer);
    auto spoken = speak(request_of(provider, AudioFormat::kWav));
    ASSERT_FALSE(spoken.has_value());
    EXPECT_EQ(spoken.error(), provider_response_invalid());
    EXPECT_TRUE(files().empty());
  }
}

// These answers are written out byte for byte, status line and all, and served by a raw TLS server
// in place of the usual fake.
TEST_F(CloudSynthesisTest, PollyHeadsThatCannotBeTakenAsTheyStandStoreNothing) {
  // 4000 rounds of two 16-bit samples are 16000 bytes, the length that the heads below announce.
  const std::string pcm = samples({120, -120}, 4000);
  const std::string audio_head =
      "HTTP/1.1 200 OK\r\nContent-Type: audio/pcm\r\nContent-Length: 16000\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    const char* error;  // empty: the audio is stored
    bool hold = false;  // the connection stays open after the answer
  };
  // A length listed twice with one value is unambiguous and the audio is kept; two different
  // values are refused. A 103 is an interim head, so the real answer behind it must be read,
  // whereas 101 ends the exchange and must not be waited on.
  const Case cases[] = {
      {"a switch of protocol nobody asked for",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
       "network_answer_unusable", true},
      // libcurl would read the first, ten bytes of sound.
      {"one Content-Length listing two lengths",
       "HTTP/1.1 200 OK\r\nContent-Type: audio/pcm\r\nContent-Length: 10, 16000\r\n\r\n" + pcm,
       "provider_response_invalid"},
      {"one Content-Length listing one length twice",
       "HTTP/1.1 200 OK\r\nContent-Type: audio/pcm\r\nContent-Length: 16000, 16000\r\n\r\n" + pcm,
       ""},
      {"early hints before the audio", "HTTP/1.1 103 Early Hints\r\n\r\n" + audio_head + pcm, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out());
    // A fresh server for each row, so no answer or open connection carries over. The seam has to
    // be set again each time, before speak builds its client.
    platform::testing::RawTlsServer raw(FakeProvider::default_hosts());
    raw.push(c.answer, c.hold);
    transport_.seam = raw.seam();
    // Taken for an interim head, the switch would hold the request until this.
    transport_.total_timeout = std::chrono::seconds(30);
    auto spoken = speak(request_of("amazon", AudioFormat::kWav));
    EXPECT_EQ(error_of(spoken), c.error);
    if (*c.error != '\0') {
      EXPECT_TRUE(files().empty());
    } else {
      // Comparing the whole file also shows that all 16000 bytes were read, not a shorter length
      // taken from the head.
      EXPECT_EQ(quorlen::testing::read_text(out()), polly_wav_header(16000) + pcm);
    }
  }
}

// A portal's redirect has to be reported as the network's doing and as retryable, not as an
// invalid answer from the provider, for every service alike.
TEST_F(CloudSynthesisTest, ACaptivePortalsRedirectIsSaidAsTheNetworkAnswering) {
  for (const char* provider : kProviders) {
    SCOPED_TRACE(provider);
    fake_.push(FakeAnswer::captive_portal());
    auto spoken = speak(request_of(provider, AudioFormat::kWav));
    ASSERT_FALSE(spoken.has_value());
    EXPECT_EQ(spoken.error(), make_error("network_redirected", "error.networkRedirected", true));
    EXPECT_TRUE(files().empty());
  }
  // One request per service: the fake saw neither a retry nor a redirect being followed.
  EXPECT_EQ(fake_.request_count(), std::size(kProviders));
}

// The counterpart to the table of refusals: real audio that a check made too strict would turn
// away.
TEST_F(CloudSynthesisTest, AudioOfEveryAskedFormWithOrWithoutAType) {
  struct Case {
    const char* provider;
    AudioFormat format;
    std::string body;
    std::string type;
  };
  // Types may be missing, generic, in mixed case or followed by parameters, and extensible WAV
  // passes when its sub-format is PCM. OpenAI's WAV at 8 kHz passes although Azure's is refused,
  // because Azure's request names 24 kHz. The Polly rows are sound whose bytes resemble text in
  // some encoding. For example, sample -2 is stored as FE FF, the big-endian UTF-16 mark, and -20
  // after it as EC FF, which then reads as the private-use character U+ECFF.
  const Case cases[] = {
      {"azure", AudioFormat::kWav, wav_answer(pcm16()), "audio/x-wav"},
      {"azure", AudioFormat::kOgg, audio_of(AudioFormat::kOgg).first, ""},
      {"openai", AudioFormat::kWav, wav_answer(pcm16()), "Audio/WAV"},
      {"openai", AudioFormat::kMp3, audio_of(AudioFormat::kMp3).first, "application/octet-stream"},
      {"ibm", AudioFormat::kWav, wav_answer(pcm16(22050)), "audio/wav; rate=22050"},
      {"ibm", AudioFormat::kWav,
       wav_answer(whisper::testing::WavFields{
           .format_tag = 0xFFFE, .sub_format = 1, .sample_rate = 22050, .bits = 16}),
       "audio/wav"},
      {"amazon", AudioFormat::kOgg, audio_of(AudioFormat::kOgg).first, "audio/ogg"},
      // Sound that starts quietly is no page, typed or not.
      {"amazon", AudioFormat::kWav, std::string("\x3C\x00\x7B\x00\xFE\xFF", 6), "audio/pcm"},
      {"amazon", AudioFormat::kWav, std::string("\xFE\xFF\x01\x00", 4), ""},
      // Samples that read as blanks and an opening sign, then as sound.
      {"amazon", AudioFormat::kWav, std::string("\x20\x0A\x3C\x00\x5B\x00\x81\xFF", 8),
       "audio/pcm"},
      {"amazon", AudioFormat::kWav, std::string("\x5B\x20\x00\x7B\x10\x80", 6), ""},
      // Loud samples whose first bytes are all printable.
      {"amazon", AudioFormat::kWav, "Serv" + std::string(60, 'a') + std::string("\x00\x90", 2),
       "audio/pcm"},
      // A quiet stretch below zero: every byte 0xA0..0xFF, Latin-1 letters
      // such as "\xE2\xFF\xC4\xFF" throughout the lead.
      {"amazon", AudioFormat::kWav, samples({-30, -60, -90, -60}, 64), "audio/pcm"},
      // A loud square wave whose bytes read "el" and "\xE9\xE9" by turns.
      {"amazon", AudioFormat::kWav, samples({0x6C65, -0x1617}, 128), ""},
      // After a sample that reads as UTF-16's mark (FF FE), a quiet tone at
      // the highest pitch: "Z" and U+FFA6 by turns.
      {"amazon", AudioFormat::kWav, samples({-257}, 1) + samples({90, -90}, 100), "audio/pcm"},
      // After samples that read as UTF-32's mark, a quiet tone.
      {"amazon", AudioFormat::kWav, samples({-257, 0}, 1) + samples({64, -64}, 100), ""},
      // After either UTF-16 mark, quiet samples below zero: half-width forms
      // and unassigned ones, or private-use characters.
      {"amazon", AudioFormat::kWav, samples({-257}, 1) + samples({-20, -40, -60, -40}, 60), ""},
      {"amazon", AudioFormat::kWav, samples({-2}, 1) + samples({-20, -40, -60, -40}, 60),
       "audio/pcm"},
      // Quiet speech with an offset above zero: samples 96..105, "`" to "i"
      // and a zero byte by turns, letters without a word break.
      {"amazon", AudioFormat::kWav, samples({100, 103, 105, 102, 98, 96, 97, 101}, 40),
       "audio/pcm"},
      // Silence just above zero: every other sample 1 or 2, which UTF-32
      // would read as ideographs and Linear B.
      {"amazon", AudioFormat::kWav, samples({5, 1, 9, 2, 14, 1, 7, 2}, 40), ""},
      // Sound of 8-bit samples widened to 16 bits, high above zero: a zero
      // low byte in every sample, so big-endian UTF-16 would read "ABC".
      {"amazon", AudioFormat::kWav, samples({0x4100, 0x4200, 0x4300, 0x4200}, 64), "audio/pcm"},
      {"openai", AudioFormat::kWav, wav_answer(pcm16(8000)), "audio/wav"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the trace gives the row's index, found from its address within
    // the table.
    SCOPED_TRACE("row " + std::to_string(&c - cases) + ": " + c.provider + " " + c.type);
    std::filesystem::remove(out());
    fake_.push(FakeAnswer::audio(c.body, c.type));
    ASSERT_EQ(error_of(speak(request_of(c.provider, c.format))), "");
    // Polly's PCM is wrapped into WAV.
    const bool wrapped = std::string_view(c.provider) == "amazon" && c.format == AudioFormat::kWav;
    // For Polly the header has to state the exact size of the body, so a wrong length fails here
    // even when the samples are intact.
    EXPECT_EQ(
        quorlen::testing::read_text(out()),
        wrapped ? polly_wav_header(static_cast<std::uint32_t>(c.body.size())) + c.body : c.body);
  }
}

// Cleaning up after a failure must remove only what the call itself created. Good audio is queued
// both times, so the existing file is the only reason to fail.
TEST_F(CloudSynthesisTest, AnOutputThatAlreadyExistsIsNeverRemoved) {
  quorlen::testing::write_text(out(), "older");
  fake_.push(audio_answer(AudioFormat::kWav));
  auto spoken = speak(request_of("azure", AudioFormat::kWav));
  ASSERT_FALSE(spoken.has_value());
  EXPECT_EQ(spoken.error(), filesystem_error());
  EXPECT_EQ(quorlen::testing::read_text(out()), "older");

  // Tried again with Google, whose audio is decoded on its way to the file instead of being stored
  // as it arrives.
  fake_.push(FakeAnswer::json(R"({"audioContent":")" + base64_encode(wav_answer()) + "\"}"));
  spoken = speak(request_of("google", AudioFormat::kWav));
  ASSERT_FALSE(spoken.has_value());
  EXPECT_EQ(quorlen::testing::read_text(out()), "older");
}

// The limit has to hold while the audio streams in, and the part already written has to be
// removed.
TEST_F(CloudSynthesisTest, AStreamPastTheLimitIsRemoved) {
  transport_.max_audio_bytes = 1000;
  FakeAnswer big = FakeAnswer::audio("", "audio/mpeg");
  // A chunked answer carries no Content-Length, so the excess cannot be seen from the head; it
  // shows only once more than 1000 of the 200000 bytes have arrived.
  big.chunked = true;
  big.filler_bytes = 200'000;
  fake_.push(big);
  auto spoken = speak(request_of("openai", AudioFormat::kMp3));
  ASSERT_FALSE(spoken.has_value());
  EXPECT_EQ(spoken.error().code, "provider_response_too_large");
  EXPECT_TRUE(files().empty());
}

// Calls the function directly, because speak derives the profile and the endpoint from the request
// and could not pair a known URL with an unknown engine.
TEST_F(CloudSynthesisTest, AnUnknownProviderIsRefused) {
  auto client = build_provider_client(&transport_);
  ASSERT_TRUE(client.has_value());
  database::EngineProfile profile = profile_of("azure");
  // Only the profile's engine_id changes while its id and the request still say "azure", so the
  // refusal shows that the service is chosen by this field.
  profile.engine_id = "macos-native-tts";
  auto spoken =
      synthesize_with_provider(*client, "https://api.openai.com/", profile, kKey,
                               request_of("azure", AudioFormat::kWav), "Hi", out(), cancel_);
  ASSERT_FALSE(spoken.has_value());
  EXPECT_EQ(spoken.error(), validation_error("provider"));
}

}  // namespace
}  // namespace quorlen::provider

/*
 * Runs whole cloud segments against a fake service, an in-memory vault and a temporary folder. The
 * fixture connects an Azure profile and prepares a request that would succeed; the tests then
 * queue answers, change what they need and call run(). They judge the outcome by the result, the
 * reported progress, the number of requests sent and the files left in the folder.
 */
#include "infrastructure/provider/cloud_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/database/store_test_fixture.h"
#include "infrastructure/provider/cloud_synthesis.h"
#include "infrastructure/provider/credentials.h"
#include "infrastructure/provider/testing/fake_provider.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::provider {
namespace {

using testing::FakeAnswer;
using testing::FakeProvider;
using testing::RecordedRequest;

// A WAV answer, as Azure is asked for (24 kHz mono 16-bit), whose samples are all the byte b.
FakeAnswer wav_answer(char b) {
  // The 320 bytes are 160 samples. Giving each answer its own byte lets a test see the order in
  // which pieces were joined.
  return FakeAnswer::audio(
      whisper::testing::wav_bytes({.sample_rate = 24000, .data = std::string(320, b)}),
      "audio/x-wav");
}

class CloudDispatchTest : public database::testing::StoreTest {
 protected:
  CloudDispatchTest() {
    // The credential is stored first because the profile holds only the reference that the vault
    // call returns.
    auto reference =
        store_provider_credential(vault_, "azure", {"key-1", std::nullopt, std::nullopt});
    // EXPECT is used here because the fatal ASSERT macros of GoogleTest cannot be used in a
    // constructor.
    EXPECT_TRUE(reference.has_value());
    database::ProviderConnection connection;
    connection.region = "eastus";
    connection.credential_reference = *reference;
    EXPECT_TRUE(database::upsert_engine_profile(db(), "azure", connection).has_value());
    request_.engine_id = "azure";
    request_.voice_id = "azure:en-US-JaneNeural";
    request_.locale = "en-US";
    request_.text = "Hello there.";
    request_.rate = 1.0f;
    request_.volume = 1.0f;
    request_.cloud_acknowledged = true;
  }

  Result<void> run() {
    return synthesize_cloud_segment(db(), vault_, &transport_, request_, output(), cancel_,
                                    [this](std::uint32_t i) -> Result<void> {
                                      // The index is recorded before the hook runs, so a report
                                      // that the hook refuses is still listed.
                                      reported_.push_back(i);
                                      if (on_progress_) return on_progress_(i);
                                      return {};
                                    });
  }
  std::filesystem::path output() const { return folder_ / "take.wav"; }
  // Lists hidden entries as well, so a leftover chunk file would show up. The directory order is
  // unspecified, which does no harm while the tests expect one name or none.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // A text that splits into n chunks under Azure's limit.
  static std::string text_of_chunks(int n) {
    // Each sentence has 7001 characters. One fits within the 8000 listed for Azure, but two with a
    // space make 14003, so each sentence becomes its own chunk.
    std::string sentence(7000, 'a');
    sentence += ".";
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? " " : "") + sentence;
    return text;
  }

  platform::MemoryVault vault_;
  FakeProvider fake_;
  // Declared after fake_ because it is initialized from it; members are initialized in the order
  // of declaration.
  ProviderTransport transport_ = fake_.transport();
  quorlen::testing::TempDir folder_;
  SynthesisRequest request_;
  std::atomic<bool> cancel_{false};
  std::vector<std::uint32_t> reported_;
  std::function<Result<void>(std::uint32_t)> on_progress_;
};

TEST_F(CloudDispatchTest, LongTextIsSpokenInChunksAndJoined) {
  request_.text = text_of_chunks(3);
  fake_.push(wav_answer('a'));
  fake_.push(wav_answer('b'));
  fake_.push(wav_answer('c'));
  // An older file at the output path must be replaced and must not make the run fail.
  quorlen::testing::write_text(output(), "from an earlier run");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(reported_, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(fake_.request_count(), 3u);
  auto layout = audio::read_wav_layout(output());
  ASSERT_TRUE(layout.has_value());
  // Three pieces of 320 bytes: the headers of the pieces must not end up among the joined samples.
  EXPECT_EQ(layout->data_length, 960u);
  const std::string joined = quorlen::testing::read_text(output());
  // The samples are the last 960 bytes of the file, so this tail shows both their order and that
  // none is lost.
  EXPECT_EQ(joined.substr(joined.size() - 960),
            std::string(320, 'a') + std::string(320, 'b') + std::string(320, 'c'));
  EXPECT_EQ(files(), std::vector<std::string>{"take.wav"});
}

TEST_F(CloudDispatchTest, PiecesOfAnotherRateThanTheFirstAreNeverJoined) {
  struct Service {
    const char* provider;
    const char* voice;
    bool base64;  // Google answers JSON around the audio
  };
  // Azure is left out because its answers are already held to 24000 Hz one by one, so a differing
  // rate would be refused before the chunks are compared.
  const Service services[] = {{"openai", "openai:gpt-4o-mini-tts:alloy", false},
                              {"google", "google:en-US-Wavenet-A", true},
                              {"ibm", "ibm:en-US_AllisonV3Voice", false}};
  auto piece = [](const Service& service, std::uint32_t rate) {
    std::string wav =
        whisper::testing::wav_bytes({.sample_rate = rate, .data = std::string(320, 'p')});
    if (!service.base64) return FakeAnswer::audio(wav, "audio/wav");
    return FakeAnswer::json(R"({"audioContent":")" + base64_encode(wav) + "\"}");
  };
  // At 3001 characters one sentence fits each of the three services, while two with a space make
  // 6003 and exceed the largest of their listed limits, 4800. Each run therefore sends two
  // requests.
  const std::string sentence = std::string(3000, 'a') + ".";
  for (const Service& service : services) {
    SCOPED_TRACE(service.provider);
    auto reference =
        store_provider_credential(vault_, service.provider, {"key-1", std::nullopt, std::nullopt});
    ASSERT_TRUE(reference.has_value());
    database::ProviderConnection connection;
    connection.credential_reference = *reference;
    if (std::string_view(service.provider) == "ibm") {
      connection.endpoint =
          "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc";
    }
    ASSERT_TRUE(database::upsert_engine_profile(db(), service.provider, connection).has_value());
    request_.engine_id = service.provider;
    request_.voice_id = service.voice;
    request_.text = sentence + " " + sentence;
    // The pass with equal rates is the control: it shows that the same text and profile succeed,
    // so the refusal in the other pass comes from the rate.
    for (std::uint32_t second : {24000u, 8000u}) {
      SCOPED_TRACE(second);
      fake_.push(piece(service, 24000));
      // A WAV at 8000 Hz is valid by itself for these services, so only the comparison with the
      // first chunk can refuse it.
      fake_.push(piece(service, second));
      auto spoken = run();
      if (second == 24000) {
        ASSERT_TRUE(spoken.has_value()) << spoken.error().code;
        auto format = audio::read_wav_pcm_format(output());
        ASSERT_TRUE(format.has_value() && *format);
        EXPECT_EQ((*format)->rate, 24000u);
        std::filesystem::remove(output());
      } else {
        ASSERT_FALSE(spoken.has_value());
        EXPECT_EQ(spoken.error(), provider_response_invalid());
        EXPECT_TRUE(files().empty());
      }
    }
  }
}

TEST_F(CloudDispatchTest, OneCompressedChunkIsMovedIntoPlace) {
  request_.output_format = AudioFormat::kMp3;
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  // The literal is split after \x02 because a hex escape would otherwise take in the letters a and
  // b as further digits.
  const std::string mp3(
      "ID3\x04\0\0\0\0\0\x02"
      "ab\xFF\xFB audio",
      20);
  fake_.push(FakeAnswer::audio(mp3, "audio/mpeg"));
  ASSERT_TRUE(run().has_value());
  // A single chunk must arrive byte for byte, moved and not rewritten.
  EXPECT_EQ(quorlen::testing::read_text(output()), mp3);
  EXPECT_EQ(files(), std::vector<std::string>{"take.wav"});
}

TEST_F(CloudDispatchTest, RefusalsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<void(SynthesisRequest&)> change;
    AppError error;
  };
  // Each case breaks one thing in a request that otherwise works, so the error can be traced to
  // that change.
  const Case cases[] = {
      {"two compressed chunks",
       [](SynthesisRequest& r) {
         r.text = text_of_chunks(2);
         r.output_format = AudioFormat::kMp3;
       },
       make_error("compressed_format_chunking_unsupported", "error.compressedFormatLongText",
                  false)},
      {"effects over a long text",
       [](SynthesisRequest& r) {
         // These 9000 characters exceed Azure's listed 8000, and a text with effects may not be
         // cut.
         r.text = std::string(9000, 'a');
         r.text_effects.push_back({0, 1, TtsTextEffectKind::kEmphasis, "strong", std::nullopt});
       },
       make_error("text_effect_range_too_large", "error.ttsEffectTooLarge", false)},
      {"white space only", [](SynthesisRequest& r) { r.text = " \n\t "; },
       validation_error("text")},
      {"not acknowledged", [](SynthesisRequest& r) { r.cloud_acknowledged = false; },
       make_error("cloud_acknowledgement_required", "error.cloudAcknowledgement", false)},
      {"voice of another service", [](SynthesisRequest& r) { r.voice_id = "google:x"; },
       validation_error("voice")},
      {"not connected", [](SynthesisRequest& r) { r.engine_id = "openai"; },
       make_error("provider_not_connected", "error.providerNotConnected", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SynthesisRequest saved = request_;
    c.change(request_);
    auto result = run();
    // Restored before the result is judged, so that the next case starts from the working request
    // again.
    request_ = saved;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Counted over all cases together: not one of the refusals may reach the service.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(CloudDispatchTest, StoredAcknowledgementIsRequiredToo) {
  // Clears only the stored consent. The request still carries its own, so this fails if either one
  // were enough.
  exec("UPDATE engine_profiles SET acknowledged_at = NULL WHERE id = 'azure'");
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "cloud_acknowledgement_required");
}

TEST_F(CloudDispatchTest, CancelBetweenChunksRemovesEverything) {
  request_.text = text_of_chunks(3);
  // This older file is gone at the end too, because the run gets past the early checks before it
  // is cancelled.
  quorlen::testing::write_text(output(), "older");
  fake_.push(wav_answer('a'));
  fake_.push(wav_answer('b'));
  on_progress_ = [this](std::uint32_t i) -> Result<void> {
    // Set while the second chunk is reported. The check before the third chunk sees it, which is
    // why two queued answers suffice.
    if (i == 1) cancel_.store(true);
    return {};
  };
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), make_error("job_cancelled", "error.generic", false));
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_TRUE(files().empty());
}

TEST_F(CloudDispatchTest, FailuresAfterAChunkRemoveItsFiles) {
  struct Case {
    std::string name;
    FakeAnswer second;
    bool progress_fails;
    std::string code;
  };
  // The service cases fail at different depths: by status, by media type, by content that is no
  // WAV despite its type, and by rate. In the last one polly_wav_header states 16000 Hz where
  // Azure was asked for 24000.
  const Case cases[] = {
      {"progress refused", wav_answer('b'), true, "invalid_job_progress"},
      {"service error", FakeAnswer::json("", 500), false, "provider_service_unavailable"},
      {"an error page", FakeAnswer::audio("<html>busy</html>", "text/html"), false,
       "provider_response_invalid"},
      {"a page named audio", FakeAnswer::audio("not a wav file at all", "audio/x-wav"), false,
       "provider_response_invalid"},
      {"audio of another rate",
       FakeAnswer::audio(polly_wav_header(320) + std::string(320, 'b'), "audio/x-wav"), false,
       "provider_response_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request_.text = text_of_chunks(2);
    // The first answer is good, so that a finished chunk lies in the folder when the second step
    // fails.
    fake_.push(wav_answer('a'));
    fake_.push(c.second);
    // Capturing c by reference is fine here because run() ends within the same pass, and the next
    // pass sets a new hook.
    on_progress_ = [&c](std::uint32_t i) -> Result<void> {
      if (c.progress_fails && i == 1)
        return fail(make_error("invalid_job_progress", "error.generic", false));
      return {};
    };
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_TRUE(files().empty());
  }
}

}  // namespace
}  // namespace quorlen::provider

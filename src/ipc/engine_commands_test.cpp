/*
 * Checks the engine list, the capability lookup and the voice listings against a SQL store, a fake
 * speech tool, a fake provider service and a clock that the tests set by hand. Most checks compare
 * whole strings or error codes, so a change in JSON member order or in an error code shows up
 * here. Request counts and direct reads of the cache table tell a cached answer from a fetched
 * one. Within a test the steps often build on the rows and counts left by earlier steps, so their
 * order matters.
 */
#include "ipc/engine_commands.h"

#include <gtest/gtest.h>

#include "app/testing/manual_app_handle.h"
#include "infrastructure/database/engine_profile_store.h"
#include "ipc/testing/speech_fixture.h"

namespace quorlen::ipc {
namespace {

using testing::field_of;

using provider::testing::FakeAnswer;

class EngineCommandsTest : public testing::SpeechTest {
 protected:
  // A failed listing is recorded as a test failure and gives an empty string, so the caller's own
  // comparison fails as well instead of reading a missing value.
  std::string engines() {
    auto listed = list_tts_engines(state());
    EXPECT_TRUE(listed.has_value());
    return listed ? serialize_tts_engine_list(*listed) : "";
  }
  // The ids of a listing, or the error code.
  std::vector<std::string> voice_ids(const std::string& engine_id) {
    auto voices = list_voices(state(), {engine_id});
    // A failure becomes a single entry of the form error:code:field, so one comparison covers both
    // outcomes. Without a field the entry ends in a colon, as in
    // "error:macos_voice_catalog_failed:".
    if (!voices) return {"error:" + voices.error().code + ":" + field_of(voices.error())};
    std::vector<std::string> ids;
    for (const VoiceSummary& voice : *voices) ids.push_back(voice.id);
    return ids;
  }
  // Reads the table directly, so the check does not depend on the cache code it is checking. The
  // cast gives text that can be compared with std::to_string, and the result is nullopt when the
  // provider has no row.
  std::optional<std::string> cache_expiry(const std::string& provider) {
    return text("SELECT CAST(expires_at AS TEXT) FROM provider_voice_cache WHERE provider_id = '" +
                provider + "'");
  }
};

// The whole answer is compared, which fixes the order of the engines, the member names and the
// null provider of the system voice.
TEST_F(EngineCommandsTest, FreshStoreListsSixEnginesNoneConnectedButTheSystemVoice) {
  EXPECT_EQ(
      engines(),
      R"([{"id":"macos-native-tts","label":"macos-native-tts","location":"local","connected":true,"provider":null,"acknowledged":true},)"
      R"({"id":"azure","label":"Azure AI Speech","location":"cloud","connected":false,"provider":"azure","acknowledged":false},)"
      R"({"id":"amazon","label":"Amazon Polly","location":"cloud","connected":false,"provider":"amazon","acknowledged":false},)"
      R"({"id":"google","label":"Google Cloud Text-to-Speech","location":"cloud","connected":false,"provider":"google","acknowledged":false},)"
      R"({"id":"ibm","label":"IBM Watson Text to Speech","location":"cloud","connected":false,"provider":"ibm","acknowledged":false},)"
      R"({"id":"openai","label":"OpenAI Text to Speech","location":"cloud","connected":false,"provider":"openai","acknowledged":false}])");
}

TEST_F(EngineCommandsTest, CredentialGoneOutsideTheProgramShowsDisconnectedStoreUnchanged) {
  const std::string gone = connect("google", true);
  connect("ibm", false);
  // Only the vault item goes; the profile row that refers to it stays, which is the state left
  // when a user deletes the item elsewhere. The untouched "ibm" profile shows that each provider
  // is judged on its own.
  vault_->erase(std::string(provider::kKeychainService), gone);
  const std::string listed = engines();
  EXPECT_NE(
      listed.find(
          R"({"id":"google","label":"Mine","location":"cloud","connected":false,"provider":"google","acknowledged":true})"),
      std::string::npos)
      << listed;
  EXPECT_NE(
      listed.find(
          R"({"id":"ibm","label":"Mine","location":"cloud","connected":true,"provider":"ibm","acknowledged":false})"),
      std::string::npos)
      << listed;
  // The disconnection exists only in the answer: listing engines must not write it back to the
  // profile row.
  EXPECT_EQ(count("SELECT enabled FROM engine_profiles WHERE id = 'google'"), 1);
}

TEST_F(EngineCommandsTest, SystemVoicesComeFromTheToolOnEveryCall) {
  const std::vector<std::string> both = {"macos-native-tts:Alex", "macos-native-tts:Anna"};
  EXPECT_EQ(voice_ids(""), both);
  EXPECT_EQ(voice_ids("macos-native-tts"), both);
  // Two listings made two runs of the tool, so the first result was not kept for the second call.
  EXPECT_EQ(say_.runs().size(), 2u);
  EXPECT_EQ(say_.runs()[0], (std::vector<std::string>{"-v", "?"}));
  auto voices = list_voices(state(), {""});
  ASSERT_TRUE(voices.has_value());
  // One voice is enough to fix the JSON form, including null for an unknown gender or quality and
  // empty arrays rather than missing members.
  EXPECT_EQ(serialize_voice_list({voices->front()}),
            R"([{"id":"macos-native-tts:Alex","displayName":"Alex","language":"en-US",)"
            R"("gender":null,"engineId":"macos-native-tts","location":"local","quality":null,)"
            R"("languages":["en-US"],"styles":[],"effects":[],"supportsEmphasis":false,)"
            R"("supportsSayAs":false,"supportsTextEffects":false}])");

  // The system voice's id in capitals is a provider id, and no provider.
  EXPECT_EQ(voice_ids("MACOS-NATIVE-TTS"),
            std::vector<std::string>{"error:validation_failed:provider"});
  // A tool that exits with 1 must give an error, not an empty list that would look like a machine
  // without voices.
  say_.set("exit", "1");
  EXPECT_EQ(voice_ids(""), std::vector<std::string>{"error:macos_voice_catalog_failed:"});
}

TEST_F(EngineCommandsTest, CloudCatalogueIsFetchedOncePerDayFromTheEndOfTheFetch) {
  const std::string reference = connect("azure");
  std::atomic<int> answered{0};
  // Half a second passes while the service answers.
  fake_.set_responder([&](const provider::testing::RecordedRequest&) {
    // Moving the clock inside the responder separates the start of the fetch from its end. Without
    // this step an expiry counted from the start would pass the test too.
    now_ += 500;
    const std::string name = "en-US-Fetch" + std::to_string(++answered) + "Neural";
    return FakeAnswer::json(azure_answer({name}));
  });
  const std::int64_t start = now_;
  const std::int64_t first_expiry = start + 500 + 86'400'000;
  struct Step {
    std::int64_t at;
    const char* voice;  // the answered voice's id
    size_t requests;    // in total so far
    std::int64_t expiry;
  };
  // The steps run in order and share one cache row. The first fills it, the second reads it one
  // millisecond before it expires, and the third arrives exactly at the expiry and so causes a
  // second request, whose answer replaces the row.
  const Step steps[] = {
      {start, "azure:en-US-Fetch1Neural", 1, first_expiry},
      {first_expiry - 1, "azure:en-US-Fetch1Neural", 1, first_expiry},
      // A row that expires now is expired.
      {first_expiry, "azure:en-US-Fetch2Neural", 2, first_expiry + 500 + 86'400'000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    now_ = step.at;
    EXPECT_EQ(voice_ids("azure"), std::vector<std::string>{step.voice});
    EXPECT_EQ(fake_.request_count(), step.requests);
    EXPECT_EQ(cache_expiry("azure"), std::to_string(step.expiry));
  }

  // A fresh row is answered without the keychain.
  forget_credential(reference);
  // The second row was written at first_expiry + 500, so at first_expiry + 1000 it is only 500 ms
  // old.
  now_ = first_expiry + 1000;
  EXPECT_EQ(voice_ids("azure"), std::vector<std::string>{"azure:en-US-Fetch2Neural"});
  EXPECT_EQ(fake_.request_count(), 2u);
  // Once it expires, the missing item fails the call and the row stays.
  now_ = first_expiry + 500 + 86'400'000;
  EXPECT_EQ(voice_ids("azure"), std::vector<std::string>{"error:credential_unavailable:"});
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(cache_expiry("azure"), std::to_string(first_expiry + 500 + 86'400'000));
}

// Both bodies are valid JSON but hold an error object where the voices should be. Stored as an
// empty catalogue, such an answer would hide the provider's voices until the row expired.
TEST_F(EngineCommandsTest, AnErrorAnsweredAsAListIsNotCached) {
  const std::pair<const char*, std::string> cases[] = {
      {"google", R"({"error":{"code":403,"message":"API key not valid"}})"},
      {"azure", R"({"error":{"code":"401","message":"Access denied"}})"},
  };
  for (const auto& [provider, body] : cases) {
    SCOPED_TRACE(provider);
    connect(provider);
    fake_.push(FakeAnswer::json(body));
    EXPECT_EQ(voice_ids(provider), std::vector<std::string>{"error:provider_response_invalid:"});
    EXPECT_EQ(cache_expiry(provider), std::nullopt);
    // The next listing asks again.
    const size_t asked = fake_.request_count();
    fake_.push(FakeAnswer::json(body));
    voice_ids(provider);
    // Exactly one more request shows that the refused answer left nothing behind that could be
    // served in its place.
    EXPECT_EQ(fake_.request_count(), asked + 1);
  }
}

TEST_F(EngineCommandsTest, CacheFailuresAreAnsweredWithoutAFetch) {
  connect("azure");
  connect("google");
  exec(
      "INSERT INTO provider_voice_cache(provider_id, voices_json, expires_at, updated_at) "
      "VALUES ('azure', '[{\"id\":1}]', 9000000000000, 1)");
  // The high expiry makes the planted row count as fresh, so it is read, and its entry cannot be
  // turned into a voice. The call then fails instead of falling back to the service.
  EXPECT_EQ(voice_ids("azure"), std::vector<std::string>{"error:voice_cache_invalid:"});
  // There is no cached row for "ibm" and it was never connected, so the call ends at the
  // credential lookup, before a request is made.
  EXPECT_EQ(voice_ids("ibm"), std::vector<std::string>{"error:provider_not_connected:"});
  EXPECT_EQ(fake_.request_count(), 0u);

  // Summaries past the cache's limit from an answer under the body limit:
  // fetched, refused, nothing cached.
  std::vector<std::string> names, styles;
  for (int i = 0; i < 1000; ++i)
    names.push_back("en-US-Voice" + std::to_string(1000 + i) + "Neural");
  // Each style has 50 + 3 = 53 characters, so the 30 together have 1,590. Repeated for 1000 voices
  // that is 1,590,000 characters before any JSON punctuation.
  for (int i = 0; i < 30; ++i) styles.push_back(std::string(50, 's') + std::to_string(100 + i));
  const std::string answer = azure_answer(names, styles);
  // Stops the test if the answer grows too big, since it could then be refused for its own size
  // and the result would say nothing about the cache limit.
  ASSERT_LT(answer.size(), 2'000'000u);
  fake_.push(FakeAnswer::json(answer));
  // Removes the unreadable row planted above, which would otherwise answer again with
  // voice_cache_invalid before any fetch.
  exec("DELETE FROM provider_voice_cache");
  EXPECT_EQ(voice_ids("azure"), std::vector<std::string>{"error:voice_catalog_too_large:"});
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_voice_cache"), 0);
}

// Goes through the command layer rather than calling get_tts_capabilities directly, because the
// form of the arguments is judged before that function runs.
TEST_F(EngineCommandsTest, EngineRequestIsAnObjectOrAOneElementArray) {
  auto app = std::make_shared<app::testing::ManualAppHandle>(shared_state());
  const std::string prefix = "invalid args `request` for command `get_tts_capabilities`: ";
  struct Case {
    const char* arguments;
    std::string error;  // empty: answers the google record
  };
  const Case cases[] = {
      {R"({"request":{"engineId":"google","other":[1]}})", ""},
      {R"({"request":["google"]})", ""},
      {R"({"request":[]})",
       prefix + "invalid length 0, expected struct TtsEngineRequest with 1 element"},
      {R"({"request":["google","ibm"]})",
       prefix + "invalid length 2, expected fewer elements in array"},
      {R"({"request":{"engineId":null}})", prefix + "invalid type: null, expected a string"},
      {R"({"request":{}})", prefix + "missing field `engineId`"},
      {R"({"request":{"engineId":"google","engineId":"ibm"}})",
       prefix + "duplicate field `engineId`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto invocation = app::testing::invoke(app, "get_tts_capabilities", c.arguments);
    // Asserted rather than expected, because the next line reads the first answer.
    ASSERT_EQ(invocation.log->size(), 1u);
    const auto& [ok, answer] = invocation.log->answers[0];
    if (c.error.empty()) {
      EXPECT_TRUE(ok);
      // The expected text is exactly 40 characters long, enough to identify the record without
      // repeating the rest of it.
      EXPECT_EQ(answer.substr(0, 40), R"({"engineId":"google","location":"cloud",)");
    } else {
      EXPECT_FALSE(ok);
      // The error arrives as a JSON string, so the plain message is quoted before the comparison.
      EXPECT_EQ(answer, json::quote(c.error));
    }
  }
}

// Needs no fixture, since the lookup takes only the id. A change of case or a trailing space makes
// an id unknown; only the empty id is replaced by the system voice's own.
TEST(EngineCapabilitiesTest, RoutesByExactEngineId) {
  struct Case {
    const char* engine_id;
    const char* answered;  // engineId of the answer; empty: field "engine"
  };
  const Case cases[] = {
      {"", "macos-native-tts"},
      {"macos-native-tts", "macos-native-tts"},
      {"google", "google"},
      {"ibm", "ibm"},
      {"Azure", ""},
      {"MACOS-NATIVE-TTS", ""},
      {"macos-native-tts ", ""},
      {"windows-native-tts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine_id);
    auto capabilities = get_tts_capabilities({c.engine_id});
    if (c.answered[0] == '\0') {
      ASSERT_FALSE(capabilities.has_value());
      EXPECT_EQ(field_of(capabilities.error()), "engine");
    } else {
      ASSERT_TRUE(capabilities.has_value());
      EXPECT_EQ(capabilities->engine_id, c.answered);
    }
  }
  auto native = get_tts_capabilities({""});
  ASSERT_TRUE(native.has_value());
  // Rate is the only supported control in this record, which agrees with the dispatcher's refusal
  // of a changed pitch or volume for the system voice.
  EXPECT_EQ(provider::serialize_tts_capabilities(*native),
            R"({"engineId":"macos-native-tts","location":"local","supportsRate":true,)"
            R"("supportsPitch":false,"supportsVolume":false,"supportsSsml":false,)"
            R"("supportsTiming":false,"supportsStyles":false,"supportsEmphasis":false,)"
            R"("supportsSayAs":false,"supportsTextEffects":false,"supportsVoiceEffects":false,)"
            R"("outputFormats":["wav"],"maxInputChars":1000000})");
}

}  // namespace
}  // namespace quorlen::ipc

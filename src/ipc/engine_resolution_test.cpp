/*
 * Checks how an engine id and a voice id lead to one catalogue entry, and how a job's segments add
 * up to units of work. Catalogues are written straight into the voice cache with a chosen expiry,
 * answers are queued on the fake service, and each test then looks at both the result and the
 * number of requests or speech tool runs. Those counts are what tell a cached answer from a
 * fetched one. Freshness is judged against the fixture's now_, so expiry times are given relative
 * to it.
 */
#include "ipc/engine_resolution.h"

#include <gtest/gtest.h>

#include "infrastructure/database/engine_profile_store.h"
#include "ipc/testing/speech_fixture.h"

namespace quorlen::ipc {
namespace {

using provider::testing::FakeAnswer;
using testing::field_of;

// The engine is passed apart from the id, so a test can build an entry whose id prefix and
// engine_id disagree.
VoiceSummary cloud_voice(std::string id, std::string engine, std::string name) {
  VoiceSummary voice;
  voice.id = std::move(id);
  voice.display_name = std::move(name);
  voice.language = "en-US";
  voice.engine_id = std::move(engine);
  voice.location = "cloud";
  return voice;
}

class EngineResolutionTest : public testing::SpeechTest {
 protected:
  void cache(const std::string& provider, const std::vector<VoiceSummary>& voices,
             std::int64_t expires_at) {
    ASSERT_TRUE(database::store_voice_cache(state().database_handle, provider, voices, expires_at));
  }
  // The display name of the resolved voice, or the error's code and field.
  std::string resolve(const std::string& engine, const std::string& voice) {
    auto resolution = resolve_engine_voice(state(), engine, voice);
    if (!resolution) {
      return "error:" + resolution.error().code + ":" + field_of(resolution.error());
    }
    // The display name alone tells apart entries that share an id, so the id itself is checked
    // here and the name is returned.
    EXPECT_EQ(resolution->voice.id, voice);
    return resolution->voice.display_name;
  }
};

TEST_F(EngineResolutionTest, SystemVoiceRoadReadsTheToolAndMatchesIdsExactly) {
  auto alex = resolve_engine_voice(state(), "", "macos-native-tts:Alex");
  ASSERT_TRUE(alex.has_value());
  EXPECT_EQ(alex->capabilities.engine_id, "macos-native-tts");
  EXPECT_EQ(alex->capabilities.location, "local");
  ASSERT_EQ(alex->voices.size(), 2u);
  EXPECT_EQ(alex->voices[1].id, "macos-native-tts:Anna");

  auto missing = resolve_engine_voice(state(), "macos-native-tts", "azure:en-US-JennyNeural");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), voice_not_installed_error());
  EXPECT_EQ(missing.error().message_key, "error.nativeUnavailable");
  EXPECT_EQ(missing.error().remediation, "open_os_speech_settings");
  // Differs from an installed voice only in the case of one letter, which is enough to miss.
  EXPECT_EQ(resolve("", "macos-native-tts:alex"), "error:voice_not_installed:");
  // One run for each of the three resolutions so far, the failed ones included: the system
  // catalogue is not cached between calls.
  EXPECT_EQ(say_.runs().size(), 3u);

  // Engine ids other than the six are refused before any catalogue is read.
  for (const char* engine : {"Azure", "MACOS-NATIVE-TTS", "windows-native-tts"}) {
    EXPECT_EQ(resolve(engine, "azure:x"), "error:validation_failed:engine") << engine;
  }
  EXPECT_EQ(say_.runs().size(), 3u);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(EngineResolutionTest, FreshCacheDecidesWithoutKeychainOrService) {
  // Leaves the provider without a credential, so an answer below can only have come from the
  // cache.
  forget_credential(connect("azure"));
  // An expiry one millisecond ahead still counts as fresh; the next test uses now_ itself, which
  // counts as expired. The third entry has a matching id but another engine_id, so it must not be
  // found under "azure".
  cache("azure",
        {cloud_voice("azure:dup", "azure", "first"), cloud_voice("azure:dup", "azure", "second"),
         cloud_voice("azure:elsewhere", "google", "other engine")},
        now_ + 1);
  EXPECT_EQ(resolve("azure", "azure:dup"), "first");
  EXPECT_EQ(resolve("azure", "azure:elsewhere"), "error:voice_not_installed:");
  EXPECT_EQ(resolve("azure", "azure:new"), "error:voice_not_installed:");
  auto resolution = resolve_engine_voice(state(), "azure", "azure:dup");
  ASSERT_TRUE(resolution.has_value());
  EXPECT_EQ(resolution->capabilities.engine_id, "azure");
  // The whole cached list is handed back, with the duplicate and the foreign entry left in.
  EXPECT_EQ(resolution->voices.size(), 3u);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(EngineResolutionTest, ExpiredCacheIsFetchedAgainAndRewritten) {
  connect("azure");
  cache("azure", {cloud_voice("azure:old", "azure", "old")}, now_);
  fake_.push(FakeAnswer::json(azure_answer({"en-US-NewNeural"})));
  EXPECT_EQ(resolve("azure", "azure:en-US-NewNeural"), "en-US-NewNeural");
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(count("SELECT expires_at FROM provider_voice_cache WHERE provider_id = 'azure'"),
            now_ + kVoiceCacheLifetimeMs);
  // The fetched list replaced the old one, so the old voice is gone. The request count staying at
  // 1 shows that a voice missing from a fresh cache does not cause another fetch.
  EXPECT_EQ(resolve("azure", "azure:old"), "error:voice_not_installed:");
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(EngineResolutionTest, AnEmptyCachedListIsAskedAgain) {
  connect("google");
  // The expiry is a full lifetime ahead, so only the emptiness of the list can cause the request.
  cache("google", {}, now_ + kVoiceCacheLifetimeMs);
  fake_.push(FakeAnswer::json(R"({"voices":[{"name":"en-US-A","languageCodes":["en-US"]}]})"));
  EXPECT_EQ(resolve("google", "google:en-US-A"), "en-US-A");
  EXPECT_EQ(fake_.request_count(), 1u);
  // The list fetched replaces it and is served from then on.
  EXPECT_EQ(resolve("google", "google:en-US-A"), "en-US-A");
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(EngineResolutionTest, ExpiredCacheOfAProviderWithoutCredentialIsNotConnected) {
  exec(
      "INSERT INTO engine_profiles(id, engine_id, label, enabled, created_at, updated_at) "
      "VALUES ('google', 'google', 'Google', 0, 1, 1)");
  cache("google", {cloud_voice("google:en-US-A", "google", "A")}, now_ - 1);
  EXPECT_EQ(resolve("google", "google:en-US-A"), "error:provider_not_connected:");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST(UnitsOfWorkTest, CountsProviderChunksOrNonBlankSystemVoiceSegments) {
  auto segment = [](std::string engine, std::string text) {
    SynthesisRequest r;
    r.engine_id = std::move(engine);
    r.text = std::move(text);
    return r;
  };
  // Grows in steps of 13 characters and stops at 9009. That makes 2 chunks at 8000 characters and
  // 4 at 2800; the extra "Hi." of the amazon case brings its total to 5, because segments are
  // chunked separately.
  std::string long_text;
  while (long_text.size() < 9000) long_text += "Words go on. ";
  struct Case {
    const char* name;
    std::vector<SynthesisRequest> segments;
    std::int64_t units;  // -1: field "provider"
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"blank system voice segments",
       {segment("macos-native-tts", "  \n"), segment("macos-native-tts", "\t\u00A0")},
       0},
      {"system voice",
       {segment("macos-native-tts", "a"), segment("macos-native-tts", " "),
        segment("macos-native-tts", "b")},
       2},
      {"azure over its 8000 characters", {segment("azure", long_text)}, 2},
      {"amazon's 2800", {segment("amazon", long_text), segment("amazon", "Hi.")}, 5},
      {"no provider", {segment("Azure", "Hi.")}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto units = count_units_of_work(c.segments);
    if (c.units < 0) {
      ASSERT_FALSE(units.has_value());
      EXPECT_EQ(field_of(units.error()), "provider");
    } else {
      ASSERT_TRUE(units.has_value());
      EXPECT_EQ(*units, c.units);
    }
  }
}

}  // namespace
}  // namespace quorlen::ipc

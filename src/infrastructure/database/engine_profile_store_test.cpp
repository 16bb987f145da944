/*
 * Checks the profile store and voice cache against the database given by the StoreTest fixture,
 * and the cache's text reader without one. The store tests connect services through
 * upsert_engine_profile and then look from two sides: through the store's own functions and
 * through raw SQL on the tables. Raw SQL is also used to set up states that the functions do not
 * produce. Tests that fill the cache connect the provider first, because a cached list needs its
 * profile row. The reader is tested with a table of texts and their expected outcome.
 */
#include "infrastructure/database/engine_profile_store.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

using EngineProfileStoreTest = testing::StoreTest;

// Reduces profiles to their engine ids so that one comparison covers both the order and the number
// of entries.
std::vector<std::string> ids(const std::vector<EngineProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.engine_id);
  return out;
}

const std::vector<std::string> kFixedOrder = {"azure", "amazon", "google", "ibm", "openai"};

// Fills the five members that the cache reader requires and leaves the rest at their defaults, so
// the result survives a store and a load.
VoiceSummary voice(std::string id) {
  VoiceSummary v;
  v.id = std::move(id);
  v.display_name = "Ava";
  v.language = "en-US";
  v.engine_id = "openai";
  v.location = "cloud";
  return v;
}

ProviderConnection connection(std::string reference) {
  ProviderConnection c;
  c.credential_reference = std::move(reference);
  return c;
}

TEST_F(EngineProfileStoreTest, EmptyStoreListsFiveDefaultsInFixedOrder) {
  auto profiles = list_engine_profiles(db());
  ASSERT_TRUE(profiles.has_value());
  EXPECT_EQ(ids(*profiles), kFixedOrder);
  for (const auto& p : *profiles) {
    EXPECT_EQ(p.id, p.engine_id);
    EXPECT_FALSE(p.enabled);
    EXPECT_FALSE(p.acknowledged);
    EXPECT_FALSE(p.credential_hint.has_value());
  }
  EXPECT_EQ((*profiles)[0].label, "Azure AI Speech");
  EXPECT_EQ((*profiles)[4].label, "OpenAI Text to Speech");
  // Listing must not write the defaults it returns, so the table is still empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles"), 0);
}

TEST_F(EngineProfileStoreTest, ConnectedProfileKeepsFixedOrderAndMasksReference) {
  // Taken before the call as a lower bound, since the store reads the clock itself and the exact
  // time is not known here.
  const std::int64_t before = now_millis();
  auto connected = upsert_engine_profile(db(), "openai", connection("quorlen.openai.secret-ref"));
  ASSERT_TRUE(connected.has_value());
  auto profiles = list_engine_profiles(db());
  ASSERT_TRUE(profiles.has_value());
  EXPECT_EQ(ids(*profiles), kFixedOrder);
  const EngineProfile& openai = (*profiles)[4];
  // Compares the profile built in memory by the upsert with the one read back from the row, which
  // catches a field that one of the two paths forgets.
  EXPECT_EQ(openai, *connected);
  EXPECT_TRUE(openai.enabled);
  EXPECT_TRUE(openai.acknowledged);
  EXPECT_GE(*openai.last_tested_at, before);
  // The hint is a fixed text and does not depend on the reference passed in above.
  EXPECT_EQ(openai.credential_hint,
            std::string("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"));
  // Evaluates the comparison in SQL: the single row gives 1 when both columns hold the same
  // timestamp.
  EXPECT_EQ(count("SELECT acknowledged_at = last_tested_at FROM engine_profiles"), 1);
}

TEST_F(EngineProfileStoreTest, ReconnectReplacesSettingsButKeepsCreationAndLabel) {
  ProviderConnection first = connection("ref-1");
  first.endpoint = "https://speech.example.test";
  first.region = "westeurope";
  ASSERT_TRUE(upsert_engine_profile(db(), "azure", first).has_value());
  // Plants values that an upsert would not write itself, so a reconnect that overwrote the
  // creation time or the label would show.
  exec("UPDATE engine_profiles SET created_at = 5, label = 'Kept'");
  // This connection carries neither region nor endpoint, so the values of the first one must be
  // gone afterwards.
  auto again = upsert_engine_profile(db(), "azure", connection("ref-2"));
  ASSERT_TRUE(again.has_value());
  auto stored = get_engine_profile(db(), "azure");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->endpoint.has_value());
  EXPECT_FALSE(stored->region.has_value());
  EXPECT_EQ(stored->label, "Kept");
  EXPECT_EQ(count("SELECT created_at FROM engine_profiles"), 5);
  EXPECT_EQ(text("SELECT credential_reference FROM engine_profiles"), "ref-2");
}

TEST_F(EngineProfileStoreTest, UnknownProviderIsRefusedBeforeTheStore) {
  EXPECT_EQ(upsert_engine_profile(db(), "polly", connection("r")).error(),
            validation_error("provider"));
  EXPECT_EQ(get_engine_profile(db(), "polly").error(), validation_error("provider"));
  // A known service that was never connected is no error; it yields the disabled default. The
  // count below shows that neither this lookup nor the refused calls left a row.
  auto ibm = get_engine_profile(db(), "ibm");
  ASSERT_TRUE(ibm.has_value());
  EXPECT_FALSE(ibm->enabled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_profiles"), 0);
}

TEST_F(EngineProfileStoreTest, CredentialReferenceOnlyForEnabledProfiles) {
  EXPECT_EQ(get_credential_reference(db(), "google").value(), std::nullopt);
  ASSERT_TRUE(upsert_engine_profile(db(), "google", connection("ref-g")).has_value());
  EXPECT_EQ(get_credential_reference(db(), "google").value(), std::optional<std::string>("ref-g"));
  // Switches the row off but leaves its reference in place, so the empty answer that follows can
  // only come from the enabled condition in the query.
  exec("UPDATE engine_profiles SET enabled = 0");
  EXPECT_EQ(get_credential_reference(db(), "google").value(), std::nullopt);
}

TEST_F(EngineProfileStoreTest, DisconnectAllClearsConnectionsAndCache) {
  ASSERT_TRUE(disconnect_all_providers(db()).has_value());  // nothing to do
  ProviderConnection c = connection("ref-a");
  c.region = "eu";
  ASSERT_TRUE(upsert_engine_profile(db(), "amazon", c).has_value());
  ASSERT_TRUE(upsert_engine_profile(db(), "ibm", connection("ref-i")).has_value());
  std::vector<VoiceSummary> voices = {voice("v")};
  ASSERT_TRUE(store_voice_cache(db(), "amazon", voices, now_millis() + 1000).has_value());
  ASSERT_TRUE(disconnect_all_providers(db()).has_value());
  auto profiles = list_engine_profiles(db());
  ASSERT_TRUE(profiles.has_value());
  for (const auto& p : *profiles) {
    EXPECT_FALSE(p.enabled);
    EXPECT_FALSE(p.acknowledged);
    EXPECT_FALSE(p.credential_hint.has_value());
  }
  // Index 1 is amazon in the fixed order. Its region and test time outlive the disconnect, which
  // clears only the reference, the acknowledgement and the enabled state.
  EXPECT_EQ((*profiles)[1].region, std::optional<std::string>("eu"));
  EXPECT_TRUE((*profiles)[1].last_tested_at.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_voice_cache"), 0);
}

TEST_F(EngineProfileStoreTest, CacheExpiresExactlyAtItsTime) {
  ASSERT_TRUE(upsert_engine_profile(db(), "openai", connection("r")).has_value());
  // Sets an optional text, a list and a flag, while the second voice keeps the defaults, so the
  // comparison after loading covers both present and absent members.
  VoiceSummary full = voice("alloy");
  full.gender = "female";
  full.languages = {"en-US", "en-GB"};
  full.supports_say_as = true;
  std::vector<VoiceSummary> voices = {full, voice("echo")};
  ASSERT_TRUE(store_voice_cache(db(), "openai", voices, 10'000).has_value());

  auto before = load_cached_voices(db(), "openai", 9'999);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(before->has_value());
  EXPECT_EQ(**before, voices);
  // The expiry is 10,000 and the query asks for a later one than now: 10,000 > 9,999 gave the
  // list, 10,000 > 10,000 gives none.
  auto at = load_cached_voices(db(), "openai", 10'000);
  ASSERT_TRUE(at.has_value());
  EXPECT_FALSE(at->has_value());
  // Even at time 0 a provider without a cached list gives an empty result and not an error.
  EXPECT_FALSE(load_cached_voices(db(), "azure", 0).value().has_value());
}

TEST_F(EngineProfileStoreTest, ConnectingDropsOnlyThatProvidersCache) {
  ASSERT_TRUE(upsert_engine_profile(db(), "openai", connection("r")).has_value());
  ASSERT_TRUE(upsert_engine_profile(db(), "azure", connection("r")).has_value());
  std::vector<VoiceSummary> voices = {voice("v")};
  ASSERT_TRUE(store_voice_cache(db(), "openai", voices, 10'000).has_value());
  ASSERT_TRUE(store_voice_cache(db(), "azure", voices, 10'000).has_value());
  ASSERT_TRUE(upsert_engine_profile(db(), "openai", connection("r2")).has_value());
  // Joins the ids of the remaining rows into one text, so this proves both that openai's list is
  // gone and that azure's is still there.
  EXPECT_EQ(text("SELECT group_concat(provider_id) FROM provider_voice_cache"), "azure");
}

TEST_F(EngineProfileStoreTest, CacheNeedsAProfileRow) {
  std::vector<VoiceSummary> voices;
  // The empty list passes the text and size checks, so the failure comes from the insert for a
  // provider without a profile row.
  EXPECT_EQ(store_voice_cache(db(), "ibm", voices, 1).error().code, "database_operation_failed");
}

TEST_F(EngineProfileStoreTest, CacheSizeLimitIsTwoMillionBytes) {
  ASSERT_TRUE(upsert_engine_profile(db(), "google", connection("r")).has_value());
  // Starts with an empty id to measure the JSON around it. Each added 'x' needs no escape and adds
  // exactly one byte, so the missing length is the limit minus the measured size.
  VoiceSummary padded = voice("");
  json::Writer probe;
  probe.begin_array();
  serialize_voice_summary(probe, padded);
  probe.end_array();
  // Grow the id until the whole text has exactly the limit's length.
  padded.id.assign(kMaxVoiceCacheBytes - probe.str().size(), 'x');
  std::vector<VoiceSummary> at_limit = {padded};
  EXPECT_TRUE(store_voice_cache(db(), "google", at_limit, 1).has_value());
  EXPECT_EQ(count("SELECT length(voices_json) FROM provider_voice_cache"),
            static_cast<std::int64_t>(kMaxVoiceCacheBytes));
  // One more byte makes the text 2,000,001 bytes long, the first size that is refused.
  padded.id += 'x';
  std::vector<VoiceSummary> over = {padded};
  EXPECT_EQ(store_voice_cache(db(), "google", over, 1).error(),
            make_error("voice_catalog_too_large", "error.generic", false));
}

TEST_F(EngineProfileStoreTest, CacheRefusesAListThatCannotBeWrittenAsJson) {
  ASSERT_TRUE(upsert_engine_profile(db(), "openai", connection("r")).has_value());
  VoiceSummary broken = voice("alloy");
  broken.display_name = "Ava \xFF";  // not UTF-8
  std::vector<VoiceSummary> voices = {broken};
  auto stored = store_voice_cache(db(), "openai", voices, 10'000);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), make_error("voice_cache_invalid", "error.generic", false));
  // The refusal comes before the insert, so no row may appear.
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_voice_cache"), 0);
}

TEST(VoiceCacheText, ReadsByItsRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The first case is read again after the loop and must stay first. Null is accepted for gender
  // but not for styles, which has to be a list when present. The NUL case passes its length of 5
  // explicitly, because a plain literal would end at the NUL and leave the valid text "[]".
  const Case cases[] = {
      {"minimal record with defaults",
       R"([{"id":"a","displayName":"A","language":"en","engineId":"e","location":"cloud"}])", true},
      {"white space after the array", "[] \n", true},
      {"missing displayName", R"([{"id":"a","language":"en","engineId":"e","location":"cloud"}])",
       false},
      {"repeated key",
       R"([{"id":"a","id":"b","displayName":"A","language":"en","engineId":"e","location":"cloud"}])",
       false},
      {"unknown location",
       R"([{"id":"a","displayName":"A","language":"en","engineId":"e","location":"remote"}])",
       false},
      {"null styles",
       R"([{"id":"a","displayName":"A","language":"en","engineId":"e","location":"local","styles":null}])",
       false},
      {"null gender, unknown key ignored",
       R"([{"id":"a","displayName":"A","language":"en","engineId":"e","location":"local","gender":null,"x":[1]}])",
       true},
      {"not an array", R"({})", false},
      {"trailing text", "[] x", false},
      {"NUL before trailing text", std::string("[]\0 x", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_voice_cache_text(c.text);
    EXPECT_EQ(read.has_value(), c.ok);
    // A failed EXPECT does not end the test, so the second condition keeps error() from being
    // called on a result that holds a value.
    if (!c.ok && !read) {
      EXPECT_EQ(read.error(), make_error("voice_cache_invalid", "error.generic", false));
    }
  }
  auto minimal = read_voice_cache_text(cases[0].text);
  ASSERT_TRUE(minimal.has_value());
  // Members missing from the text must come out as empty lists and false flags.
  EXPECT_TRUE((*minimal)[0].styles.empty());
  EXPECT_FALSE((*minimal)[0].supports_text_effects);
}

}  // namespace
}  // namespace quorlen::database

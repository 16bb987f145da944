/*
 * Drives fetch_provider_voices from end to end against a scripted provider, so request building,
 * decoding, mapping and limits are checked together. A test queues answers on fake_ (or sets a
 * responder that answers any number of requests), fetches with a connected profile, then looks at
 * the summaries or the error and at the requests fake_ recorded. Queued answers are used up in
 * order, so the pushes must follow the order of the fetches. Two helpers write Azure and Polly
 * bodies of a chosen size for the limit and paging tests.
 */
#include "infrastructure/provider/voice_catalog.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "infrastructure/provider/testing/fake_provider.h"

namespace quorlen::provider {
namespace {

using testing::FakeAnswer;
using testing::FakeProvider;
using testing::RecordedRequest;

// Builds a profile that counts as connected: enabled and acknowledged, plus the region or endpoint
// from which the expected Host headers below are derived. Google and OpenAI need neither.
database::EngineProfile connected(const std::string& provider) {
  database::EngineProfile profile;
  profile.id = provider;
  profile.engine_id = provider;
  profile.enabled = true;
  profile.acknowledged = true;
  if (provider == "azure") profile.region = "eastus";
  if (provider == "amazon") profile.region = "us-east-1";
  if (provider == "ibm") {
    profile.endpoint = "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc";
  }
  return profile;
}

// The first string is the one seen in the requests: as the key header for Azure and Google, as the
// Basic password for IBM and as the credential id for Amazon.
const SecretMaterial kKey{"key-1", "secret-1", std::nullopt};

// Record 0 has a valid locale, so a count of 1 yields one summary, and an even count yields half
// as many summaries as records.
std::string azure_voices(size_t count) {
  json::Writer w;
  w.begin_array();
  for (size_t i = 0; i < count; ++i) {
    // Every other record is dropped by the mapping (a locale with "_").
    w.begin_object()
        .member("ShortName", "en-US-Voice" + std::to_string(i) + "Neural")
        .member("DisplayName", "Voice " + std::to_string(i))
        .member("Locale", i % 2 == 0 ? "en-US" : "en_US")
        .end_object();
  }
  w.end_array();
  return w.take();
}

// A Polly page of count voices (one engine each) and its token.
std::string polly_page(size_t count, const std::optional<std::string>& token, size_t first = 0) {
  // Numbering starts at first, so successive pages can carry distinct ids: first = 2 with count =
  // 1 writes Voice2.
  json::Writer w;
  w.begin_object().key("Voices").begin_array();
  for (size_t i = 0; i < count; ++i) {
    w.begin_object()
        .member("Id", "Voice" + std::to_string(first + i))
        .member("Name", "Voice")
        .member("LanguageCode", "en-US")
        .key("SupportedEngines")
        .begin_array()
        .value("neural")
        .end_array()
        .end_object();
  }
  w.end_array();
  if (token) w.member("NextToken", *token);
  w.end_object();
  return w.take();
}

class VoiceCatalogTest : public ::testing::Test {
 protected:
  Result<std::vector<VoiceSummary>> fetch(const database::EngineProfile& profile,
                                          const SecretMaterial& material = kKey) {
    return fetch_provider_voices(profile, material, &transport_);
  }

  // Must be declared before transport_, whose initialiser calls it; members are initialised in
  // order of declaration.
  FakeProvider fake_;
  ProviderTransport transport_ = fake_.transport();
};

// One answer per service is queued in the order of the three fetches, so seen[0], seen[1] and
// seen[2] belong to Azure, Google and IBM.
TEST_F(VoiceCatalogTest, EachServiceIsAskedWithItsOwnAuthentication) {
  fake_.push(FakeAnswer::json(azure_voices(1)));
  fake_.push(FakeAnswer::json(
      R"({"voices":[{"name":"en-US-Wavenet-A","languageCodes":["en-US"],"ssmlGender":"FEMALE"}]})"));
  fake_.push(FakeAnswer::json(
      R"({"voices":[{"name":"en-US_AllisonExpressive","language":"en-US","gender":"female"}]})"));
  auto azure = fetch(connected("azure"));
  auto google = fetch(connected("google"));
  auto ibm = fetch(connected("ibm"));
  ASSERT_TRUE(azure.has_value() && google.has_value() && ibm.has_value());
  ASSERT_EQ(azure->size(), 1u);
  EXPECT_EQ((*azure)[0].id, "azure:en-US-Voice0Neural");
  ASSERT_EQ(google->size(), 1u);
  EXPECT_EQ((*google)[0].quality, "WaveNet");
  ASSERT_EQ(ibm->size(), 1u);
  EXPECT_EQ((*ibm)[0].id, "ibm:en-US_AllisonExpressive");

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const RecordedRequest& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(seen[0].header("Host"), "eastus.tts.speech.microsoft.com");
  EXPECT_EQ(seen[0].target, "/cognitiveservices/voices/list");
  EXPECT_EQ(seen[0].header("Ocp-Apim-Subscription-Key"), "key-1");
  EXPECT_EQ(seen[1].header("Host"), "texttospeech.googleapis.com");
  EXPECT_EQ(seen[1].target, "/v1/voices");
  EXPECT_EQ(seen[1].header("x-goog-api-key"), "key-1");
  // Host and path both come from the profile's endpoint: its /instances/abc prefix is kept and
  // /v1/voices is appended.
  EXPECT_EQ(seen[2].header("Host"), "api.us-south.text-to-speech.watson.cloud.ibm.com");
  EXPECT_EQ(seen[2].target, "/instances/abc/v1/voices");
  // IBM takes HTTP Basic authentication with the fixed user name "apikey" and the key as password.
  EXPECT_EQ(seen[2].header("Authorization"), "Basic " + base64_encode("apikey:key-1"));
}

// Of 2000 records the mapping keeps the 1000 with even index, and the fetch succeeds. 2001 records
// would give just 1001 summaries, yet the fetch fails, so the limit of 2000 must be applied to
// records before mapping.
TEST_F(VoiceCatalogTest, RecordLimitCountsRecordsTheMappingDrops) {
  fake_.push(FakeAnswer::json(azure_voices(2000)));
  fake_.push(FakeAnswer::json(azure_voices(2001)));
  auto exact = fetch(connected("azure"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 1000u);
  auto over = fetch(connected("azure"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), make_error("voice_catalog_too_large", "error.generic", false));
}

// Separates an empty catalogue, which succeeds with no voices, from a body that is no list, which
// must give provider_response_invalid. A wrong type, trailing text, a repeated key and a missing
// required field all count as unreadable.
TEST_F(VoiceCatalogTest, UnreadableAnswersAndEmptyCatalogues) {
  struct Case {
    std::string provider;
    std::string body;
    bool readable;
  };
  const Case cases[] = {
      {"azure", R"({"ShortName":"x"})", false},
      {"azure", "[] x", false},
      {"google", R"({"voices":null})", false},
      {"google", R"({"voices":[],"voices":[]})", false},
      {"google", "{}", true},
      {"ibm", "{}", true},
      {"ibm", R"({"voices":[{"name":"a"}]})", false},
      {"amazon", R"({"Voices":[]})", true},
      {"amazon", "{}", true},
      // A service's error written under a 2xx is no list, and not an empty one.
      {"google", R"({"error":{"code":403,"message":"denied","status":"PERMISSION_DENIED"}})",
       false},
      {"ibm", R"({"code":401,"error":"Unauthorized"})", false},
      {"amazon", R"({"__type":"com.amazon.coral#UnrecognizedClientException","message":"x"})",
       false},
      {"azure", R"({"error":{"code":"401","message":"Access denied"}})", false},
      {"google", "<html><body>Sign in</body></html>", false},
      // A list answer is an object, never an array read by position.
      {"google", "[]", false},
      {"google", "[[]]", false},
      {"ibm", "[]", false},
      {"ibm", "[[]]", false},
  };
  // The readable cases hold no voices, so an empty result is the right check for all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.body);
    fake_.push(FakeAnswer::json(c.body));
    auto voices = fetch(connected(c.provider));
    if (c.readable) {
      ASSERT_TRUE(voices.has_value());
      EXPECT_TRUE(voices->empty());
    } else {
      ASSERT_FALSE(voices.has_value());
      EXPECT_EQ(voices.error(),
                make_error("provider_response_invalid", "error.providerResponseInvalid", true));
    }
  }
}

// Each provider has a single answer queued, and the final count of four shows that a redirect is
// neither followed nor retried.
TEST_F(VoiceCatalogTest, ACaptivePortalsRedirectIsSaidAsTheNetworkAnswering) {
  // OpenAI's list is the program's own; the others are asked.
  for (const char* provider : {"azure", "amazon", "google", "ibm"}) {
    SCOPED_TRACE(provider);
    fake_.push(FakeAnswer::captive_portal());
    auto voices = fetch(connected(provider));
    ASSERT_FALSE(voices.has_value());
    EXPECT_EQ(voices.error(), make_error("network_redirected", "error.networkRedirected", true));
  }
  EXPECT_EQ(fake_.request_count(), 4u);
}

// Three sources of failure: the service's 401, a profile that is switched off, and a key of
// nothing but blanks.
TEST_F(VoiceCatalogTest, ErrorsOfTheServiceAndTheProfilePassThrough) {
  fake_.push(FakeAnswer::status_only(401));
  auto denied = fetch(connected("google"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, "provider_authentication_failed");

  // OpenAI is used on purpose: its list needs no request, yet a disabled profile is still refused.
  database::EngineProfile off = connected("openai");
  off.enabled = false;
  auto not_connected = fetch(off);
  ASSERT_FALSE(not_connected.has_value());
  EXPECT_EQ(not_connected.error().code, "provider_not_connected");

  auto no_key = fetch(connected("azure"), SecretMaterial{"  ", std::nullopt, std::nullopt});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error(), validation_error("credential"));
}

// Nothing is queued, and the count of zero proves that the 13 voices come from the program itself.
TEST_F(VoiceCatalogTest, OpenAiAnswersItsBuiltInVoicesWithoutARequest) {
  auto voices = fetch(connected("openai"));
  ASSERT_TRUE(voices.has_value());
  EXPECT_EQ(voices->size(), 13u);
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Three pages of 2, 1 and 1 voices are joined in order into Voice0 to Voice3. The first two carry
// tokens with characters that need escaping; the third has none and ends the paging.
TEST_F(VoiceCatalogTest, PollyPagesEchoOnlyTheLatestTokenInItsCanonicalEncoding) {
  fake_.push(FakeAnswer::json(polly_page(2, "a*b~c d")));
  fake_.push(FakeAnswer::json(polly_page(1, "ab+/cd==", 2)));
  fake_.push(FakeAnswer::json(polly_page(1, std::nullopt, 3)));
  auto voices = fetch(connected("amazon"));
  ASSERT_TRUE(voices.has_value());
  ASSERT_EQ(voices->size(), 4u);
  EXPECT_EQ((*voices)[0].id, "amazon:neural:Voice0");
  EXPECT_EQ((*voices)[3].id, "amazon:neural:Voice3");

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/voices");
  // AWS signing covers the query string, so it must be escaped the way AWS expects: "*" becomes
  // %2A and a space %20, not "+", while "~" stays as it is.
  EXPECT_EQ(seen[1].target, "/v1/voices?NextToken=a%2Ab~c%20d");
  // The second token replaces the first instead of being added to it.
  EXPECT_EQ(seen[2].target, "/v1/voices?NextToken=ab%2B%2Fcd%3D%3D");
  for (const RecordedRequest& r : seen) {
    EXPECT_EQ(r.header("Host"), "polly.us-east-1.amazonaws.com");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.header("x-amz-date").has_value());
    EXPECT_TRUE(r.header("Authorization")->starts_with("AWS4-HMAC-SHA256 Credential=key-1/"));
  }
}

// The responder offers another token on every page, so without a page limit the loop would not
// end. The result is an error, not the ten voices gathered so far.
TEST_F(VoiceCatalogTest, PollyStopsAtTheTenthPage) {
  fake_.set_responder(
      [](const RecordedRequest&) { return FakeAnswer::json(polly_page(1, "more")); });
  auto voices = fetch(connected("amazon"));
  ASSERT_FALSE(voices.has_value());
  EXPECT_EQ(voices.error(), make_error("voice_catalog_pagination_limit", "error.generic", true));
  EXPECT_EQ(fake_.request_count(), 10u);
}

// Two limits that act differently: voices beyond 500 on one page are cut off silently, while a
// total above 2000 fails the fetch.
TEST_F(VoiceCatalogTest, PollyTakesFiveHundredVoicesAPageAndAtMostTwoThousand) {
  fake_.push(FakeAnswer::json(polly_page(600, std::nullopt)));
  auto first = fetch(connected("amazon"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 500u);

  // Four pages make 1800 summaries and the fifth makes 2250, so the fetch stops there, well before
  // the page limit. The pages repeat the same ids, which shows that the total is counted without
  // removing duplicates.
  fake_.set_responder(
      [](const RecordedRequest&) { return FakeAnswer::json(polly_page(450, "n")); });
  // request_count runs on from the first fetch, so the difference is what this fetch sent.
  const size_t before = fake_.request_count();
  auto over = fetch(connected("amazon"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "voice_catalog_too_large");
  EXPECT_EQ(fake_.request_count() - before, 5u);  // 2250 summaries after the fifth page
}

// A token that is overlong or holds a control character is treated as if there were none: the
// page's voice is kept, no second request goes out, and the fetch succeeds.
TEST_F(VoiceCatalogTest, PollyTokensThatAreNoTokensEndThePaging) {
  for (const std::string& token : {std::string(), std::string(5000, 't'), std::string("a\tb")}) {
    SCOPED_TRACE(token.size());
    const size_t before = fake_.request_count();
    fake_.push(FakeAnswer::json(polly_page(1, token)));
    auto voices = fetch(connected("amazon"));
    ASSERT_TRUE(voices.has_value());
    EXPECT_EQ(voices->size(), 1u);
    EXPECT_EQ(fake_.request_count() - before, 1u);
  }
}

}  // namespace
}  // namespace quorlen::provider

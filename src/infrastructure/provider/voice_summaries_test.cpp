/*
 * Checks the two steps between a service's body and the voice list without any transport: first
 * the read_* functions on literal JSON, then each mapper on records built by hand. The mapper
 * inputs sit on either side of a limit or a naming rule, so the number of summaries shows which
 * records were left out and their fields show which fallback was taken. One Azure summary is also
 * serialised to fix the exact JSON.
 */
#include "infrastructure/provider/voice_summaries.h"

#include <gtest/gtest.h>

namespace quorlen::provider {
namespace {

// Covers what a body may leave out and what makes it unreadable. One bad record fails the whole
// Azure list, in contrast to the mappers, which drop records one by one.
TEST(VoiceCatalogRecords, ReadRules) {
  // White space around the array and the unlisted key "Extra" are both accepted, and the absent
  // Gender and StyleList read as nullopt and an empty list.
  auto azure = read_azure_voices(
      R"( [{"ShortName":"en-US-JaneNeural","DisplayName":"Jane","Locale":"en-US","Extra":1}] )");
  ASSERT_TRUE(azure) << azure.error();
  EXPECT_TRUE(azure->front().style_list.empty());
  EXPECT_FALSE(azure->front().gender.has_value());

  const char* unreadable[] = {
      R"({"ShortName":"a","DisplayName":"b","Locale":"c"})",                    // object, not array
      R"([{"ShortName":"a","DisplayName":"b"}])",                               // missing Locale
      R"([{"ShortName":"a","ShortName":"a","DisplayName":"b","Locale":"c"}])",  // repeated key
      R"([{"ShortName":"a","DisplayName":"b","Locale":"c","StyleList":null}])",
      R"([] x)",
  };
  for (const char* body : unreadable) {
    EXPECT_FALSE(read_azure_voices(body)) << body;
  }
  EXPECT_FALSE(read_google_voice_catalog(R"({"voices":null})"));
  auto empty = read_google_voice_catalog("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->voices.empty());
  ASSERT_TRUE(read_ibm_voice_catalog("{}"));
  // Null is accepted for the optional token, although it is refused for a list such as voices.
  auto page = read_amazon_voice_page(R"({"Voices":[],"NextToken":null})");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->next_token.has_value());
}

TEST(VoiceSummaries, Azure) {
  // The second record fails its optional checks, with a line break in the display name and a
  // gender one character over 50, and is kept with fallbacks. The third has an underscore in its
  // locale and is dropped, so two summaries remain.
  std::vector<AzureVoice> in{
      {"en-US-JaneNeural", "Jane", "en-US", "Female", {"cheerful", "sad"}},
      {"en-GB-RyanNeural", "Ry\nan", "en-GB", std::string(51, 'g'), {}},
      {"xx", "X", "en_US", std::nullopt, {}},
  };
  auto out = map_azure_voices(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "azure:en-US-JaneNeural");
  EXPECT_EQ(out[0].quality, "Neural \u00B7 2 styles");
  EXPECT_TRUE(out[0].supports_emphasis);
  EXPECT_EQ(out[0].gender, "Female");
  EXPECT_EQ(out[1].display_name, "en-GB-RyanNeural");
  EXPECT_EQ(out[1].quality, "Neural");
  EXPECT_FALSE(out[1].supports_emphasis);
  EXPECT_FALSE(out[1].gender.has_value());
  EXPECT_EQ(out[1].effects, (std::vector<std::string>{"eq_car", "eq_telecomhp8k"}));
  std::string json;
  {
    // Compared as one string, so key order counts too; a missing gender is written as null and
    // empty styles as [], not left out.
    json::Writer w;
    serialize_voice_summary(w, out[1]);
    json = w.take();
  }
  EXPECT_EQ(json,
            "{\"id\":\"azure:en-GB-RyanNeural\",\"displayName\":\"en-GB-RyanNeural\","
            "\"language\":\"en-GB\",\"gender\":null,\"engineId\":\"azure\",\"location\":\"cloud\","
            "\"quality\":\"Neural\",\"languages\":[\"en-GB\"],\"styles\":[],"
            "\"effects\":[\"eq_car\",\"eq_telecomhp8k\"],\"supportsEmphasis\":false,"
            "\"supportsSayAs\":true,\"supportsTextEffects\":true}");
}

TEST(VoiceSummaries, AmazonOneSummaryPerEngine) {
  // Joanna gives two summaries and Ruth one. Late's only known engine stands fifth, past the four
  // that are considered, and the last id is one character over 100, so the total is three.
  std::vector<AmazonVoice> in{
      {"Joanna", "Joanna", "en-US", "Female", {"neural", "standard"}},
      {"Ruth", "Ruth", "en-US", std::nullopt, {"generative"}},
      {"Late", "Late", "en-US", std::nullopt, {"x", "y", "z", "w", "neural"}},
      {std::string(101, 'i'), "Long", "en-US", std::nullopt, {"neural"}},
  };
  auto out = map_amazon_voices(in);
  ASSERT_EQ(out.size(), 3u);
  // Summaries follow the order of supported_engines, so neural comes before standard here.
  EXPECT_EQ(out[0].id, "amazon:neural:Joanna");
  EXPECT_EQ(out[0].effects, std::vector<std::string>{"drc"});
  EXPECT_FALSE(out[0].supports_emphasis);
  EXPECT_EQ(out[1].id, "amazon:standard:Joanna");
  EXPECT_EQ(out[1].effects, (std::vector<std::string>{"drc", "soft", "whispered"}));
  EXPECT_TRUE(out[1].supports_emphasis && out[1].supports_text_effects);
  EXPECT_EQ(out[2].id, "amazon:generative:Ruth");
  EXPECT_TRUE(out[2].effects.empty());
  EXPECT_EQ(out[2].quality, "generative");
}

TEST(VoiceSummaries, GoogleQualityAndCodes) {
  // 25 valid codes, l0 to l24, of which the first 20 are kept; the last one is therefore l19.
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("l" + std::to_string(i));
  // The first voice's quality shows that Chirp is tested before Studio, and its language that an
  // invalid code is passed over for the next. The third has no valid code and disappears.
  std::vector<GoogleVoice> in{
      {"en-US-Chirp-Studio-A", {"", "en-US"}, "FEMALE"},
      {"en-US-wavenet-b", many, std::nullopt},
      {"en-US-Wavenet-C", {"bad_code"}, std::nullopt},
  };
  auto out = map_google_voices(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].quality, "Chirp neural");
  EXPECT_EQ(out[0].language, "en-US");
  EXPECT_EQ(out[1].quality, "Standard");
  EXPECT_EQ(out[1].languages.size(), 20u);
  EXPECT_EQ(out[1].languages.back(), "l19");
}

TEST(VoiceSummaries, IbmExpressiveByNameEnding) {
  // The names try the rule from several sides: a plain ending, the ending together with Natural,
  // the bare ten-letter word, and a name without it.
  std::vector<IbmVoice> in{
      {"en-US_EmmaExpressive", "en-US", "female"},
      {"en-US_NaturalExpressive", "en-US", std::nullopt},
      {"Expressive", "en-US", std::nullopt},
      {"en-US_AllisonV3Voice", "en-US", std::nullopt},
  };
  auto out = map_ibm_voices(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].quality, "Expressive neural");
  EXPECT_EQ(out[0].styles.size(), 4u);
  EXPECT_EQ(out[1].quality, "Natural");
  EXPECT_TRUE(out[1].supports_emphasis);
  EXPECT_EQ(out[1].styles.size(), 4u);
  EXPECT_TRUE(out[2].supports_emphasis);
  EXPECT_EQ(out[3].quality, "Enhanced neural");
  EXPECT_TRUE(out[3].styles.empty());
  // Text effects stay off for IBM, even for the expressive voices.
  for (const auto& v : out) EXPECT_FALSE(v.supports_text_effects);
}

TEST(VoiceSummaries, OpenAiCatalog) {
  auto out = openai_voice_catalog();
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(out[0].id, "openai:gpt-4o-mini-tts:alloy");
  EXPECT_EQ(out[0].display_name, "Alloy");
  EXPECT_EQ(out[12].id, "openai:gpt-4o-mini-tts:cedar");
  EXPECT_EQ(out[0].language, "multilingual");
  EXPECT_FALSE(out[0].supports_say_as);
  // A second call must compare equal, in order and in every field that VoiceSummary's == covers.
  EXPECT_EQ(out, openai_voice_catalog());
}

}  // namespace
}  // namespace quorlen::provider

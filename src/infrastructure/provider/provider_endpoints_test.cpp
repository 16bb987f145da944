#include "infrastructure/provider/provider_endpoints.h"

#include <gtest/gtest.h>

namespace quorlen::provider {
namespace {

using Opt = std::optional<std::string>;

std::string field_of(const AppError& e) { return e.safe_details->at("field"); }

TEST(ProviderEndpoints, TableOfProviders) {
  struct Case {
    const char* provider;
    Opt region, endpoint;
    const char* synthesis;
    const char* test;
    const char* voices;  // nullptr: none
  };
  const Case cases[] = {
      {"azure", "westeurope", std::nullopt,
       "https://westeurope.tts.speech.microsoft.com/cognitiveservices/v1",
       "https://westeurope.tts.speech.microsoft.com/cognitiveservices/voices/list",
       "https://westeurope.tts.speech.microsoft.com/cognitiveservices/voices/list"},
      {"azure", "westeurope", Opt("   "),
       "https://westeurope.tts.speech.microsoft.com/cognitiveservices/v1",
       "https://westeurope.tts.speech.microsoft.com/cognitiveservices/voices/list",
       "https://westeurope.tts.speech.microsoft.com/cognitiveservices/voices/list"},
      {"azure", std::nullopt, Opt("https://res.cognitiveservices.azure.com/ignored"),
       "https://res.cognitiveservices.azure.com/tts/cognitiveservices/v1",
       "https://res.cognitiveservices.azure.com/tts/cognitiveservices/voices/list",
       "https://res.cognitiveservices.azure.com/tts/cognitiveservices/voices/list"},
      {"azure", std::nullopt, Opt("https://custom.speech.microsoft.com"),
       "https://custom.speech.microsoft.com/cognitiveservices/v1",
       "https://custom.speech.microsoft.com/cognitiveservices/voices/list",
       "https://custom.speech.microsoft.com/cognitiveservices/voices/list"},
      {"amazon", "eu-west-1", std::nullopt, "https://polly.eu-west-1.amazonaws.com/v1/speech",
       "https://polly.eu-west-1.amazonaws.com/v1/voices",
       "https://polly.eu-west-1.amazonaws.com/v1/voices"},
      {"openai", std::nullopt, std::nullopt, "https://api.openai.com/v1/audio/speech",
       "https://api.openai.com/v1/models", nullptr},
      {"google", std::nullopt, std::nullopt,
       "https://texttospeech.googleapis.com/v1/text:synthesize",
       "https://texttospeech.googleapis.com/v1/voices",
       "https://texttospeech.googleapis.com/v1/voices"},
      // Instance URLs keep their path; the service paths go below it.
      {"ibm", std::nullopt,
       Opt("https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc-123/"),
       "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc-123/v1/synthesize",
       "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc-123/v1/voices",
       "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc-123/v1/voices"},
      {"ibm", std::nullopt,
       Opt("https://api.eu-de.text-to-speech.cloud.ibm.com/instances/x/v1/synthesize"),
       "https://api.eu-de.text-to-speech.cloud.ibm.com/instances/x/v1/synthesize",
       "https://api.eu-de.text-to-speech.cloud.ibm.com/instances/x/v1/voices",
       "https://api.eu-de.text-to-speech.cloud.ibm.com/instances/x/v1/voices"},
      {"ibm", std::nullopt, Opt("https://api.eu-de.text-to-speech.cloud.ibm.com"),
       "https://api.eu-de.text-to-speech.cloud.ibm.com/v1/synthesize",
       "https://api.eu-de.text-to-speech.cloud.ibm.com/v1/voices",
       "https://api.eu-de.text-to-speech.cloud.ibm.com/v1/voices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.endpoint.value_or("-"));
    auto e = provider_endpoints(c.provider, c.region, c.endpoint);
    ASSERT_TRUE(e) << e.error().code;
    EXPECT_EQ(e->synthesis_url, c.synthesis);
    EXPECT_EQ(e->connection_test_url, c.test);
    EXPECT_EQ(e->voice_list_url, c.voices ? Opt(c.voices) : std::nullopt);
  }
}

TEST(ProviderEndpoints, MissingPartsNameTheirField) {
  struct Case {
    const char* provider;
    Opt region, endpoint;
    const char* field;
  };
  const Case cases[] = {
      {"azure", std::nullopt, Opt("  "), "region"},
      {"amazon", std::nullopt, std::nullopt, "region"},
      {"ibm", std::nullopt, std::nullopt, "endpoint"},
      {"azure", std::nullopt, Opt("http://res.cognitiveservices.azure.com"), "endpoint"},
      {"macos-native-tts", std::nullopt, std::nullopt, "provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto e = provider_endpoints(c.provider, c.region, c.endpoint);
    ASSERT_FALSE(e);
    EXPECT_EQ(field_of(e.error()), c.field);
  }
}

TEST(ProviderEndpoints, JoinDropsBasePathQueryAndFragment) {
  EXPECT_EQ(*join_endpoint_path("https://h.example/base/path?q#f", "v1/voices"),
            "https://h.example/v1/voices");
  EXPECT_FALSE(join_endpoint_path("not a url", "v1"));
}

TEST(TextChunks, Rules) {
  EXPECT_TRUE(split_text_chunks(" \t\n ", 100).empty());
  EXPECT_EQ(split_text_chunks("One.   Two!\nThree?", 64),
            std::vector<std::string>{"One. Two! Three?"});

  // Limit 10 still cuts at 64 characters.
  std::string sentence70;
  for (int i = 0; i < 14; ++i) sentence70 += "abcd ";
  sentence70.pop_back();  // 69 characters without a terminator
  sentence70 += ".";
  auto chunks = split_text_chunks(sentence70, 10);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_LE(chunks[0].size(), 64u);
  EXPECT_EQ(chunks[0] + " " + chunks[1], sentence70);

  std::string word(100, 'w');
  EXPECT_EQ(split_text_chunks("a " + word + " b", 64), (std::vector<std::string>{"a", word, "b"}));

  // 40 + 24 + 1 > 64: the pieces do not share a chunk although joined they are 64.
  std::string first(39, 'x');
  first += ".";
  std::string second(22, 'y');
  second += ".";
  auto two = split_text_chunks(first + " " + second, 64);
  EXPECT_EQ(two, (std::vector<std::string>{first, second}));
}

TEST(TextChunks, CountsCharactersNotBytes) {
  std::string han;
  for (int i = 0; i < 3000; ++i) han += "\xE4\xB8\xAD";  // 中
  EXPECT_EQ(*chunk_count_for_provider("amazon", han), 1u);
  // 70 two-byte characters fit in one 100-character chunk.
  std::string accents;
  for (int i = 0; i < 35; ++i) accents += "\xC3\xA9 ";
  EXPECT_EQ(split_text_chunks(accents, 100).size(), 1u);
  auto limit = chunk_count_for_provider("macos-native-tts", "x");
  ASSERT_FALSE(limit);
  EXPECT_EQ(field_of(limit.error()), "provider");
}

}  // namespace
}  // namespace quorlen::provider

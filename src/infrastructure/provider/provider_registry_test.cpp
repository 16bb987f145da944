/*
 * Pins down the limits and the reported fields of the provider checks. Most tests run a table of
 * inputs through one check, with values on both sides of a limit, and compare the outcome and the
 * field named in the error. The endpoint test also compares the normalized address and the
 * complete error, and the last test changes a profile step by step to show which check answers
 * first.
 */
#include "infrastructure/provider/provider_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlen::provider {
namespace {

std::string field_of(const AppError& e) {
  return e.safe_details ? e.safe_details->at("field") : std::string("<none>");
}

TEST(ProviderRegistry, PlainTextCountsBytesAndRefusesControls) {
  EXPECT_FALSE(is_plain_text("", 5));
  EXPECT_TRUE(is_plain_text("abcde", 5));
  EXPECT_FALSE(is_plain_text("abcdef", 5));
  // Three characters but six bytes, so a limit of 5 refuses them.
  EXPECT_FALSE(is_plain_text("\xC3\xA9\xC3\xA9\xC3\xA9", 5));  // é is two bytes
  // The last entry is U+0085, a control character that takes two bytes in UTF-8; the others are
  // single-byte controls.
  for (const char* bad : {"a\tb", "a\nb", "a\x7F", "a\xC2\x85"}) {
    EXPECT_FALSE(is_plain_text(bad, 50)) << bad;
  }
}

TEST(ProviderRegistry, ProviderIdsAreExact) {
  for (const auto& p : kProviders) EXPECT_TRUE(validate_provider_id(p.id));
  // No trimming or case folding is done: a capital or a trailing blank already makes an id
  // unknown.
  for (const char* bad : {"Azure", "azure ", "", "polly"}) {
    auto r = validate_provider_id(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(field_of(r.error()), "provider");
  }
}

TEST(ProviderRegistry, SecretFieldRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xA0cd" would
  // be read as one escape. The last three rows show that the limit counts blanks too: 16384 bytes
  // pass, and 16380 letters plus 5 blanks, 16385 in all, do not.
  const Case cases[] = {
      {"key", true},
      {" key", true},
      {"   ", false},
      {"\xC2\xA0\xC2\xA0", false},  // only non-breaking spaces
      {"ab\xC2\xA0"
       "cd",
       true},
      {"a\tb", false},
      {"a\nb", false},
      {"a\xC2\x85"
       "b",
       false},
      {std::string(16384, 'k'), true},
      {std::string(16385, 'k'), false},
      {std::string(16380, 'k') + "     ", false},
  };
  for (const auto& c : cases) {
    // Only the first 20 bytes go into the trace, which keeps a 16 KB row out of the failure
    // output.
    SCOPED_TRACE(c.text.substr(0, 20));
    auto r = validate_secret_field(c.text, "credential");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "validation_failed");
      EXPECT_EQ(r.error().message_key, "error.validation");
      EXPECT_EQ(field_of(r.error()), "credential");
    }
  }
}

TEST(ProviderRegistry, RegionAndRoutingIds) {
  EXPECT_TRUE(validate_region(std::string("us-east-1")));
  // In order: absent, empty, a capital, an underscore, and 65 characters, one past the limit of
  // 64.
  for (auto bad : {std::optional<std::string>(), std::optional<std::string>(""),
                   std::optional<std::string>("US-east"), std::optional<std::string>("us_east"),
                   std::optional<std::string>(std::string(65, 'a'))}) {
    auto r = validate_region(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(field_of(r.error()), "region");
  }
  // Routing ids are optional, so an absent one passes where an absent region fails. The limit is
  // 128: that length passes and 129 fails.
  EXPECT_TRUE(validate_routing_id(std::nullopt, "routing_project"));
  EXPECT_TRUE(validate_routing_id(std::string(128, 'a'), "routing_project"));
  for (std::string bad :
       {std::string(129, 'a'), std::string(""), std::string("a b"), std::string("a/b")}) {
    auto r = validate_routing_id(bad, "routing_organization");
    ASSERT_FALSE(r);
    EXPECT_EQ(field_of(r.error()), "routing_organization");
  }
}

TEST(ProviderRegistry, EndpointChecks) {
  struct Case {
    const char* text;
    // Picks the check to call: true for Azure's, false for IBM's.
    bool azure;
    // The address expected back, or null when the input must be refused.
    const char* normalized;
    const char* ascii_host = nullptr;  // the form a refusal names
  };
  // The accepted rows show what normalizing does: blanks around the address go, scheme and host
  // become lower case, ":443" disappears and the path shrinks to "/". Among the refused, a
  // trailing dot after "com" breaks the domain match, and a domain that stands only in the query
  // does not count. In the rows outside ASCII, full-width letters and the ideographic full stop
  // turn into plain "my" and "." in the ASCII host; the row with a user in front gets no hint,
  // since its ASCII form fails as well.
  const Case cases[] = {
      {"https://myres.cognitiveservices.azure.com/some/path", true,
       "https://myres.cognitiveservices.azure.com/"},
      {"https://westus.tts.speech.microsoft.com", true, "https://westus.tts.speech.microsoft.com/"},
      {"  HTTPS://MyRes.CognitiveServices.Azure.com:443/x", true,
       "https://myres.cognitiveservices.azure.com/"},
      {"https://cognitiveservices.azure.com/", true, nullptr},
      {"http://myres.cognitiveservices.azure.com/", true, nullptr},
      {"https://u@myres.cognitiveservices.azure.com/", true, nullptr},
      {"https://myres.cognitiveservices.azure.com:8443/", true, nullptr},
      {"https://myres.cognitiveservices.azure.com/?a=1", true, nullptr},
      {"https://myres.cognitiveservices.azure.com/#top", true, nullptr},
      {"https://myres.cognitiveservices.azure.com./", true, nullptr},
      {"https://evil.com/?x=.cognitiveservices.azure.com", true, nullptr},
      // Addresses libcurl reads apart from us.
      {"https://myres.cognitiveservices.azure.com\\@evil.example/", true, nullptr},
      {"https://@myres.cognitiveservices.azure.com/", true, nullptr},
      {"https://myres.cognitive\tservices.azure.com/", true, nullptr},
      {"https://api.us-south.text-to-speech.watson.cloud.ibm.com\\@evil.example/instances/abc",
       false, nullptr},
      {"https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc", false,
       "https://api.us-south.text-to-speech.watson.cloud.ibm.com/"},
      {"https://api.eu-de.text-to-speech.cloud.ibm.com", false,
       "https://api.eu-de.text-to-speech.cloud.ibm.com/"},
      {"https://api.text-to-speech.example.com", false, nullptr},
      // A host outside ASCII, which libcurl reads apart from its xn-- form.
      {"https://m\xC3\xBCnchen.cognitiveservices.azure.com/", true, nullptr,
       "xn--mnchen-3ya.cognitiveservices.azure.com"},
      {" https://MYRES.COGNITIVESERVICES.AZURE.COM/path\xC3\xA9 ", true,
       "https://myres.cognitiveservices.azure.com/"},
      {"https://\xEF\xBD\x8D\xEF\xBD\x99res.cognitiveservices.azure.com/", true, nullptr,
       "myres.cognitiveservices.azure.com"},
      {"https://api.us-south.text-to-speech.watson.cloud.ibm\xE3\x80\x82"
       "com/instances/abc",
       false, nullptr, "api.us-south.text-to-speech.watson.cloud.ibm.com"},
      // Its ASCII form would be refused too: nothing is named.
      {"https://b\xC3\xBC"
       "cher.example/",
       true, nullptr},
      {"https://u@m\xC3\xBCnchen.cognitiveservices.azure.com/", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.azure ? validate_azure_endpoint(c.text) : validate_ibm_endpoint(c.text);
    if (c.normalized) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->serialize(), c.normalized);
    } else {
      ASSERT_FALSE(r);
      // The complete error is compared, so a refusal without ascii_host must also carry no reason
      // and no host.
      AppError refused = validation_error("endpoint");
      if (c.ascii_host) {
        refused.safe_details->emplace("reason", "host_not_ascii");
        refused.safe_details->emplace("asciiHost", c.ascii_host);
      }
      EXPECT_EQ(r.error(), refused);
    }
  }
}

TEST(ProviderRegistry, SecretMaterialOrder) {
  // Both the missing secret and the tab in the session token are wrong; the secret is checked
  // first and is the one reported.
  auto r = validate_provider_secret("amazon", {"AKID", std::nullopt, std::string("\t")});
  ASSERT_FALSE(r);
  EXPECT_EQ(field_of(r.error()), "secret");
  // The tab in the secret does no harm here, because only Amazon's secret is looked at.
  EXPECT_TRUE(validate_provider_secret("openai", {"sk", std::string("\t"), std::nullopt}));
  r = validate_provider_secret("openai", {"sk", std::nullopt, std::string(" ")});
  ASSERT_FALSE(r);
  EXPECT_EQ(field_of(r.error()), "session_token");
}

TEST(ProviderRegistry, VoiceIds) {
  struct Case {
    const char* provider;
    std::string voice;
    bool ok;
  };
  // The long rows sit at the limits: after the prefix 200 bytes pass and 201 fail, while an Amazon
  // id of 101 is one too many. A trailing colon makes a fourth part, which Amazon's form refuses,
  // yet Google's rest may hold colons.
  const Case cases[] = {
      {"azure", "azure:en-US-JaneNeural", true},
      {"google", "azure:en-US-JaneNeural", false},
      {"azure", "azure:", false},
      {"azure", "azure:" + std::string(201, 'n'), false},
      {"google", "google:en-US:Wavenet:A", true},
      {"amazon", "amazon:neural:Joanna", true},
      {"amazon", "amazon:Neural:Joanna", false},
      {"amazon", "amazon:neural", false},
      {"amazon", "amazon:neural:Joanna:", false},
      {"amazon", "amazon:neural:" + std::string(101, 'j'), false},
      {"openai", "openai:gpt-4o-mini-tts:alloy", true},
      {"openai", "openai:tts-1:alloy", false},
      {"openai", "openai:gpt-4o-mini-tts:Alloy", false},
      {"openai", "openai:gpt-4o-mini-tts:alloy:x", false},
      {"ibm", "ibm:" + std::string(200, 'v'), true},
      {"ibm", "ibm:" + std::string(201, 'v'), false},
      {"other", "other:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice.substr(0, 40));
    auto r = validate_provider_voice_id(c.provider, c.voice);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(field_of(r.error()), "voice");
    }
  }
  // The pair leaves out the provider prefix and keeps the order of the id.
  auto amazon = parse_amazon_voice_id("amazon:neural:Joanna");
  ASSERT_TRUE(amazon);
  EXPECT_EQ(*amazon, (std::pair<std::string, std::string>("neural", "Joanna")));
  auto openai = parse_openai_voice_id("openai:gpt-4o-mini-tts:alloy");
  ASSERT_TRUE(openai);
  EXPECT_EQ(*openai, (std::pair<std::string, std::string>("gpt-4o-mini-tts", "alloy")));
}

}  // namespace
}  // namespace quorlen::provider

namespace quorlen::provider {
namespace {

TEST(ProviderRegistry, ResolveProviderSettings) {
  EngineProfile ibm;
  // resolve_provider_settings picks its rules by id; engine_id is set to the same value.
  ibm.id = ibm.engine_id = "ibm";
  ibm.enabled = true;
  auto r = resolve_provider_settings(ibm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().safe_details->at("field"), "endpoint");
  ibm.endpoint = "https://api.eu-de.text-to-speech.cloud.ibm.com/instances/x";
  EXPECT_TRUE(resolve_provider_settings(ibm));
  // The endpoint is still valid here, so the error comes from the connection state alone, and it
  // names no field.
  ibm.enabled = false;
  r = resolve_provider_settings(ibm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "provider_not_connected");
  EXPECT_EQ(r.error().message_key, "error.providerNotConnected");
  EXPECT_FALSE(r.error().safe_details.has_value());

  EngineProfile azure;
  azure.id = azure.engine_id = "azure";
  azure.region = "westus";
  azure.enabled = true;
  // A blank endpoint counts as not set for Azure, so the region is enough.
  azure.endpoint = "   ";
  EXPECT_TRUE(resolve_provider_settings(azure));
  // The slash is outside the characters a routing id may hold. Region and endpoint still pass, so
  // the check gets as far as this field.
  azure.routing_project = "p/1";
  r = resolve_provider_settings(azure);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().safe_details->at("field"), "routing_project");
}

}  // namespace
}  // namespace quorlen::provider

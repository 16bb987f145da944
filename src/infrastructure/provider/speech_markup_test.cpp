#include "infrastructure/provider/speech_markup.h"

#include <gtest/gtest.h>

#include "infrastructure/provider/capabilities.h"

namespace quorlen::provider {
namespace {

std::string field_of(const AppError& e) { return e.safe_details->at("field"); }

TtsTextEffect effect(std::uint64_t start, std::uint64_t end, std::string_view kind,
                     std::optional<std::string> value = std::nullopt) {
  return TtsTextEffect{start, end, *enum_from_text<TtsTextEffectKind>(kind), std::move(value),
                       std::nullopt};
}

// Neutral document settings: rate and volume 1, pitch 0.
SynthesisRequest neutral_request() {
  SynthesisRequest r;
  r.rate = 1.0f;
  r.volume = 1.0f;
  r.pitch = 0.0f;
  return r;
}

TEST(SpeechMarkup, SignedNumbers) {
  EXPECT_EQ(signed_number(0.0f), "+0");
  EXPECT_EQ(signed_number(-0.0f), "+0");
  EXPECT_EQ(signed_number((1.5f - 1.0f) * 100.0f), "+50");
  EXPECT_EQ(signed_number(-0.5f * 50.0f), "-25");
  EXPECT_EQ(signed_number((1.1f - 1.0f) * 100.0f), "+10.000002");
  EXPECT_EQ(signed_number(1e-7f), "+0.0000001");
}

TEST(SpeechMarkup, EffectNumbers) {
  const std::pair<const char*, bool> cases[] = {
      {"1.5", true},   {"+1.5", true},  {"-0.5", true}, {"1e0", true},  {"2", true},
      {" 1.5", false}, {"1.5 ", false}, {"inf", false}, {"NaN", false}, {"0x1p0", false},
      {"+-1", false},  {"++1", false},  {"+", false},   {"", false},    {"2.5", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(parse_effect_number(std::string(text), -1.0f, 2.0f).has_value(), ok) << text;
  }
  EXPECT_FLOAT_EQ(*parse_effect_number(std::string("+1.5"), 0.5f, 2.0f), 1.5f);
  EXPECT_FALSE(parse_effect_number(std::nullopt, 0.5f, 2.0f).has_value());
}

TEST(SpeechMarkup, DocumentsPerProvider) {
  const SynthesisRequest neutral = neutral_request();
  EXPECT_EQ(*render_ssml("ibm", "en-US", "en-US_AllisonV3Voice", "a < b & 'c'", neutral),
            "<speak version='1.0' xml:lang='en-US'><prosody rate='+0%' pitch='+0%' "
            "volume='+0%'>a &lt; b &amp; &apos;c&apos;</prosody></speak>");
  EXPECT_EQ(*render_ssml("google", "en-US", "en-US-Wavenet-A", "a < b", neutral),
            "<speak version='1.0' xml:lang='en-US'>a &lt; b</speak>");

  SynthesisRequest azure = neutral_request();
  azure.style = "cheerful";
  azure.style_degree = 1.5f;
  azure.voice_effect = "eq_car";
  azure.rate = 1.5f;
  EXPECT_EQ(*render_ssml("azure", "en-US", "en-US-JaneNeural", "Hi", azure),
            "<speak xmlns='http://www.w3.org/2001/10/synthesis' "
            "xmlns:mstts='https://www.w3.org/2001/mstts' version='1.0' xml:lang='en-US'>"
            "<voice name='en-US-JaneNeural' effect='eq_car'><prosody rate='+50%' pitch='+0%' "
            "volume='+0%'><mstts:express-as style='cheerful' styledegree='1.50'>Hi"
            "</mstts:express-as></prosody></voice></speak>");

  SynthesisRequest amazon = neutral_request();
  amazon.style = "newscaster";
  amazon.voice_effect = "whispered";
  amazon.emphasis = Emphasis::kStrong;
  EXPECT_EQ(*render_ssml("amazon", "en-GB", "Amy", "News", amazon),
            "<speak version='1.0' xml:lang='en-GB'><prosody rate='+0%' pitch='+0%' "
            "volume='+0%'><amazon:effect name='whispered'><amazon:domain name='news'>"
            "<emphasis level='strong'>News</emphasis></amazon:domain></amazon:effect>"
            "</prosody></speak>");
}

TEST(SpeechMarkup, SpansNestAndCountCharacters) {
  SynthesisRequest s = neutral_request();
  s.text_effects = {effect(0, 4, "say_as", "digits"), effect(0, 4, "emphasis", "strong"),
                    effect(5, 6, "rate", "2")};
  EXPECT_EQ(*render_ssml("google", "en-US", "v", "1234 x", s),
            "<speak version='1.0' xml:lang='en-US'><emphasis level='strong'><say-as "
            "interpret-as='digits'>1234</say-as></emphasis> <prosody rate='+100%'>x</prosody>"
            "</speak>");

  SynthesisRequest first_char = neutral_request();
  first_char.text_effects = {effect(0, 1, "beep")};
  EXPECT_EQ(*render_ssml("google", "fr", "v", "\xC3\xA9t\xC3\xA9", first_char),
            "<speak version='1.0' xml:lang='fr'><say-as interpret-as='expletive'>\xC3\xA9"
            "</say-as>t\xC3\xA9</speak>");

  SynthesisRequest touching = neutral_request();
  touching.text_effects = {effect(5, 8, "mute"), effect(0, 5, "mute")};
  EXPECT_TRUE(render_ssml("google", "en", "v", "abcdefgh", touching));
}

TEST(SpeechMarkup, Failures) {
  struct Case {
    const char* name;
    const char* provider;
    const char* locale;
    SynthesisRequest settings = neutral_request();
    const char* field;
  };
  auto with_effects = [](std::vector<TtsTextEffect> effects) {
    SynthesisRequest s = neutral_request();
    s.text_effects = std::move(effects);
    return s;
  };
  auto with_style = [](const char* style) {
    SynthesisRequest s = neutral_request();
    s.style = style;
    return s;
  };
  auto with_voice_effect = [](const char* effect) {
    SynthesisRequest s = neutral_request();
    s.voice_effect = effect;
    return s;
  };
  const Case cases[] = {
      {"locale", "ibm", "en_US", {}, "voice"},
      {"overlap", "ibm", "en", with_effects({effect(0, 5, "mute"), effect(3, 8, "mute")}),
       "text_effects"},
      {"empty range", "ibm", "en", with_effects({effect(2, 2, "mute")}), "text_effects"},
      {"past end", "ibm", "en", with_effects({effect(0, 99, "mute")}), "text_effects"},
      {"too many", "ibm", "en", with_effects(std::vector<TtsTextEffect>(101, effect(0, 1, "mute"))),
       "text_effects"},
      {"rate value", "ibm", "en", with_effects({effect(0, 1, "rate", "2.5")}), "text_effect"},
      {"pitch text", "ibm", "en", with_effects({effect(0, 1, "pitch", "high")}), "text_effect"},
      {"local kind", "ibm", "en", with_effects({effect(0, 1, "whisper")}), "text_effect"},
      {"google style span", "google", "en", with_effects({effect(0, 1, "style", "calm")}),
       "text_effect"},
      {"amazon style", "amazon", "en", with_style("cheerful"), "style"},
      {"google style", "google", "en", with_style("calm"), "style"},
      {"voice effect", "azure", "en", with_voice_effect("robot"), "voice_effect"},
      {"openai", "openai", "en", {}, "provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_ssml(c.provider, c.locale, "voice", "abcdefgh", c.settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "validation_failed");
    EXPECT_EQ(field_of(r.error()), c.field);
  }
}

TEST(Capabilities, RecordsAndJson) {
  auto ibm = cloud_engine_capabilities("ibm");
  ASSERT_TRUE(ibm);
  EXPECT_EQ(serialize_tts_capabilities(*ibm),
            "{\"engineId\":\"ibm\",\"location\":\"cloud\",\"supportsRate\":true,"
            "\"supportsPitch\":true,\"supportsVolume\":false,\"supportsSsml\":true,"
            "\"supportsTiming\":false,\"supportsStyles\":true,\"supportsEmphasis\":true,"
            "\"supportsSayAs\":true,\"supportsTextEffects\":false,\"supportsVoiceEffects\":false,"
            "\"outputFormats\":[\"wav\",\"mp3\",\"ogg\",\"webm\"],\"maxInputChars\":4800}");
  auto native = native_engine_capabilities();
  EXPECT_EQ(native.engine_id, "macos-native-tts");
  EXPECT_EQ(native.max_input_chars, 1'000'000u);
  auto bad = cloud_engine_capabilities("Azure");
  ASSERT_FALSE(bad);
  EXPECT_EQ(field_of(bad.error()), "engine");
}

}  // namespace
}  // namespace quorlen::provider

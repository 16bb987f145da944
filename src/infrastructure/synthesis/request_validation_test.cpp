/*
 * Exercises the request checks, the emphasis marking and the pronunciation rewriting, using small
 * builders for effects, requests, engines and voices. Several tests run a table of cases: each
 * case starts from a fresh valid request, changes it, and compares the name of the refused field,
 * where an empty name means success. The checks and the marking work on plain values, while the
 * pronunciation tests use a store fixture and insert their dictionary entries before the call.
 */
#include "infrastructure/synthesis/request_validation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::synthesis {
namespace {

using Kind = TtsTextEffectKind;

// Positions count characters and the end is exclusive. Leaving out the value gives an absent
// optional, which the checks treat differently from an empty string.
TtsTextEffect effect(std::uint64_t start, std::uint64_t end, Kind kind,
                     std::optional<std::string> value = std::nullopt,
                     std::optional<std::string> locale = std::nullopt) {
  return TtsTextEffect{start, end, kind, std::move(value), std::move(locale)};
}

// Valid as it stands, with rate, pitch and volume at their neutral values, so a case sets only
// what it is about. The default text has 17 characters, a figure the range cases count on.
SynthesisRequest request(std::string text = "Hello brave world") {
  SynthesisRequest r;
  r.project_id = "p1";
  r.text = std::move(text);
  r.voice_id = "v1";
  r.engine_id = "azure";
  r.rate = 1.0f;
  r.pitch = 0.0f;
  r.volume = 1.0f;
  return r;
}

// Turns a result into one comparable string: empty on success, else the field named in the error
// details, or the error code when there are no details.
std::string failed_field(const Result<void>& result) {
  if (result) return "";
  const auto& details = result.error().safe_details;
  return details ? details->at("field") : result.error().code;
}

// First puts the limits at edges that must still pass, then breaks one at a time.
TEST(ValidateSynthesisRequest, RequestLimits) {
  SynthesisRequest edge = request("0123456789");
  edge.rate = 2.0f;
  edge.pitch = -1.0f;
  edge.volume = 0.0f;
  edge.word_pause_ms = 2000;
  edge.style_degree = 0.01f;
  // A hundred effects is the most a request may hold. They share one range, which also shows that
  // equal ranges may repeat.
  for (int i = 0; i < 100; ++i) edge.text_effects.push_back(effect(0, 1, Kind::kMute));
  EXPECT_EQ(failed_field(validate_synthesis_request(edge)), "");

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(SynthesisRequest&);
  };
  // The numeric changes step just past a limit, such as 2.0001 where 2.0 passes. NaN has its own
  // case because it is neither above nor below a bound.
  const Case cases[] = {
      {"rate", [](SynthesisRequest& r) { r.rate = 2.0001f; }},
      {"low rate", [](SynthesisRequest& r) { r.rate = 0.4999f; }},
      {"NaN rate", [](SynthesisRequest& r) { r.rate = std::nanf(""); }},
      {"pitch", [](SynthesisRequest& r) { r.pitch = -1.0001f; }},
      {"volume", [](SynthesisRequest& r) { r.volume = -0.0001f; }},
      {"word pause", [](SynthesisRequest& r) { r.word_pause_ms = 2001; }},
      {"style degree", [](SynthesisRequest& r) { r.style_degree = 0.0099f; }},
      {"effects", [](SynthesisRequest& r) { r.text_effects.push_back(effect(0, 1, Kind::kMute)); }},
      {"voice", [](SynthesisRequest& r) { r.voice_id.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying edge leaves the change as the only violation; in the effects case it brings the
    // count to 101.
    SynthesisRequest r = edge;
    c.change(r);
    EXPECT_EQ(failed_field(validate_synthesis_request(r)), "synthesis");
  }
}

// A million two-byte characters take 2,000,000 bytes and still pass, so the limit cannot be
// counting bytes; one more character makes 1,000,001 and fails. Empty text is accepted at this
// stage.
TEST(ValidateSynthesisRequest, TextLengthCountsCharacters) {
  std::string text;
  for (int i = 0; i < 1'000'000; ++i) text += "\xc3\xa9";  // é: two bytes
  SynthesisRequest r = request(text);
  EXPECT_EQ(failed_field(validate_synthesis_request(r)), "");
  r.text += "a";
  EXPECT_EQ(failed_field(validate_synthesis_request(r)), "synthesis");
  EXPECT_EQ(failed_field(validate_synthesis_request(request(""))), "");
}

TEST(ValidateSynthesisRequest, EffectOrderAndBounds) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    bool ok;
  };
  // Touching ranges (0,5) and (5,9) pass because ends are exclusive. (0,6) after (0,5) fails
  // although the starts agree, and (5,8) before (0,3) fails for its order alone. The end 17 equals
  // the text length, and 18 is one past it.
  const Case cases[] = {
      {{{0, 5}, {0, 5}}, true},  {{{0, 5}, {3, 8}}, false}, {{{0, 5}, {0, 6}}, false},
      {{{5, 8}, {0, 3}}, false}, {{{0, 5}, {5, 9}}, true},  {{{0, 17}}, true},
      {{{0, 18}}, false},        {{{3, 3}}, false},         {{{4, 2}}, false},
  };
  for (const Case& c : cases) {
    SynthesisRequest r = request();  // 17 characters
    std::string trace;
    for (auto [s, e] : c.spans) {
      // Mute takes no value, so a refusal here can come only from the range.
      r.text_effects.push_back(effect(s, e, Kind::kMute));
      trace += "(" + std::to_string(s) + "," + std::to_string(e) + ")";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(failed_field(validate_synthesis_request(r)), c.ok ? "" : "tts_text_effect");
  }
}

TEST(ValidateSynthesisRequest, EffectValues) {
  // One byte over the 64 a style may have.
  const std::string long_style(65, 's');
  struct Case {
    TtsTextEffect e;
    bool ok;
  };
  // A number may carry a plus sign, but a leading space, a hex form, infinity and NaN are refused.
  // Words must match exactly, so Digits fails. "local:strong" fails too, because only
  // mark_local_emphasis may write that form, after validation. A voice id may reach 256 bytes and
  // needs a locale spelled with a hyphen.
  const Case cases[] = {
      {effect(0, 5, Kind::kSoft), true},
      {effect(0, 5, Kind::kSoft, ""), false},
      {effect(0, 5, Kind::kMute, std::nullopt, "en-US"), false},
      {effect(0, 5, Kind::kRate, "1.5"), true},
      {effect(0, 5, Kind::kRate, "+1.5"), true},
      {effect(0, 5, Kind::kRate, " 1.5"), false},
      {effect(0, 5, Kind::kRate, "inf"), false},
      {effect(0, 5, Kind::kRate, "NaN"), false},
      {effect(0, 5, Kind::kRate, "0x1p0"), false},
      {effect(0, 5, Kind::kRate, "2.5"), false},
      {effect(0, 5, Kind::kRate), false},
      {effect(0, 5, Kind::kPitch, "-1"), true},
      {effect(0, 5, Kind::kTimbre, "1.01"), false},
      {effect(0, 5, Kind::kVolume, "0"), true},
      {effect(0, 5, Kind::kSayAs, "digits"), true},
      {effect(0, 5, Kind::kSayAs, "Digits"), false},
      {effect(0, 5, Kind::kEmphasis, "strong"), true},
      {effect(0, 5, Kind::kEmphasis, "local:strong"), false},
      {effect(0, 5, Kind::kStyle, "cheerful"), true},
      {effect(0, 5, Kind::kStyle, long_style), false},
      {effect(0, 5, Kind::kVoiceEffect, ""), false},
      {effect(0, 5, Kind::kVoice, "v2", "en-US"), true},
      {effect(0, 5, Kind::kVoice, "v2"), false},
      {effect(0, 5, Kind::kVoice, "v2", "en_US"), false},
      {effect(0, 5, Kind::kVoice, std::string(256, 'v'), "en-US"), true},
      {effect(0, 5, Kind::kVoice, std::string(257, 'v'), "en-US"), false},
      {effect(0, 5, Kind::kSayAs, std::string(129, 'd')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(enum_text(c.e.kind)) + " " + c.e.value.value_or("(none)"));
    SynthesisRequest r = request();
    r.text_effects.push_back(c.e);
    EXPECT_EQ(failed_field(validate_synthesis_request(r)), c.ok ? "" : "tts_text_effect");
  }
}

// Sets the features the cases rely on and leaves two to the caller, so a refusal can be traced to
// an argument, the voice or the request. The format list has only wav and mp3, which is why the
// ogg case fails.
provider::TtsCapabilities engine(bool rate, bool emphasis) {
  provider::TtsCapabilities caps;
  caps.engine_id = "azure";
  caps.supports_rate = rate;
  caps.supports_pitch = true;
  caps.supports_volume = true;
  caps.supports_styles = true;
  caps.supports_emphasis = emphasis;
  caps.supports_say_as = true;
  caps.supports_text_effects = true;
  caps.supports_voice_effects = true;
  caps.output_formats = {"wav", "mp3"};
  return caps;
}

// The extra entry fr-FR lets a voice span match a locale that is not the voice's main language.
VoiceSummary voice(std::string id, bool emphasis, std::string language = "en-US") {
  VoiceSummary v;
  v.id = std::move(id);
  v.engine_id = "azure";
  v.language = language;
  v.languages = {language, "fr-FR"};
  v.styles = {"cheerful"};
  v.effects = {"whispered"};
  v.supports_emphasis = emphasis;
  v.supports_say_as = true;
  v.supports_text_effects = true;
  return v;
}

TEST(CheckEngineCapabilities, ControlsAndFeatures) {
  // The checks in the loop run with v1 as the request's voice; v2 has another language and no
  // emphasis, and serves as the speaker of voice spans.
  const std::vector<VoiceSummary> voices = {voice("v1", true), voice("v2", false, "de-DE")};
  struct Case {
    const char* name;
    bool engine_rate;
    void (*change)(SynthesisRequest&);
    std::string field;
  };
  // The rate 1.0000001f lies 2^-23 from 1 and counts as unchanged, while a rate effect of "1" is
  // refused on the same engine because effects get no tolerance. The voice does list whispered, so
  // that voice effect is refused for the engine id azure alone.
  const Case cases[] = {
      {"rate inside the tolerance", false, [](SynthesisRequest& r) { r.rate = 1.0000001f; }, ""},
      {"rate changed", false, [](SynthesisRequest& r) { r.rate = 1.01f; },
       "unsupported_tts_control"},
      {"neutral rate effect", false,
       [](SynthesisRequest& r) { r.text_effects = {effect(0, 5, Kind::kRate, "1")}; },
       "unsupported_tts_feature"},
      {"rate effect on a rate engine", true,
       [](SynthesisRequest& r) { r.text_effects = {effect(0, 5, Kind::kRate, "1.5")}; }, ""},
      {"output format", true, [](SynthesisRequest& r) { r.output_format = AudioFormat::kOgg; },
       "unsupported_tts_feature"},
      {"style of the voice", true, [](SynthesisRequest& r) { r.style = "cheerful"; }, ""},
      {"style the voice lacks", true, [](SynthesisRequest& r) { r.style = "sad"; },
       "unsupported_tts_feature"},
      {"voice effect outside amazon", true,
       [](SynthesisRequest& r) {
         r.text_effects = {effect(0, 5, Kind::kVoiceEffect, "whispered")};
       },
       "unsupported_tts_feature"},
      {"voice span of a listed voice", true,
       [](SynthesisRequest& r) { r.text_effects = {effect(0, 5, Kind::kVoice, "v2", "de-DE")}; },
       ""},
      {"voice span matching an extra language", true,
       [](SynthesisRequest& r) { r.text_effects = {effect(0, 5, Kind::kVoice, "v2", "fr-FR")}; },
       ""},
      {"voice span with another locale", true,
       [](SynthesisRequest& r) { r.text_effects = {effect(0, 5, Kind::kVoice, "v2", "it-IT")}; },
       "unsupported_tts_feature"},
      {"voice span of an unknown voice", true,
       [](SynthesisRequest& r) { r.text_effects = {effect(0, 5, Kind::kVoice, "v9", "en-US")}; },
       "unsupported_tts_feature"},
      {"local effects need nothing", false,
       [](SynthesisRequest& r) {
         r.text_effects = {effect(0, 5, Kind::kSoft), effect(6, 9, Kind::kTimbre, "0.5")};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SynthesisRequest r = request();
    c.change(r);
    EXPECT_EQ(
        failed_field(check_engine_capabilities(r, voices[0], engine(c.engine_rate, true), voices)),
        c.field);
  }
  // The engine has emphasis but v2 does not, and that is enough to refuse request-wide emphasis.
  SynthesisRequest strong = request();
  strong.emphasis = Emphasis::kStrong;
  EXPECT_EQ(failed_field(check_engine_capabilities(strong, voices[1], engine(true, true), voices)),
            "unsupported_tts_feature");
  // The span names the request's own voice and is still refused: speakers are looked up only in
  // the list, which is empty here.
  SynthesisRequest span = request();
  span.text_effects = {effect(0, 5, Kind::kVoice, "v1", "en-US")};
  EXPECT_EQ(failed_field(check_engine_capabilities(span, voices[0], engine(true, true), {})),
            "unsupported_tts_feature");
}

TEST(MarkLocalEmphasis, TheSpeakingVoiceDecides) {
  const std::vector<VoiceSummary> voices = {voice("v1", true), voice("plain", false)};
  // The first emphasis shares its range with the voice span, so the voice called plain decides and
  // the value turns local, although v1 supports emphasis. Nothing covers (6,9), so v1 decides
  // there and "reduced" stays. The voice span follows the emphasis in the list, which shows that
  // order within a range does not matter.
  std::vector<TtsTextEffect> spoken_by_plain = {effect(0, 5, Kind::kEmphasis, "strong"),
                                                effect(0, 5, Kind::kVoice, "plain", "en-US"),
                                                effect(6, 9, Kind::kEmphasis, "reduced")};
  mark_local_emphasis(spoken_by_plain, voices[0], true, voices);
  EXPECT_EQ(spoken_by_plain[0].value, "local:strong");
  EXPECT_EQ(spoken_by_plain[2].value, "reduced");

  // Now the voice supports emphasis and the engine does not; either lack is enough to make the
  // value local.
  std::vector<TtsTextEffect> engine_without = {effect(0, 5, Kind::kEmphasis, "moderate")};
  mark_local_emphasis(engine_without, voices[0], false, voices);
  EXPECT_EQ(engine_without[0].value, "local:moderate");
  // Already marked effects stay as they are.
  mark_local_emphasis(engine_without, voices[0], false, voices);
  EXPECT_EQ(engine_without[0].value, "local:moderate");
}

// Takes the store from StoreTest and adds dictionary rows by direct SQL. The source doubles as the
// row's id. Entries have global scope, so they apply to the project p1 without naming it, and they
// ignore case unless told otherwise.
class ApplyPronunciations : public database::testing::StoreTest {
 protected:
  void add_entry(const std::string& source, const std::string& replacement,
                 bool case_sensitive = false) {
    exec(
        "INSERT INTO pronunciations(id, source, replacement, scope, case_sensitive, created_at, "
        "updated_at) VALUES ('" +
        source + "', '" + source + "', '" + replacement + "', 'global', " +
        (case_sensitive ? "1" : "0") + ", 1, 1)");
  }
};

// The entry Dr matches in any case and also inside a word, so "dr." becomes "Doctor." and "Drake"
// becomes "Doctorake".
TEST_F(ApplyPronunciations, EffectsMoveWithTheRewrittenText) {
  add_entry("Dr", "Doctor");
  SynthesisRequest r = request("dr. Drake");
  r.text_effects = {effect(4, 9, Kind::kEmphasis, "strong"), effect(4, 9, Kind::kMute)};
  ASSERT_TRUE(apply_pronunciations(db(), "azure", r).has_value());
  EXPECT_EQ(r.text, "Doctor. Doctorake");
  ASSERT_EQ(r.text_effects.size(), 2u);
  // The gap "Doctor. " has 8 characters with its space and "Doctorake" has 9, hence 8 and 17. Both
  // effects share the old range, so they must share the new one.
  for (const TtsTextEffect& e : r.text_effects) {
    EXPECT_EQ(e.start, 8u);
    EXPECT_EQ(e.end, 17u);
  }
  EXPECT_EQ(r.text_effects[0].value, "strong");

  // Without effects the text takes the path that rewrites it in one piece, and the result is the
  // same.
  SynthesisRequest plain = request("dr. Drake");
  ASSERT_TRUE(apply_pronunciations(db(), "azure", plain).has_value());
  EXPECT_EQ(plain.text, "Doctor. Doctorake");
}

// The effect cuts the text into "a", "b a" and "b". None of them holds "ab", so nothing is
// replaced and the range stays, although the whole text contains "ab" twice.
TEST_F(ApplyPronunciations, NoReplacementCrossesAnEffectBoundary) {
  add_entry("ab", "x");
  SynthesisRequest r = request("ab ab");
  r.text_effects = {effect(1, 4, Kind::kMute)};  // starts between a and b
  ASSERT_TRUE(apply_pronunciations(db(), "azure", r).has_value());
  EXPECT_EQ(r.text, "ab ab");
  EXPECT_EQ(r.text_effects[0].start, 1u);
  EXPECT_EQ(r.text_effects[0].end, 4u);
}

TEST_F(ApplyPronunciations, AFailedPieceLeavesTheRequestUnchanged) {
  // The 4001 matches would grow to 2,000,500 characters, which the rewrite refuses.
  add_entry("a", std::string(500, 'b'));
  SynthesisRequest r = request("z" + std::string(4001, 'a'));
  // Giving z a piece of its own lets one rewrite succeed before the tail fails, so the test covers
  // a failure halfway through.
  r.text_effects = {effect(0, 1, Kind::kMute)};
  const SynthesisRequest before = r;
  auto done = apply_pronunciations(db(), "azure", r);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(failed_field(done), "pronunciation_output");
  EXPECT_EQ(r, before);
}

}  // namespace
}  // namespace quorlen::synthesis

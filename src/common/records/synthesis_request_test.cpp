/*
 * Pins down the JSON forms of synthesis requests, previews and text effects: which inputs read,
 * the exact error text of those that do not, and the text written. The table tests run input and
 * expected reason through a loop that tells acceptance from refusal by an empty reason. The two
 * tests of member order compare the whole output, then read it back and expect an equal record, so
 * a renamed key or a moved member fails them.
 */
#include "common/records/synthesis_request.h"

#include <gtest/gtest.h>

namespace quorlen {
namespace {

using json::Value;

// The six members that have no default, with the closing brace left off so that minimal_with can
// add to them. They are complete by themselves, so a refusal can only come from the added member.
constexpr const char* kMinimal =
    R"({"projectId":"p","text":"Hello","voiceId":"v","rate":1,"pitch":0,"volume":1)";

// kMinimal with one more member (or none) and the closing brace.
std::string minimal_with(const std::string& extra) {
  return std::string(kMinimal) + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(SynthesisRequest, MinimalRequestTakesTheDefaults) {
  auto read = json::read_value<SynthesisRequest>(Value::parse(minimal_with("")));
  ASSERT_TRUE(read.has_value()) << read.error();
  // Starting from a default-constructed record ties the reader's defaults to the struct's initial
  // values.
  SynthesisRequest expected;
  expected.project_id = "p";
  expected.text = "Hello";
  expected.voice_id = "v";
  expected.rate = 1.0f;
  expected.pitch = 0.0f;
  expected.volume = 1.0f;
  EXPECT_EQ(*read, expected);
  // The comparison above would still hold if a default changed in the struct, so the values
  // themselves are spelled out.
  EXPECT_EQ(read->engine_id, "");
  EXPECT_EQ(read->locale, "en");
  EXPECT_EQ(read->selection_mode, SelectionMode::kEntireDocument);
  EXPECT_EQ(read->output_format, AudioFormat::kWav);
  EXPECT_EQ(read->style_degree, 1.0f);
  EXPECT_EQ(read->emphasis, Emphasis::kNone);
  EXPECT_TRUE(read->text_effects.empty());
}

struct Case {
  std::string json;
  std::string reason;  // empty: reads
};

// Absent and null differ: no rate is a missing field, a null rate is a wrong type. Keys match by
// exact case, so "projectid" is ignored as unknown and projectId counts as missing.
TEST(SynthesisRequest, FieldReasons) {
  const std::string kAccepted = "expected one of `wav`, `mp3`, `mp4`, `ogg`, `webm`";
  // An enum also reads from an object with its text as the only key and null as the value.
  // Integers refuse 250.0 although it is whole, and wordPauseMs ends at 4294967295, the largest
  // u32. In the last case the first effect is good and the second one's start gives the error,
  // reported without its position.
  const Case cases[] = {
      {R"({"projectId":"p","text":"t","voiceId":"v","pitch":0,"volume":1})",
       "missing field `rate`"},
      {R"({"projectId":"p","text":"t","voiceId":"v","rate":null,"pitch":0,"volume":1})",
       "invalid type: null, expected f32"},
      {R"({"projectid":"p","text":"t","voiceId":"v","rate":1,"pitch":0,"volume":1})",
       "missing field `projectId`"},
      {minimal_with(R"("locale":null)"), "invalid type: null, expected a string"},
      {minimal_with(R"("outputFormat":"ogg")"), ""},
      {minimal_with(R"("outputFormat":{"ogg":null})"), ""},
      {minimal_with(R"("outputFormat":"OGG")"), "unknown variant `OGG`, " + kAccepted},
      {minimal_with(R"("outputFormat":{"ogg":1})"), "invalid type: integer `1`, expected unit"},
      {minimal_with(R"("outputFormat":{})"), "invalid value: map, expected map with a single key"},
      {minimal_with(R"("selectionMode":"from_cursor")"), ""},
      {minimal_with(R"("selectionMode":"fromCursor")"),
       "unknown variant `fromCursor`, expected one of `selected_text`, `from_cursor`, "
       "`current_paragraph`, `entire_document`"},
      {minimal_with(R"("wordPauseMs":250.0)"),
       "invalid type: floating point `250.0`, expected u32"},
      {minimal_with(R"("wordPauseMs":-1)"), "invalid value: integer `-1`, expected u32"},
      {minimal_with(R"("wordPauseMs":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {minimal_with(R"("wordPauseMs":4294967295)"), ""},
      {minimal_with(R"("whatever":{"deep":[null]})"), ""},
      {minimal_with(R"("textEffects":null)"), "invalid type: null, expected a sequence"},
      {minimal_with(R"("style":null,"voiceEffect":null)"), ""},
      {minimal_with(R"("cloudAcknowledged":"true")"),
       "invalid type: string \"true\", expected a boolean"},
      {minimal_with(
           R"("textEffects":[{"start":0,"end":4,"kind":"mute"},{"start":-1,"end":4,"kind":"mute"}])"),
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = json::read_value<SynthesisRequest>(Value::parse(c.json));
    if (c.reason.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      // A failed ASSERT leaves the test at once, so the error is compared only when there is one;
      // the cases after it then do not run.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
}

TEST(SynthesisRequest, ArrayForm) {
  // The first array fills all seventeen places. Three elements fail because rate, in eighth place,
  // has no default; ten are enough because everything after volume may be left off. An eighteenth
  // element is refused, whereas an unknown member of an object is ignored.
  const Case cases[] = {
      {R"(["p","t","v","e",true,"ms-MY","from_cursor",1.5,0.5,0.25,10,"ogg","calm",1.5,"strong","echo",[]])",
       ""},
      // Trailing defaults and optional texts may be left off.
      {R"(["p","t","v","e",false,"en","entire_document",1,0,1])", ""},
      {R"(["p","t","v"])", "invalid length 3, expected struct SynthesisRequest with 17 elements"},
      {R"(["p","t","v","e",true,"en","from_cursor",1,0,1,0,"wav",null,1,"none",null,[],1])",
       "invalid length 18, expected fewer elements in array"},
      {R"(["p","t","v","e",true,null,"from_cursor",1,0,1])",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = json::read_value<SynthesisRequest>(Value::parse(c.json));
    if (c.reason.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
  // Reads the first case again to see where its elements went. The values checked differ from the
  // defaults, and 0.25 for volume differs from the 1.5 and 0.5 before it, so a shift by one place
  // would show.
  auto full = json::read_value<SynthesisRequest>(Value::parse(cases[0].json));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->locale, "ms-MY");
  EXPECT_EQ(full->selection_mode, SelectionMode::kFromCursor);
  EXPECT_EQ(full->volume, 0.25f);
  EXPECT_EQ(full->word_pause_ms, 10u);
  EXPECT_EQ(full->output_format, AudioFormat::kOgg);
  EXPECT_EQ(full->style, "calm");
  EXPECT_EQ(full->emphasis, Emphasis::kStrong);
  EXPECT_EQ(full->voice_effect, "echo");
}

TEST(TtsTextEffect, ObjectAndArrayForms) {
  // The three accepted forms give the same effect. value may be missing from the object but not
  // from the array, which is why three elements fail and four pass.
  const Case cases[] = {
      {R"({"start":0,"end":4,"kind":"mute"})", ""},
      {R"([0,4,"mute",null])", ""},
      {R"([0,4,"mute",null,null])", ""},
      {R"([0,4,"mute"])", "invalid length 3, expected struct TtsTextEffect with 5 elements"},
      {R"({"start":1.5,"end":4,"kind":"mute"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"start":0,"end":4,"kind":"Mute"})",
       "unknown variant `Mute`, expected one of `say_as`, `mute`, `beep`, `rate`, `pitch`, "
       "`volume`, `emphasis`, `style`, `voice_effect`, `soft`, `breath`, `whisper`, `drc`, "
       "`timbre`, `voice`"},
      {R"({"start":0,"kind":"mute"})", "missing field `end`"},
      {R"("mute")", "invalid type: string \"mute\", expected struct TtsTextEffect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = json::read_value<TtsTextEffect>(Value::parse(c.json));
    if (c.reason.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      // The extra parentheses keep the macro from splitting the braced list at its commas.
      EXPECT_EQ(*read, (TtsTextEffect{0, 4, TtsTextEffectKind::kMute, std::nullopt, std::nullopt}));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
}

TEST(PreviewRequest, LocaleRequiredProjectOptional) {
  // ["t","v"] fails because "t" lands in projectId and "v" in text, leaving no element for
  // voiceId. With null in front the two texts fall into place, but locale is still lacking.
  // outputFormat is no member of a preview, so even a 5 is ignored there.
  const Case cases[] = {
      {R"({"text":"t","voiceId":"v","rate":1,"pitch":0,"volume":1})", "missing field `locale`"},
      {R"({"projectId":null,"text":"t","voiceId":"v","locale":"en","rate":1,"pitch":0,"volume":1})",
       ""},
      {R"({"text":"t","voiceId":"v","locale":"en","rate":1,"pitch":0,"volume":1,"outputFormat":5})",
       ""},
      {R"(["t","v"])", "invalid length 2, expected struct PreviewRequest with 15 elements"},
      {R"([null,"t","v"])", "invalid length 3, expected struct PreviewRequest with 15 elements"},
      {R"([null,"t","v","",false,"en",1,0,1])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = json::read_value<PreviewRequest>(Value::parse(c.json));
    if (c.reason.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_FALSE(read->project_id.has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
}

TEST(SynthesisRequest, WritesEveryMemberInOrder) {
  SynthesisRequest r;
  r.project_id = "p";
  r.text = "say \"hi\"\\\n\x01 caf\xc3\xa9";
  r.voice_id = "v";
  r.rate = 1.0f;
  // Widened to double, -0.1f is about -0.10000000149; the text must be the short -0.1 and still
  // read back to the same float.
  r.pitch = -0.1f;
  r.volume = 0.5f;
  r.text_effects.push_back({0, 3, TtsTextEffectKind::kVoice, "other", "en-GB"});
  r.text_effects.push_back({4, 5, TtsTextEffectKind::kSayAs, "digits", std::nullopt});
  EXPECT_EQ(serialize_synthesis_request(r),
            R"({"projectId":"p","text":"say \"hi\"\\\n\u0001 café","voiceId":"v","engineId":"",)"
            R"("cloudAcknowledged":false,"locale":"en","selectionMode":"entire_document",)"
            R"("rate":1.0,"pitch":-0.1,"volume":0.5,"wordPauseMs":0,"outputFormat":"wav",)"
            R"("style":null,"styleDegree":1.0,"emphasis":"none","voiceEffect":null,)"
            R"("textEffects":[{"start":0,"end":3,"kind":"voice","value":"other",)"
            R"("voiceLocale":"en-GB"},{"start":4,"end":5,"kind":"say_as","value":"digits",)"
            R"("voiceLocale":null}]})");
  auto back = json::read_text<SynthesisRequest>(serialize_synthesis_request(r));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);
}

// JSON has no spelling for infinity or NaN. The null written instead is refused on reading, as
// FieldReasons shows for rate, so there is no round trip to check here.
TEST(SynthesisRequest, NonFiniteFloatsAreWrittenAsNull) {
  SynthesisRequest r;
  r.rate = std::numeric_limits<float>::infinity();
  r.pitch = std::numeric_limits<float>::quiet_NaN();
  std::string text = serialize_synthesis_request(r);
  EXPECT_NE(text.find(R"("rate":null,"pitch":null,)"), std::string::npos) << text;
}

TEST(PreviewRequest, WritesEveryMemberInOrder) {
  // project_id stays unset to show that it is written as null and not dropped.
  PreviewRequest r;
  r.text = "t";
  r.voice_id = "v";
  r.locale = "en";
  r.rate = 1;
  r.volume = 1;
  json::Writer out;
  write_preview_request(out, r);
  EXPECT_EQ(out.str(),
            R"({"projectId":null,"text":"t","voiceId":"v","engineId":"","cloudAcknowledged":false,)"
            R"("locale":"en","rate":1.0,"pitch":0.0,"volume":1.0,"wordPauseMs":0,"style":null,)"
            R"("styleDegree":1.0,"emphasis":"none","voiceEffect":null,"textEffects":[]})");
  auto back = json::read_value<PreviewRequest>(Value::parse(out.str()));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace quorlen

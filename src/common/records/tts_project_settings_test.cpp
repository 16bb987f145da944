/*
 * Checks how project settings are read from text or from a parsed value and how they are written
 * back. Except in the last test, inputs come mainly from one good object, kStored, with a member
 * replaced or cut out, so that a case differs from it in one spot. Errors are compared as full
 * texts, apart from syntax errors, whose wording is only searched for a phrase.
 */
#include "common/records/tts_project_settings.h"

#include <gtest/gtest.h>

namespace quorlen {
namespace {

// The settings the front end first sends, with one extra member.
constexpr const char* kStored =
    R"({"engineId":"azure","voiceId":"en-US-Ava","localeFilter":"all","rate":1,"pitch":0,)"
    R"("volume":100,"wordPauseMs":0,"exportFormat":"wav","style":null,"styleDegree":1,)"
    R"("emphasis":"none","voiceEffect":null,"sayAs":"digits","textEffects":[],"later":{"x":1}})";

// What follows voiceId when kStored is written back: the floats gain a fraction, 1 becoming 1.0,
// the integer wordPauseMs does not, and the unknown "later" is gone.
constexpr const char* kWrittenTail =
    R"(,"localeFilter":"all","rate":1.0,"pitch":0.0,"volume":100.0,"wordPauseMs":0,)"
    R"("exportFormat":"wav","style":null,"styleDegree":1.0,"emphasis":"none",)"
    R"("voiceEffect":null,"sayAs":"digits","textEffects":[]})";

// kStored with `from` replaced by `to` (the text must occur).
std::string stored_with(const std::string& from, const std::string& to) {
  std::string text = kStored;
  auto at = text.find(from);
  // ASSERT cannot stand here, because it returns without a value and this function returns a
  // string. EXPECT lets execution go on, so the next line must guard replace, which throws when
  // given npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(TtsProjectSettings, StoredTextLoadsAndWritesBackItsFourteenKeys) {
  auto read = read_tts_project_settings_text(kStored);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Text already in out shows that writing appends.
  std::string out = "prefix:";
  serialize_tts_project_settings(*read, out);
  EXPECT_EQ(out,
            std::string("prefix:") + R"({"engineId":"azure","voiceId":"en-US-Ava")" + kWrittenTail);
}

TEST(TtsProjectSettings, AbsentStyleAndVoiceEffectAreWrittenAsNull) {
  std::string text = kStored;
  // Each piece includes its trailing comma, so the text is still valid JSON after the cut.
  for (std::string_view member : {R"("style":null,)", R"("voiceEffect":null,)"}) {
    text.erase(text.find(member), member.size());
  }
  auto both = read_tts_project_settings_text(text);
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_FALSE(both->style.has_value());
  EXPECT_FALSE(both->voice_effect.has_value());
  std::string out;
  serialize_tts_project_settings(*both, out);
  EXPECT_NE(out.find(R"("style":null,)"), std::string::npos);
  EXPECT_NE(out.find(R"("voiceEffect":null,)"), std::string::npos);
}

TEST(TtsProjectSettings, ReadingReasons) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // textEffects, which a synthesis request may omit, is required here. A repeated key is refused
  // even when both values are equal, and an effect's own error, the missing `kind`, comes through
  // unchanged. The array form needs exactly fourteen elements: thirteen and fifteen are refused,
  // with different messages.
  const Case cases[] = {
      {stored_with(R"("sayAs":"digits",)", ""), "missing field `sayAs`"},
      {stored_with(R"(,"textEffects":[])", ""), "missing field `textEffects`"},
      {stored_with(R"("rate":1,)", ""), "missing field `rate`"},
      {stored_with(R"("rate":1,)", R"("rate":null,)"), "invalid type: null, expected f32"},
      {stored_with(R"("rate":1,)", R"("rate":1.0,)"), ""},
      {stored_with(R"("wordPauseMs":0,)", R"("wordPauseMs":250.0,)"),
       "invalid type: floating point `250.0`, expected u32"},
      {stored_with(R"("wordPauseMs":0,)", R"("wordPauseMs":-1,)"),
       "invalid value: integer `-1`, expected u32"},
      {stored_with(R"("emphasis":"none")", R"("emphasis":"moderate")"), ""},
      {stored_with(R"("emphasis":"none")", R"("emphasis":{"moderate":null})"), ""},
      {stored_with(R"("emphasis":"none")", R"("emphasis":"Moderate")"),
       "unknown variant `Moderate`, expected one of `none`, `reduced`, `moderate`, `strong`"},
      {stored_with(R"("rate":1,)", R"("rate":1,"rate":1,)"), "duplicate field `rate`"},
      {stored_with(R"("textEffects":[])", R"("textEffects":[{"start":0,"end":1}])"),
       "missing field `kind`"},
      {"{", ""},  // syntax error: checked below
      {R"("settings")", "invalid type: string \"settings\", expected struct TtsProjectSettings"},
      {R"(["e","v","all",1,0,100,0,"wav",null,1,"none",null,"digits",[]])", ""},
      {R"(["e","v","all",1,0,100,0,"wav",null,1,"none",null,"digits"])",
       "invalid length 13, expected struct TtsProjectSettings with 14 elements"},
      {R"(["e","v","all",1,0,100,0,"wav",null,1,"none",null,"digits",[],1])",
       "invalid length 15, expected fewer elements in array"},
      {std::string(kStored) + " \n", ""},
      {std::string(kStored) + " x", ""},  // trailing text: checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_tts_project_settings_text(c.text);
    // Two inputs carry an empty reason and yet must fail, so they are picked out by their text
    // before the next branch would expect them to read. kStored followed by a blank and a newline
    // does not match and has to load.
    bool syntax = c.text == "{" || c.text.ends_with(" x");
    if (syntax) {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find("syntax error"), std::string::npos) << read.error();
    } else if (c.reason.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
}

TEST(TtsProjectSettings, ValueReaderFollowsTheSameRules) {
  auto value = json::Value::parse(kStored);
  auto read = read_tts_project_settings_value(value);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Text and parsed value must give the same record for the same input.
  EXPECT_EQ(*read, *read_tts_project_settings_text(kStored));
  value.erase("voiceId");
  auto missing = read_tts_project_settings_value(value);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `voiceId`");
}

TEST(TtsProjectSettings, TextEffectWithoutLocaleKeepsTheKey) {
  TtsProjectSettings s;
  // The value of a rate effect is kept as text, "1.5", not as a number.
  s.text_effects.push_back({2, 9, TtsTextEffectKind::kRate, "1.5", std::nullopt});
  s.export_format = AudioFormat::kWebm;
  s.emphasis = Emphasis::kReduced;
  s.style = "cheerful";
  std::string out;
  serialize_tts_project_settings(s, out);
  EXPECT_NE(out.find(R"("exportFormat":"webm","style":"cheerful",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("emphasis":"reduced",)"), std::string::npos) << out;
  // textEffects is the last member, so the closing bracket and brace at the end of the fragment
  // show that nothing follows it.
  EXPECT_NE(out.find(R"("textEffects":[{"start":2,"end":9,"kind":"rate","value":"1.5",)"
                     R"("voiceLocale":null}]})"),
            std::string::npos)
      << out;
  auto back = read_tts_project_settings_text(out);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Fields left alone, such as the empty engine_id, are written too. Required means present, not
  // filled, so the record reads back equal.
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace quorlen

/*
 * Checks how one speech request is cut into segments, how local effects are told from engine
 * effects, and how progress units are counted. A case builds a request, attaches effects to
 * character spans, runs the split and compares the pieces, often reduced to text and pause. Spans
 * are offsets into the full text on the way in and offsets into the segment's own text on the way
 * out. Refusals are told apart by the field they name. Cases share no state, so their order does
 * not matter.
 */
#include "infrastructure/synthesis/segment_planning.h"

#include <gtest/gtest.h>

namespace quorlen::synthesis {
namespace {

using Kind = TtsTextEffectKind;

// The end offset is exclusive: in "Hello brave world" the span 6 to 11 is exactly "brave". Value
// and locale default to absent, which lets a case leave out a part that the effect needs.
TtsTextEffect effect(std::uint64_t start, std::uint64_t end, Kind kind,
                     std::optional<std::string> value = std::nullopt,
                     std::optional<std::string> locale = std::nullopt) {
  return TtsTextEffect{start, end, kind, std::move(value), std::move(locale)};
}

// Rate 1, pitch 0 and volume 1 are the starting point of the prosody checks, so a different number
// in a segment comes from an effect. A pause of 0 leaves splitting to the effect spans alone; any
// other pause also splits at word starts.
SynthesisRequest request(std::string text, std::uint32_t pause = 0) {
  SynthesisRequest r;
  r.project_id = "p1";
  r.text = std::move(text);
  r.voice_id = "v1";
  // Counted as a local engine: a segment that is not blank is one progress unit, with no provider
  // chunks involved.
  r.engine_id = "macos-native-tts";
  r.locale = "en-US";
  r.rate = 1.0f;
  r.pitch = 0.0f;
  r.volume = 1.0f;
  r.word_pause_ms = pause;
  return r;
}

// Uses the error code when there are no details, so a mismatch still prints something that
// identifies the failure.
std::string field_of(const AppError& error) {
  return error.safe_details ? error.safe_details->at("field") : error.code;
}

// (text, word pause) of every segment.
std::vector<std::pair<std::string, std::uint32_t>> texts(
    const std::vector<SynthesisRequest>& segments) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& s : segments) out.emplace_back(s.text, s.word_pause_ms);
  return out;
}

using Texts = std::vector<std::pair<std::string, std::uint32_t>>;

// MP3 makes the case stricter: without word pauses it is refused as soon as effects produce
// several segments, so success also proves that no split took place.
TEST(SplitSegments, EffectsWithoutASplitKindKeepTheRequestWhole) {
  SynthesisRequest r = request("Hello brave world");
  r.output_format = AudioFormat::kMp3;
  r.text_effects = {effect(0, 5, Kind::kSayAs, "characters"), effect(6, 11, Kind::kMute),
                    effect(12, 17, Kind::kEmphasis, "strong")};
  auto segments = split_synthesis_segments(r);
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 1u);
  // Comparing whole requests proves that the effects keep their original offsets as well as their
  // order.
  EXPECT_EQ((*segments)[0], r);
}

// Without word pauses the pieces are not trimmed: both spaces around "brave" stay with the
// neighbouring segments.
TEST(SplitSegments, ARateSpanMakesThreeSegments) {
  SynthesisRequest r = request("Hello brave world");
  r.text_effects = {effect(6, 11, Kind::kRate, "1.5")};
  auto segments = split_synthesis_segments(r);
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(texts(*segments), (Texts{{"Hello ", 0}, {"brave", 0}, {" world", 0}}));
  EXPECT_EQ((*segments)[0].rate, 1.0f);
  EXPECT_EQ((*segments)[1].rate, 1.5f);
  EXPECT_EQ((*segments)[2].rate, 1.0f);
  // The rate effect is used up when it is written into the segment's rate; leaving it in the list
  // as well would hand it on twice.
  for (const auto& s : *segments) EXPECT_TRUE(s.text_effects.empty());

  // The same three-way split, refused only because of the output format.
  r.output_format = AudioFormat::kMp3;
  auto refused = split_synthesis_segments(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(field_of(refused.error()), "multi_voice_output_format");
}

// The emphasis does two jobs: it changes the prosody now, and it stays in the list because its
// audio part is rendered after synthesis. Its span moves from 6..11 to 0..5, the whole of "brave".
TEST(SplitSegments, LocalEmphasisChangesProsodyAndStaysOnTheSegment) {
  SynthesisRequest r = request("Hello brave world");
  r.rate = 0.6f;
  r.text_effects = {effect(6, 11, Kind::kEmphasis, "local:strong")};
  auto segments = split_synthesis_segments(r);
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 3u);
  const SynthesisRequest& brave = (*segments)[1];
  EXPECT_EQ(brave.rate, 0.5f);  // 0.6 × 0.78, clamped
  // Pitch starts at 0, so a result of 0.12 shows that emphasis shifts pitch by an amount;
  // multiplying would leave it at 0.
  EXPECT_FLOAT_EQ(brave.pitch, 0.12f);
  EXPECT_EQ(brave.volume, 1.0f);
  ASSERT_EQ(brave.text_effects.size(), 1u);
  EXPECT_EQ(brave.text_effects[0], effect(0, 5, Kind::kEmphasis, "local:strong"));
  EXPECT_EQ((*segments)[0].rate, 0.6f);

  // The mark covers the whole text and the prosody starts at 1, 0 and 1, so the results are the
  // level's own rate factor, pitch shift and volume factor, none of them clamped.
  SynthesisRequest reduced = request("loud");
  reduced.text_effects = {effect(0, 4, Kind::kEmphasis, "local:reduced")};
  auto quiet = split_synthesis_segments(reduced);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FLOAT_EQ((*quiet)[0].rate, 1.1f);
  EXPECT_FLOAT_EQ((*quiet)[0].pitch, -0.06f);
  EXPECT_FLOAT_EQ((*quiet)[0].volume, 0.72f);
}

// Two effects share one span: the voice goes into the segment's fields and leaves the list, while
// say-as is carried along over 0..5.
TEST(SplitSegments, VoiceSpansTakeTheirVoiceAndLocale) {
  SynthesisRequest r = request("Hello brave world");
  r.text_effects = {effect(6, 11, Kind::kVoice, "v2", "de-DE"),
                    effect(6, 11, Kind::kSayAs, "characters")};
  auto segments = split_synthesis_segments(r);
  ASSERT_TRUE(segments.has_value());
  const SynthesisRequest& brave = (*segments)[1];
  EXPECT_EQ(brave.voice_id, "v2");
  EXPECT_EQ(brave.locale, "de-DE");
  EXPECT_EQ(brave.text_effects, (std::vector{effect(0, 5, Kind::kSayAs, "characters")}));
  EXPECT_EQ((*segments)[0].voice_id, "v1");
}

TEST(SplitSegments, SpansOfWhiteSpaceMakeNoSegment) {
  SynthesisRequest r = request("Hello   world");
  // The span 5..8 is just the three spaces, so its piece is dropped together with the rate it
  // would have set.
  r.text_effects = {effect(5, 8, Kind::kRate, "1.5")};
  auto segments = split_synthesis_segments(r);
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(texts(*segments), (Texts{{"Hello", 0}, {"world", 0}}));

  // When every piece is blank the split fails and names the text; callers never get an empty list
  // as a success.
  SynthesisRequest blank = request("   ");
  blank.text_effects = {effect(0, 3, Kind::kSoft)};
  auto none = split_synthesis_segments(blank);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(field_of(none.error()), "text");
}

TEST(SplitSegments, EffectValuesThatDoNotRead) {
  // In order: no rate value, a pitch that is not a number, a volume that is not finite, a voice
  // without its locale, and a locale without its voice.
  const TtsTextEffect bad[] = {effect(0, 5, Kind::kRate), effect(0, 5, Kind::kPitch, "high"),
                               effect(0, 5, Kind::kVolume, "inf"), effect(0, 5, Kind::kVoice, "v2"),
                               effect(0, 5, Kind::kVoice, std::nullopt, "de-DE")};
  for (const TtsTextEffect& e : bad) {
    // Pause 0 and pause 300 split differently, and both ways must report the bad value under the
    // same field.
    for (std::uint32_t pause : {0u, 300u}) {
      SynthesisRequest r = request("Hello world", pause);
      r.text_effects = {e};
      auto segments = split_synthesis_segments(r);
      ASSERT_FALSE(segments.has_value());
      EXPECT_EQ(field_of(segments.error()), "tts_text_effect");
    }
  }
  // The number grammar takes a leading plus sign and an exponent.
  EXPECT_EQ(*parse_effect_value_f32(std::string("+1e3")), 1000.0f);
}

// The pause sits on the segment before it, so the last segment has none; otherwise the speech
// would end in added silence.
TEST(SplitSegments, WordPausesSplitAtWordStarts) {
  struct Case {
    std::string text;
    Texts expected;
  };
  // Punctuation after a word stays with that word, and white space at the edges of a piece is
  // dropped. The apostrophe in "can't" and the point in "3.14" do not start a new word, while each
  // Han character is a word of its own.
  const Case cases[] = {
      {"Hello, world.", {{"Hello,", 300}, {"world.", 0}}},
      {"  one two  three ", {{"one", 300}, {"two", 300}, {"three", 0}}},
      {"can't stop", {{"can't", 300}, {"stop", 0}}},
      {"3.14 is pi", {{"3.14", 300}, {"is", 300}, {"pi", 0}}},
      {"word", {{"word", 0}}},
      {"\u4f60\u597d \u4e16\u754c",
       {{"\u4f60", 300}, {"\u597d", 300}, {"\u4e16", 300}, {"\u754c", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto segments = split_synthesis_segments(request(c.text, 300));
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(texts(*segments), c.expected);
  }
}

// With no word there is nothing to pause between: the text stays whole and its pause is reset to
// 0. The rest of the request, MP3 included, is unchanged.
TEST(SplitSegments, WordPausesOnTextWithoutWords) {
  SynthesisRequest r = request("?!", 300);
  r.output_format = AudioFormat::kMp3;
  auto segments = split_synthesis_segments(r);
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 1u);
  SynthesisRequest expected = r;
  expected.word_pause_ms = 0;
  EXPECT_EQ((*segments)[0], expected);
}

// Several segments are accepted here in a compressed format because a word pause is set. The rate
// span coincides with one word, so it adds no further cut and "brave" has both its rate and its
// pause.
TEST(SplitSegments, WordPausesSplitWhateverTheFormat) {
  SynthesisRequest r = request("Hello brave world", 250);
  r.output_format = AudioFormat::kOgg;
  r.text_effects = {effect(6, 11, Kind::kRate, "1.5")};
  auto segments = split_synthesis_segments(r);
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(texts(*segments), (Texts{{"Hello", 250}, {"brave", 250}, {"world", 0}}));
  EXPECT_EQ((*segments)[1].rate, 1.5f);
}

// The span 6..17 covers "brave" and "world". Soft must apply to both pieces, but a breath repeated
// on each would be heard twice, so it moves to the last one. Both words have five characters,
// hence 0..5 each time.
TEST(SplitSegments, ABreathGoesToTheLastPieceOfItsSpanOnly) {
  for (Kind kind : {Kind::kBreath, Kind::kSoft}) {
    SynthesisRequest r = request("Hello brave world", 300);
    r.text_effects = {effect(6, 17, kind)};
    auto segments = split_synthesis_segments(r);
    ASSERT_TRUE(segments.has_value());
    ASSERT_EQ(segments->size(), 3u);
    EXPECT_TRUE((*segments)[0].text_effects.empty());
    EXPECT_EQ((*segments)[2].text_effects, (std::vector{effect(0, 5, kind)}));
    if (kind == Kind::kBreath) {
      EXPECT_TRUE((*segments)[1].text_effects.empty());
    } else {
      EXPECT_EQ((*segments)[1].text_effects, (std::vector{effect(0, 5, kind)}));
    }
  }
}

// The "--" has no earlier word to attach to, so it is appended to the last segment and gives
// "on--" instead of becoming a segment without a word.
TEST(SplitSegments, PunctuationBeforeTheFirstWordJoinsTheLastSegment) {
  // An effect over the leading punctuation makes it a piece of its own.
  SynthesisRequest r = request("-- go on", 300);
  r.text_effects = {effect(0, 2, Kind::kMute)};
  auto segments = split_synthesis_segments(r);
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(texts(*segments), (Texts{{"go", 300}, {"on--", 0}}));
}

// The text has 40000 × 5 = 200000 characters. Copying all of it into every segment would take 8
// billion characters, so each segment may copy its own word only.
TEST(SplitSegments, EachSegmentHoldsOnlyItsOwnText) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "word ";
  auto segments = split_synthesis_segments(request(text, 100));
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 40000u);
  // ASSERT stops at the first wrong segment, where EXPECT could report thousands.
  for (const auto& s : *segments) ASSERT_EQ(s.text, "word");
  EXPECT_EQ(segments->back().word_pause_ms, 0u);
  EXPECT_EQ(segments->front().word_pause_ms, 100u);
}

// Emphasis falls on either side depending on its value: "local:moderate" is local, plain "strong"
// goes to the engine. Together the two results hold all five effects, each list in the original
// order.
TEST(LocalEffects, CollectAndStrip) {
  SynthesisRequest s = request("Hello");
  s.text_effects = {effect(0, 5, Kind::kSayAs, "digits"), effect(0, 5, Kind::kSoft),
                    effect(0, 5, Kind::kEmphasis, "strong"),
                    effect(0, 5, Kind::kEmphasis, "local:moderate"),
                    effect(0, 5, Kind::kTimbre, "0.3")};
  EXPECT_EQ(collect_local_effects(s),
            (std::vector{effect(0, 5, Kind::kSoft), effect(0, 5, Kind::kEmphasis, "local:moderate"),
                         effect(0, 5, Kind::kTimbre, "0.3")}));
  EXPECT_EQ(
      without_local_effects(s).text_effects,
      (std::vector{effect(0, 5, Kind::kSayAs, "digits"), effect(0, 5, Kind::kEmphasis, "strong")}));
  std::vector<SynthesisRequest> plain = {request("a"), request("b")};
  EXPECT_FALSE(needs_local_processing(plain));
  // One pause in one segment is enough to send the whole list through local processing; the next
  // check gets there by effects alone, without a pause.
  plain[1].word_pause_ms = 10;
  EXPECT_TRUE(needs_local_processing(plain));
  EXPECT_TRUE(needs_local_processing(std::vector{s}));
}

TEST(Units, LocalAndCloudSegments) {
  // The blank middle segment counts 0, so the sum is 1 + 0 + 1 = 2.
  std::vector<SynthesisRequest> local = {request("one"), request(" \n "), request("two")};
  EXPECT_EQ(*count_job_units(local), 2);

  SynthesisRequest cloud = request("");
  cloud.engine_id = "azure";  // 8000 characters a request
  // 900 × 10 = 9000 characters exceed one request of 8000, so two chunks are needed.
  for (int i = 0; i < 900; ++i) cloud.text += "Ten chars.";
  EXPECT_EQ(*count_segment_units(cloud), 2);
  // An unknown engine is an error, not silently counted as a local one.
  cloud.engine_id = "nobody";
  auto unknown = count_segment_units(cloud);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(field_of(unknown.error()), "provider");
}

}  // namespace
}  // namespace quorlen::synthesis

/*
 * Refuses synthesis requests that break their limits or ask for more than the engine and voice
 * offer, then prepares the accepted ones for splitting. Validation walks the text effects in order
 * and compares each with its predecessor, which proves the list sorted; the rewriting step relies
 * on that order. The capability check and the emphasis marking search the same voice list for the
 * speakers of voice spans. Pronunciation rewriting changes the length of the text, so it
 * recomputes the effect ranges, which count characters while the string holds UTF-8 bytes.
 */
#include "infrastructure/synthesis/request_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "infrastructure/audio/local_emphasis.h"
#include "infrastructure/database/pronunciation_store.h"
#include "infrastructure/database/validation.h"
#include "infrastructure/provider/speech_markup.h"
#include "infrastructure/provider/unicode_text.h"

namespace quorlen::synthesis {
namespace {

using Kind = TtsTextEffectKind;

// A value counts as changed beyond this distance from its neutral value (2^-23).
constexpr float kTolerance = 1.1920929e-7f;

constexpr std::array<std::string_view, 6> kSayAsValues = {"digits", "cardinal",   "ordinal",
                                                          "date",   "characters", "telephone"};
constexpr std::array<std::string_view, 3> kEmphasisValues = {"reduced", "moderate", "strong"};

// Both bounds are allowed. Comparisons with NaN are false, so a NaN is out of range without a
// separate test.
bool within(float value, float low, float high) { return value >= low && value <= high; }

bool one_of(const std::optional<std::string>& value, std::span<const std::string_view> allowed) {
  return value && std::find(allowed.begin(), allowed.end(), *value) != allowed.end();
}

bool contains(std::span<const std::string> list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The negated test makes a NaN difference count as changed. 1.0000001f is stored as 1 + 2^-23,
// exactly the tolerance away from 1, and so still counts as neutral.
bool changed(float value, float neutral) { return !(std::fabs(value - neutral) <= kTolerance); }

bool is_number_within(const std::optional<std::string>& value, float low, float high) {
  return provider::parse_effect_number(value, low, high).has_value();
}

// Counts bytes, not characters. With low at 1, a missing value and an empty one are both refused.
bool has_bytes(const std::optional<std::string>& value, size_t low, size_t high) {
  return value && value->size() >= low && value->size() <= high;
}

// A locale is accepted on voice effects only, and the kinds that take no value refuse even an
// empty string. The final return covers a kind outside the enumerators.
bool value_rule_holds(const TtsTextEffect& effect) {
  const auto& value = effect.value;
  if (effect.kind != Kind::kVoice && effect.voice_locale) return false;
  switch (effect.kind) {
    case Kind::kSayAs:
      return one_of(value, kSayAsValues);
    case Kind::kMute:
    case Kind::kBeep:
    case Kind::kSoft:
    case Kind::kBreath:
    case Kind::kWhisper:
    case Kind::kDrc:
      return !value;
    case Kind::kRate:
      return is_number_within(value, 0.5f, 2.0f);
    case Kind::kPitch:
    case Kind::kTimbre:
      return is_number_within(value, -1.0f, 1.0f);
    case Kind::kVolume:
      return is_number_within(value, 0.0f, 1.0f);
    case Kind::kEmphasis:
      return one_of(value, kEmphasisValues);
    case Kind::kStyle:
    case Kind::kVoiceEffect:
      return has_bytes(value, 1, 64);
    case Kind::kVoice:
      return has_bytes(value, 1, 256) && effect.voice_locale &&
             database::validate_locale(*effect.voice_locale).has_value();
  }
  return false;
}

// Comparing with the direct predecessor is enough: an accepted effect either repeats that range or
// starts at or after its end, so ends never go backwards along the list. After (0,5), the ranges
// (0,5) and (5,9) pass while (3,8) and (0,6) fail.
Result<void> validate_effect(const TtsTextEffect& effect, const TtsTextEffect* previous,
                             size_t text_chars) {
  auto bad = [] { return fail(validation_error("tts_text_effect")); };
  // Refuses an empty range such as (3,3) as well as a reversed one.
  if (!(effect.start < effect.end)) return bad();
  if (previous != nullptr && effect.start < previous->end &&
      !(effect.start == previous->start && effect.end == previous->end)) {
    return bad();
  }
  if (effect.end > text_chars) return bad();
  const size_t max_value = effect.kind == Kind::kVoice ? 256 : 128;
  // This cap comes before the rule for the kind, so an overlong string never reaches the number
  // parser.
  if (effect.value && effect.value->size() > max_value) return bad();
  if (!value_rule_holds(effect)) return bad();
  return {};
}

// Reads both optionals unchecked, so the caller must have tested them. The locale may equal the
// main language or one of the extra languages, but only by exact spelling.
bool voice_speaks(const VoiceSummary& candidate, const TtsTextEffect& effect,
                  std::string_view engine_id) {
  return candidate.id == *effect.value && candidate.engine_id == engine_id &&
         (candidate.language == *effect.voice_locale ||
          contains(candidate.languages, *effect.voice_locale));
}

// The kind decides who must agree: say-as, mute and beep need both engine and voice, while rate,
// pitch and volume need the engine alone. A rate effect of 1 still needs rate support, since no
// neutral value is excused here.
Result<void> check_effect(const SynthesisRequest& request, const TtsTextEffect& effect,
                          const VoiceSummary& voice, const provider::TtsCapabilities& caps,
                          std::span<const VoiceSummary> voices) {
  bool ok = true;
  switch (effect.kind) {
    case Kind::kSayAs:
      ok = caps.supports_say_as && voice.supports_say_as;
      break;
    case Kind::kMute:
    case Kind::kBeep:
      ok = caps.supports_text_effects && voice.supports_text_effects;
      break;
    case Kind::kRate:
      ok = caps.supports_rate;
      break;
    case Kind::kPitch:
      ok = caps.supports_pitch;
      break;
    case Kind::kVolume:
      ok = caps.supports_volume;
      break;
    // Emphasis is not refused here: where the engine or the speaking voice lacks it,
    // mark_local_emphasis turns it into a local value, which has to happen before segments are
    // planned.
    case Kind::kEmphasis:
    case Kind::kSoft:
    case Kind::kBreath:
    case Kind::kWhisper:
    case Kind::kDrc:
    case Kind::kTimbre:
      break;
    case Kind::kStyle:
      ok = caps.supports_styles && effect.value && contains(voice.styles, *effect.value);
      break;
    case Kind::kVoiceEffect:
      ok = request.engine_id == "amazon" && caps.supports_voice_effects && effect.value &&
           contains(voice.effects, *effect.value);
      break;
    case Kind::kVoice:
      // The optionals are tested first because voice_speaks dereferences them. An empty voice list
      // refuses any voice span.
      ok = effect.value && effect.voice_locale &&
           std::any_of(voices.begin(), voices.end(), [&](const VoiceSummary& candidate) {
             return voice_speaks(candidate, effect, request.engine_id);
           });
      break;
  }
  if (!ok) return fail(validation_error("unsupported_tts_feature"));
  return {};
}

// Byte offsets of every character start of text, and its end.
std::vector<size_t> char_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and start no character. For "aé", three
    // bytes long, the result is 0, 1 and the end offset 3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  return offsets;
}

}  // namespace

// Returns the first broken limit. The request's own fields come before the effects, so the error
// names synthesis even when an effect is wrong too.
Result<void> validate_synthesis_request(const SynthesisRequest& request) {
  auto bad = [] { return fail(validation_error("synthesis")); };
  // Counted in characters because effect ranges are; the same count is the upper bound for each
  // effect's end.
  const size_t text_chars = provider::count_chars(request.text);
  if (text_chars > kMaxRequestChars) return bad();
  if (request.voice_id.empty()) return bad();
  if (!within(request.rate, 0.5f, 2.0f)) return bad();
  if (!within(request.pitch, -1.0f, 1.0f)) return bad();
  if (!within(request.volume, 0.0f, 1.0f)) return bad();
  if (request.word_pause_ms > 2000) return bad();
  if (!within(request.style_degree, 0.01f, 2.0f)) return bad();
  if (request.text_effects.size() > 100) return bad();
  const TtsTextEffect* previous = nullptr;
  for (const TtsTextEffect& effect : request.text_effects) {
    if (auto ok = validate_effect(effect, previous, text_chars); !ok) return ok;
    previous = &effect;
  }
  return {};
}

// Controls are tested first, then request-wide features, then single effects, and the first
// refusal is returned. A control at its neutral value needs no support from the engine.
Result<void> check_engine_capabilities(const SynthesisRequest& request, const VoiceSummary& voice,
                                       const provider::TtsCapabilities& caps,
                                       std::span<const VoiceSummary> voices) {
  auto control = [] { return fail(validation_error("unsupported_tts_control")); };
  auto feature = [] { return fail(validation_error("unsupported_tts_feature")); };
  if (changed(request.rate, 1.0f) && !caps.supports_rate) return control();
  if (changed(request.pitch, 0.0f) && !caps.supports_pitch) return control();
  if (changed(request.volume, 1.0f) && !caps.supports_volume) return control();
  const std::string format(enum_text(request.output_format));
  if (!contains(caps.output_formats, format)) return feature();
  if (request.style && !(caps.supports_styles && contains(voice.styles, *request.style))) {
    return feature();
  }
  if (request.voice_effect &&
      !(caps.supports_voice_effects && contains(voice.effects, *request.voice_effect))) {
    return feature();
  }
  // Unlike an emphasis effect, which check_effect lets through, request-wide emphasis is refused
  // unless both engine and voice have it.
  if (request.emphasis != Emphasis::kNone && !(caps.supports_emphasis && voice.supports_emphasis)) {
    return feature();
  }
  for (const TtsTextEffect& effect : request.text_effects) {
    if (auto ok = check_effect(request, effect, voice, caps, voices); !ok) return ok;
  }
  return {};
}

// Edits values in place and leaves ranges and order alone. Run it after
// validate_synthesis_request, which refuses the "local:" form.
void mark_local_emphasis(std::vector<TtsTextEffect>& effects, const VoiceSummary& voice,
                         bool engine_supports_emphasis, std::span<const VoiceSummary> voices) {
  for (TtsTextEffect& effect : effects) {
    // Skipping values that already carry a local level keeps a second run from adding another
    // prefix.
    if (effect.kind != Kind::kEmphasis || audio::local_emphasis_level(effect)) continue;
    const VoiceSummary* speaker = &voice;
    auto span_voice = std::find_if(effects.begin(), effects.end(), [&](const TtsTextEffect& e) {
      return e.kind == Kind::kVoice && e.start == effect.start && e.end == effect.end;
    });
    // The request's voice remains the speaker when no voice span has exactly this range, or when
    // the span's id is not in the list.
    if (span_voice != effects.end() && span_voice->value && !voices.empty()) {
      auto found = std::find_if(voices.begin(), voices.end(),
                                [&](const VoiceSummary& v) { return v.id == *span_voice->value; });
      if (found != voices.end()) speaker = &*found;
    }
    if (engine_supports_emphasis && speaker->supports_emphasis) continue;
    if (effect.value) effect.value = "local:" + *effect.value;
  }
}

// Cuts the text at the effect boundaries, rewrites gaps and spans in turn, and notes the character
// count before and after each span as its new range. The effects must be sorted without partial
// overlap, as validation ensures.
Result<void> apply_pronunciations(database::Database& database, std::string_view engine_id,
                                  SynthesisRequest& request) {
  auto rewrite = [&](std::string_view piece) -> Result<std::string> {
    if (piece.empty()) return std::string();
    return database::rewrite_with_pronunciations(database, request.project_id, request.locale,
                                                 engine_id, piece);
  };
  // Without effects there are no boundaries to respect, so the whole text is rewritten as one
  // piece.
  if (request.text_effects.empty()) {
    auto text = rewrite(request.text);
    if (!text) return fail(text.error());
    request.text = std::move(*text);
    return {};
  }

  // A view into request.text, so that string must stay untouched until the last piece is
  // rewritten.
  const std::string_view text = request.text;
  const std::vector<size_t> offsets = char_offsets(text);
  const size_t chars = offsets.size() - 1;
  // Clamping both positions to the text keeps the offset lookups in bounds, and a reversed range
  // gives an empty slice.
  auto slice = [&](uint64_t from, uint64_t to) {
    from = std::min<uint64_t>(from, chars);
    to = std::min<uint64_t>(std::max(from, to), chars);
    return text.substr(offsets[from], offsets[to] - offsets[from]);
  };

  std::string rewritten;
  std::uint64_t rewritten_chars = 0;
  std::vector<TtsTextEffect> moved;
  moved.reserve(request.text_effects.size());
  auto append = [&](std::string_view piece) -> Result<void> {
    auto done = rewrite(piece);
    if (!done) return fail(done.error());
    rewritten_chars += provider::count_chars(*done);
    rewritten += *done;
    return {};
  };

  std::uint64_t last_end = 0;
  const auto& effects = request.text_effects;
  // With Dr replaced by Doctor, "dr. Drake" and an effect over (4,9) give the gap "Doctor. " of 8
  // characters and the span "Doctorake" of 9, so the effect moves to (8,17).
  for (size_t i = 0; i < effects.size();) {
    const std::uint64_t start = effects[i].start, end = effects[i].end;
    if (auto gap = append(slice(last_end, start)); !gap) return gap;
    const std::uint64_t new_start = rewritten_chars;
    if (auto own = append(slice(start, end)); !own) return own;
    // Effects sharing a range move together, so their text is rewritten once. The effect at i
    // matches itself, which guarantees progress.
    for (; i < effects.size() && effects[i].start == start && effects[i].end == end; ++i) {
      TtsTextEffect copy = effects[i];
      copy.start = new_start;
      copy.end = rewritten_chars;
      moved.push_back(std::move(copy));
    }
    last_end = end;
  }
  if (auto tail = append(slice(last_end, chars)); !tail) return tail;
  // Reached only when no piece failed, which is what leaves the request unchanged on error. The
  // view text is no longer valid after this assignment.
  request.text = std::move(rewritten);
  request.text_effects = std::move(moved);
  return {};
}

}  // namespace quorlen::synthesis

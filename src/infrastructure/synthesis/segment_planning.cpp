/*
 * Turns one request into an ordered list of smaller requests, each with one set of voice and
 * prosody fields, and counts their units of work. Without word pauses the text is cut at effect
 * ranges, if at all; with pauses it is also cut at word starts, and a segment records the pause
 * that follows it. Where the text is cut, an effect is either folded into the segment's own fields
 * or kept as an effect of that segment. The remaining functions separate locally rendered effects
 * from what the engine receives.
 */
#include "infrastructure/synthesis/segment_planning.h"

#include <algorithm>
#include <cfloat>
#include <limits>

#include "infrastructure/audio/local_emphasis.h"
#include "infrastructure/provider/capabilities.h"
#include "infrastructure/provider/provider_endpoints.h"
#include "infrastructure/provider/speech_markup.h"
#include "infrastructure/provider/unicode_text.h"
#include "infrastructure/synthesis/word_breaks.h"

namespace quorlen::synthesis {
namespace {

using Kind = TtsTextEffectKind;
using Chars = std::span<const char32_t>;

// True for the effects that need a segment of their own. The others, such as say-as or mute, can
// stay as ranges inside a longer text, and so can emphasis until it has been marked local.
bool is_split_kind(const TtsTextEffect& effect) {
  switch (effect.kind) {
    case Kind::kRate:
    case Kind::kPitch:
    case Kind::kVolume:
    case Kind::kSoft:
    case Kind::kBreath:
    case Kind::kWhisper:
    case Kind::kDrc:
    case Kind::kTimbre:
    case Kind::kVoice:
      return true;
    case Kind::kEmphasis:
      return audio::local_emphasis_level(effect).has_value();
    default:
      return false;
  }
}

// The request without its text and effects; every segment is a copy of it, so
// the whole text is never copied once per segment.
SynthesisRequest segment_template(const SynthesisRequest& request) {
  // The fields are copied by hand: one added to SynthesisRequest but not here would silently fall
  // back to its default in the segments built from this shell.
  SynthesisRequest shell;
  shell.project_id = request.project_id;
  shell.voice_id = request.voice_id;
  shell.engine_id = request.engine_id;
  shell.cloud_acknowledged = request.cloud_acknowledged;
  shell.locale = request.locale;
  shell.selection_mode = request.selection_mode;
  shell.rate = request.rate;
  shell.pitch = request.pitch;
  shell.volume = request.volume;
  shell.word_pause_ms = request.word_pause_ms;
  shell.output_format = request.output_format;
  shell.style = request.style;
  shell.style_degree = request.style_degree;
  shell.emphasis = request.emphasis;
  shell.voice_effect = request.voice_effect;
  return shell;
}

std::string encode(Chars chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) provider::append_utf8(out, c);
  return out;
}

// Returns a view into the same characters, so the decoded text must outlive it. An all-blank range
// gives an empty view.
Chars trim(Chars chars) {
  size_t begin = 0, end = chars.size();
  while (begin < end && provider::is_white_space(chars[begin])) ++begin;
  while (end > begin && provider::is_white_space(chars[end - 1])) --end;
  return chars.subspan(begin, end - begin);
}

// Positions past the end are clamped and a reversed range becomes empty, so subspan stays within
// its bounds.
Chars slice(Chars chars, std::uint64_t from, std::uint64_t to) {
  from = std::min<std::uint64_t>(from, chars.size());
  to = std::min<std::uint64_t>(std::max(from, to), chars.size());
  return chars.subspan(from, to - from);
}

// Adds the text between effects as a segment without effects. A blank range is dropped, but the
// spaces around other text are kept.
void split_plain_range(const SynthesisRequest& shell, Chars range,
                       std::vector<SynthesisRequest>& segments) {
  if (trim(range).empty()) return;
  SynthesisRequest segment = shell;
  segment.text = encode(range);
  segments.push_back(std::move(segment));
}

}  // namespace

// Accepts any finite float, since the range for each kind is enforced earlier by
// validate_synthesis_request.
Result<float> parse_effect_value_f32(const std::optional<std::string>& value) {
  auto number = provider::parse_effect_number(value, -FLT_MAX, FLT_MAX);
  if (!number) return fail(validation_error("tts_text_effect"));
  return *number;
}

// Folds an effect into a segment that it covers completely. A failure can leave the segment with
// earlier effects already applied, so callers give up the whole split.
Result<void> apply_text_effect_to_segment(SynthesisRequest& segment, const TtsTextEffect& effect,
                                          std::uint64_t length) {
  switch (effect.kind) {
    case Kind::kRate:
    case Kind::kPitch:
    case Kind::kVolume: {
      auto value = parse_effect_value_f32(effect.value);
      if (!value) return fail(value.error());
      // The effect's value replaces the request's setting and is not combined with it: a request
      // rate of 1.2 with a rate effect of 0.8 gives 0.8.
      float& field = effect.kind == Kind::kRate    ? segment.rate
                     : effect.kind == Kind::kPitch ? segment.pitch
                                                   : segment.volume;
      field = *value;
      return {};
    }
    case Kind::kVoice:
      if (!effect.value || !effect.voice_locale) return fail(validation_error("tts_text_effect"));
      segment.voice_id = *effect.value;
      segment.locale = *effect.voice_locale;
      return {};
    default:
      // Positions restart at 0 because the segment has its own text; length is that text's size in
      // characters.
      segment.text_effects.push_back(
          TtsTextEffect{0, length, effect.kind, effect.value, effect.voice_locale});
      return {};
  }
}

// Adjusts the segment's prosody for a local emphasis; with several, the last one decides. Call it
// after all effects are applied, since a rate, pitch or volume effect would overwrite the
// adjustment.
void apply_local_emphasis_prosody(SynthesisRequest& segment) {
  std::optional<int> level;
  for (const TtsTextEffect& effect : segment.text_effects) {
    if (auto l = audio::local_emphasis_level(effect)) level = l;
  }
  if (!level) return;
  struct Prosody {
    float rate, pitch, volume;
  };
  // Indexed by level minus 1, so the level must be from 1 to 3.
  constexpr Prosody kLevels[] = {{1.1f, -0.06f, 0.72f}, {0.92f, 0.05f, 1.0f}, {0.78f, 0.12f, 1.0f}};
  const Prosody& p = kLevels[*level - 1];
  // Rate and volume are scaled while pitch is shifted, then each is clamped to the range a request
  // may have. At level 3 a rate of 1.0 becomes 0.78, and a rate of 0.6 gives 0.468, raised to 0.5.
  segment.rate = std::clamp(segment.rate * p.rate, 0.5f, 2.0f);
  segment.pitch = std::clamp(segment.pitch + p.pitch, -1.0f, 1.0f);
  segment.volume = std::clamp(segment.volume * p.volume, 0.0f, 1.0f);
}

// Without an effect that needs splitting, the request comes back whole, ranges included. Otherwise
// every distinct effect range becomes a segment: a rate effect over (6,11) of "Hello brave world"
// gives "Hello ", "brave" and " world".
Result<std::vector<SynthesisRequest>> split_by_text_effects(const SynthesisRequest& request) {
  const auto& effects = request.text_effects;
  if (std::none_of(effects.begin(), effects.end(), is_split_kind)) {
    return std::vector<SynthesisRequest>{request};
  }
  // Checked as soon as splitting is needed, even if only one segment would result.
  if (request.output_format != AudioFormat::kWav) {
    return fail(validation_error("multi_voice_output_format"));
  }
  const std::vector<char32_t> decoded = provider::decode_utf8(request.text);
  const Chars chars(decoded);
  const SynthesisRequest shell = segment_template(request);

  std::vector<SynthesisRequest> segments;
  std::uint64_t cursor = 0;
  for (size_t i = 0; i < effects.size();) {
    const std::uint64_t start = effects[i].start, end = effects[i].end;
    if (cursor < start) split_plain_range(shell, slice(chars, cursor, start), segments);
    const Chars span = slice(chars, start, end);
    SynthesisRequest segment = shell;
    segment.text = encode(span);
    // Collects the effects of one range into one segment. This depends on equal ranges being
    // neighbours in the list, as validation ensures.
    for (; i < effects.size() && effects[i].start == start && effects[i].end == end; ++i) {
      if (auto applied = apply_text_effect_to_segment(segment, effects[i], end - start); !applied) {
        return fail(applied.error());
      }
    }
    apply_local_emphasis_prosody(segment);
    // A blank span yields no segment, but its effects were still applied above, so a bad value in
    // it fails the split.
    if (!trim(span).empty()) segments.push_back(std::move(segment));
    cursor = std::max(cursor, end);
  }
  if (cursor < chars.size()) split_plain_range(shell, slice(chars, cursor, chars.size()), segments);
  if (segments.empty()) return fail(validation_error("text"));
  return segments;
}

// With a pause set, each segment ends at a word start, an effect boundary or the end of the text.
// "Hello brave world" has word starts at 6 and 12, so the cuts 0, 6, 12 and 17 give three
// segments, the first two followed by a pause.
Result<std::vector<SynthesisRequest>> split_synthesis_segments(const SynthesisRequest& request) {
  if (request.word_pause_ms == 0) return split_by_text_effects(request);

  const std::vector<char32_t> decoded = provider::decode_utf8(request.text);
  const Chars chars(decoded);
  const size_t n = chars.size();

  // Word starts: where every word but the first begins.
  std::vector<bool> word_start(n + 1, false);
  bool any_word = false;
  const std::vector<size_t> breaks = word_boundaries(chars);
  for (size_t k = 0; k + 1 < breaks.size(); ++k) {
    if (!contains_word(chars.subspan(breaks[k], breaks[k + 1] - breaks[k]))) continue;
    // The first word is left out because a pause belongs between words, not before the text.
    if (any_word) word_start[breaks[k]] = true;
    any_word = true;
  }
  // With no word there is nothing to pause between, so the pause is cleared and only the effects
  // decide the split.
  if (!any_word) {
    SynthesisRequest unpaused = request;
    unpaused.word_pause_ms = 0;
    return split_by_text_effects(unpaused);
  }

  std::vector<std::uint64_t> cuts = {0, n};
  for (size_t i = 0; i <= n; ++i) {
    if (word_start[i]) cuts.push_back(i);
  }
  for (const TtsTextEffect& effect : request.text_effects) {
    cuts.push_back(std::min<std::uint64_t>(effect.start, n));
    cuts.push_back(std::min<std::uint64_t>(effect.end, n));
  }
  // Sorted, distinct cuts make each piece non-empty and leave no effect boundary inside one, so an
  // effect either covers a piece completely or misses it.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  const SynthesisRequest shell = segment_template(request);
  std::vector<SynthesisRequest> segments;
  std::string held;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::uint64_t u = cuts[k], v = cuts[k + 1];
    const Chars piece = trim(slice(chars, u, v));
    // A pause follows the piece only if a new word starts at its end; a cut made by an effect
    // inside a word adds none.
    const bool pause = word_start[v];
    if (!contains_word(piece)) {
      if (segments.empty()) {
        held += encode(piece);
      } else {
        // Punctuation cut off by an effect rejoins the text before it and hands over its pause.
        // With an effect over (0,2) of "Hi, you", the piece "Hi" has no pause; the comma then
        // makes it "Hi," and, as a word starts at 4, sets the pause.
        segments.back().text += encode(piece);
        if (pause) segments.back().word_pause_ms = request.word_pause_ms;
      }
      continue;
    }
    SynthesisRequest segment = shell;
    segment.text = encode(piece);
    segment.word_pause_ms = pause ? request.word_pause_ms : 0;
    for (const TtsTextEffect& effect : request.text_effects) {
      if (effect.start > u || effect.end < v) continue;
      // A breath belongs to the last piece of its span only.
      if (effect.kind == Kind::kBreath && effect.end != v) continue;
      if (auto applied = apply_text_effect_to_segment(segment, effect, piece.size()); !applied) {
        return fail(applied.error());
      }
    }
    apply_local_emphasis_prosody(segment);
    segments.push_back(std::move(segment));
  }
  if (segments.empty()) return fail(validation_error("text"));
  segments.back().text += held;
  // Nothing follows the last segment, so it must not end in a pause.
  segments.back().word_pause_ms = 0;
  return segments;
}

// Unlike is_split_kind, leaves out rate, pitch, volume and voice, which become fields of the
// segment and go to the engine.
bool is_local_effect(const TtsTextEffect& effect) {
  switch (effect.kind) {
    case Kind::kSoft:
    case Kind::kBreath:
    case Kind::kWhisper:
    case Kind::kDrc:
    case Kind::kTimbre:
      return true;
    case Kind::kEmphasis:
      return audio::local_emphasis_level(effect).has_value();
    default:
      return false;
  }
}

// Moves the caller's span past what it has examined, so repeated calls walk the list once. The
// result is a copy and does not depend on the list afterwards.
std::optional<TtsTextEffect> next_local_effect(std::span<const TtsTextEffect>& rest) {
  while (!rest.empty()) {
    const TtsTextEffect& effect = rest.front();
    rest = rest.subspan(1);
    if (is_local_effect(effect)) return effect;
  }
  return std::nullopt;
}

std::vector<TtsTextEffect> collect_local_effects(const SynthesisRequest& segment) {
  std::vector<TtsTextEffect> local;
  std::span<const TtsTextEffect> rest(segment.text_effects);
  while (auto effect = next_local_effect(rest)) local.push_back(std::move(*effect));
  return local;
}

// The counterpart of collect_local_effects: both use is_local_effect, so an effect lands on
// exactly one side.
SynthesisRequest without_local_effects(const SynthesisRequest& segment) {
  SynthesisRequest engine = segment;
  std::erase_if(engine.text_effects, is_local_effect);
  return engine;
}

// A single pause or local effect in any segment is enough; an empty list needs nothing.
bool needs_local_processing(std::span<const SynthesisRequest> segments) {
  return std::any_of(segments.begin(), segments.end(), [](const SynthesisRequest& segment) {
    return segment.word_pause_ms != 0 ||
           std::any_of(segment.text_effects.begin(), segment.text_effects.end(), is_local_effect);
  });
}

// The native engine counts one unit for any text that is not blank and none for a blank one; other
// engines count the chunks their text is divided into.
Result<std::int64_t> count_segment_units(const SynthesisRequest& segment) {
  if (segment.engine_id == provider::kNativeEngineId) {
    return provider::trim_white_space(segment.text).empty() ? 0 : 1;
  }
  auto chunks = provider::chunk_text_for_provider(segment);
  if (!chunks) return fail(chunks.error());
  // Compared as unsigned before the cast, because a larger count would not fit the signed result.
  if (*chunks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(validation_error("progress"));
  }
  return static_cast<std::int64_t>(*chunks);
}

Result<std::int64_t> count_job_units(std::span<const SynthesisRequest> segments) {
  std::int64_t total = 0;
  for (const SynthesisRequest& segment : segments) {
    auto units = count_segment_units(segment);
    if (!units) return fail(units.error());
    // The builtin reports overflow instead of leaving it undefined, and the partial total is then
    // discarded. An empty list counts 0.
    if (__builtin_add_overflow(total, *units, &total)) return fail(validation_error("progress"));
  }
  return total;
}

}  // namespace quorlen::synthesis

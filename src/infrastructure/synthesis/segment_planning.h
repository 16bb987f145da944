#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/app_error.h"
#include "common/records/synthesis_request.h"

// Segment planning: one validated request (after the pronunciation pass) becomes
// the ordered segment requests an engine speaks one after another, each a copy of
// the request with its own text, values and whole-text effects. The same request
// always gives the same list. Failures are validation_failed naming
// "multi_voice_output_format", "text" or "tts_text_effect".
namespace quorlen::synthesis {

// The entry point: word pauses split at word starts, effects at their spans.
Result<std::vector<SynthesisRequest>> split_synthesis_segments(const SynthesisRequest& request);

// The split by effect spans alone (word pauses are not looked at): the request
// itself when no effect needs a split, else one segment per span and per stretch
// between spans that holds more than white space.
Result<std::vector<SynthesisRequest>> split_by_text_effects(const SynthesisRequest& request);

// Changes a segment of `length` characters as the effect's kind says: rate, pitch
// and volume replace the segment's value, voice its voice and locale; every other
// kind is carried as an effect over the whole segment.
Result<void> apply_text_effect_to_segment(SynthesisRequest& segment, const TtsTextEffect& effect,
                                          std::uint64_t length);

// A finite float read by the effect number grammar; field "tts_text_effect" else.
Result<float> parse_effect_value_f32(const std::optional<std::string>& value);

// Scales rate, pitch and volume by the level of the segment's last local emphasis
// mark, then clamps them; a segment without one is unchanged.
void apply_local_emphasis_prosody(SynthesisRequest& segment);

// soft, breath, whisper, drc, timbre and local emphasis: rendered after synthesis.
bool is_local_effect(const TtsTextEffect& effect);

// The next local effect of rest, as a copy, with rest moved past it; none at the end.
std::optional<TtsTextEffect> next_local_effect(std::span<const TtsTextEffect>& rest);

// Every local effect of the segment, in order.
std::vector<TtsTextEffect> collect_local_effects(const SynthesisRequest& segment);

// The segment as the engine gets it: its effects without the local ones.
SynthesisRequest without_local_effects(const SynthesisRequest& segment);

// True when some segment has a word pause or a local effect: every segment then
// goes through the audio effects before it is joined.
bool needs_local_processing(std::span<const SynthesisRequest> segments);

// Units of progress of one segment: its provider chunks on a cloud engine, else 1
// for text that is not blank and 0 for blank text. Field "progress" when the count
// does not fit.
Result<std::int64_t> count_segment_units(const SynthesisRequest& segment);

// The job's total_units: the sum over its segments.
Result<std::int64_t> count_job_units(std::span<const SynthesisRequest> segments);

}  // namespace quorlen::synthesis

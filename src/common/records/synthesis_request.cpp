/*
 * Turns synthesis and preview requests into compact JSON objects and reads them back. The write
 * functions emit the members in a fixed order and hand shared parts to the field helpers; the
 * Decoder specializations list the same members in kFields tables and leave the work to
 * read_record. The order of a table matters, because a record may also arrive as an array whose
 * elements are matched by position. A member added to a record belongs in both its writer and its
 * table, at the same place.
 */
#include "common/records/synthesis_request.h"

namespace quorlen {

void serialize_emphasis_field(json::Writer& out, Emphasis emphasis) {
  out.member("emphasis", enum_text(emphasis));
}

// The caller gives the key because the records differ: a request writes "outputFormat", the
// project settings write "exportFormat".
void serialize_audio_format_field(json::Writer& out, std::string_view name, AudioFormat format) {
  out.member(name, enum_text(format));
}

// An absent value or voice_locale is still written, as null, so an effect always carries the same
// five keys.
void write_text_effect(json::Writer& out, const TtsTextEffect& effect) {
  out.begin_object();
  out.member("start", effect.start);
  out.member("end", effect.end);
  out.member("kind", enum_text(effect.kind));
  out.member("value", effect.value);
  out.member("voiceLocale", effect.voice_locale);
  out.end_object();
}

// With no effects the key stays and holds an empty array.
void serialize_text_effects_field(json::Writer& out, std::span<const TtsTextEffect> effects) {
  out.key("textEffects");
  out.begin_array();
  for (const TtsTextEffect& effect : effects) write_text_effect(out, effect);
  out.end_array();
}

void write_synthesis_request(json::Writer& out, const SynthesisRequest& r) {
  out.begin_object();
  out.member("projectId", r.project_id);
  out.member("text", r.text);
  out.member("voiceId", r.voice_id);
  out.member("engineId", r.engine_id);
  out.member("cloudAcknowledged", r.cloud_acknowledged);
  out.member("locale", r.locale);
  out.member("selectionMode", enum_text(r.selection_mode));
  out.member("rate", r.rate);
  out.member("pitch", r.pitch);
  out.member("volume", r.volume);
  out.member("wordPauseMs", r.word_pause_ms);
  serialize_audio_format_field(out, "outputFormat", r.output_format);
  out.member("style", r.style);
  out.member("styleDegree", r.style_degree);
  serialize_emphasis_field(out, r.emphasis);
  out.member("voiceEffect", r.voice_effect);
  serialize_text_effects_field(out, r.text_effects);
  out.end_object();
}

// Same order as a synthesis request, less selectionMode and outputFormat, which a preview does not
// have.
void write_preview_request(json::Writer& out, const PreviewRequest& r) {
  out.begin_object();
  out.member("projectId", r.project_id);
  out.member("text", r.text);
  out.member("voiceId", r.voice_id);
  out.member("engineId", r.engine_id);
  out.member("cloudAcknowledged", r.cloud_acknowledged);
  out.member("locale", r.locale);
  out.member("rate", r.rate);
  out.member("pitch", r.pitch);
  out.member("volume", r.volume);
  out.member("wordPauseMs", r.word_pause_ms);
  out.member("style", r.style);
  out.member("styleDegree", r.style_degree);
  serialize_emphasis_field(out, r.emphasis);
  out.member("voiceEffect", r.voice_effect);
  serialize_text_effects_field(out, r.text_effects);
  out.end_object();
}

std::string serialize_synthesis_request(const SynthesisRequest& request) {
  json::Writer out;
  write_synthesis_request(out, request);
  return out.take();
}

namespace json {

ReadResult<TtsTextEffect> Decoder<TtsTextEffect>::read(const Value& value,
                                                       const ReadContext& context) {
  using E = TtsTextEffect;
  // An object may omit value, but an array must hold its place, with null if need be:
  // [0,4,"mute",null] reads and [0,4,"mute"] does not. voiceLocale may be left off in both forms.
  static constexpr std::array kFields{
      field<&E::start>("start", Need::kRequired),
      field<&E::end>("end", Need::kRequired),
      field<&E::kind>("kind", Need::kRequired),
      field<&E::value>("value", Need::kOptional),
      field<&E::voice_locale>("voiceLocale", Need::kDefault),
  };
  return read_record<E>(value, context, "TtsTextEffect", kFields);
}

ReadResult<SynthesisRequest> Decoder<SynthesisRequest>::read(const Value& value,
                                                             const ReadContext& context) {
  using R = SynthesisRequest;
  // Need::kDefault keeps the struct's initial value when the member is absent. It does not admit
  // null, so "locale":null is refused, while style and voiceEffect take null because they are
  // std::optional. In the array form volume, in tenth place, is the last field without a default,
  // so the shortest accepted array has ten elements, and engineId to selectionMode cannot be
  // skipped there.
  static constexpr std::array kFields{
      field<&R::project_id>("projectId", Need::kRequired),
      field<&R::text>("text", Need::kRequired),
      field<&R::voice_id>("voiceId", Need::kRequired),
      field<&R::engine_id>("engineId", Need::kDefault),
      field<&R::cloud_acknowledged>("cloudAcknowledged", Need::kDefault),
      field<&R::locale>("locale", Need::kDefault),
      field<&R::selection_mode>("selectionMode", Need::kDefault),
      field<&R::rate>("rate", Need::kRequired),
      field<&R::pitch>("pitch", Need::kRequired),
      field<&R::volume>("volume", Need::kRequired),
      field<&R::word_pause_ms>("wordPauseMs", Need::kDefault),
      field<&R::output_format>("outputFormat", Need::kDefault),
      field<&R::style>("style", Need::kDefault),
      field<&R::style_degree>("styleDegree", Need::kDefault),
      field<&R::emphasis>("emphasis", Need::kDefault),
      field<&R::voice_effect>("voiceEffect", Need::kDefault),
      field<&R::text_effects>("textEffects", Need::kDefault),
  };
  return read_record<R>(value, context, "SynthesisRequest", kFields);
}

ReadResult<PreviewRequest> Decoder<PreviewRequest>::read(const Value& value,
                                                         const ReadContext& context) {
  using R = PreviewRequest;
  // Here locale has no default, unlike in SynthesisRequest, and projectId may be absent or null.
  // In an array projectId still takes the first place, so the shortest one runs as far as volume,
  // nine elements: [null,"t","v","",false,"en",1,0,1].
  static constexpr std::array kFields{
      field<&R::project_id>("projectId", Need::kOptional),
      field<&R::text>("text", Need::kRequired),
      field<&R::voice_id>("voiceId", Need::kRequired),
      field<&R::engine_id>("engineId", Need::kDefault),
      field<&R::cloud_acknowledged>("cloudAcknowledged", Need::kDefault),
      field<&R::locale>("locale", Need::kRequired),
      field<&R::rate>("rate", Need::kRequired),
      field<&R::pitch>("pitch", Need::kRequired),
      field<&R::volume>("volume", Need::kRequired),
      field<&R::word_pause_ms>("wordPauseMs", Need::kDefault),
      field<&R::style>("style", Need::kDefault),
      field<&R::style_degree>("styleDegree", Need::kDefault),
      field<&R::emphasis>("emphasis", Need::kDefault),
      field<&R::voice_effect>("voiceEffect", Need::kDefault),
      field<&R::text_effects>("textEffects", Need::kDefault),
  };
  return read_record<R>(value, context, "PreviewRequest", kFields);
}

}  // namespace json
}  // namespace quorlen

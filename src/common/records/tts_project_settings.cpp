/*
 * Reads a project's speech settings from JSON text or from a parsed value and writes them back as
 * one compact object. Both readers end in the same Decoder, so they share its rules on missing
 * fields, nulls and array length; text must also parse as a whole. The writer reuses the field
 * helpers of the synthesis request for format, emphasis and text effects, which keeps those parts
 * alike in both records.
 */
#include "common/records/tts_project_settings.h"

namespace quorlen {

json::ReadResult<TtsProjectSettings> read_tts_project_settings_text(std::string_view text) {
  return json::read_text<TtsProjectSettings>(text);
}

json::ReadResult<TtsProjectSettings> read_tts_project_settings_value(const json::Value& value) {
  return json::read_value<TtsProjectSettings>(value);
}

void write_tts_project_settings(json::Writer& out, const TtsProjectSettings& s) {
  out.begin_object();
  out.member("engineId", s.engine_id);
  out.member("voiceId", s.voice_id);
  out.member("localeFilter", s.locale_filter);
  out.member("rate", s.rate);
  out.member("pitch", s.pitch);
  out.member("volume", s.volume);
  out.member("wordPauseMs", s.word_pause_ms);
  serialize_audio_format_field(out, "exportFormat", s.export_format);
  out.member("style", s.style);
  out.member("styleDegree", s.style_degree);
  serialize_emphasis_field(out, s.emphasis);
  out.member("voiceEffect", s.voice_effect);
  out.member("sayAs", s.say_as);
  serialize_text_effects_field(out, s.text_effects);
  out.end_object();
}

// Builds the object in a writer of its own and then appends it, so whatever out held before stays
// in front.
void serialize_tts_project_settings(const TtsProjectSettings& settings, std::string& out) {
  json::Writer writer;
  write_tts_project_settings(writer, settings);
  out += writer.str();
}

namespace json {

// An object may leave out style or voiceEffect, and they then read as empty; another absent member
// is an error such as "missing field `rate`". Unknown members are ignored, so they are lost when
// the settings are written back.
ReadResult<TtsProjectSettings> Decoder<TtsProjectSettings>::read(const Value& value,
                                                                 const ReadContext& context) {
  using S = TtsProjectSettings;
  // No defaults: in the array form every position is present, null only for
  // style and voiceEffect.
  static constexpr std::array kFields{
      field<&S::engine_id>("engineId", Need::kRequired),
      field<&S::voice_id>("voiceId", Need::kRequired),
      field<&S::locale_filter>("localeFilter", Need::kRequired),
      field<&S::rate>("rate", Need::kRequired),
      field<&S::pitch>("pitch", Need::kRequired),
      field<&S::volume>("volume", Need::kRequired),
      field<&S::word_pause_ms>("wordPauseMs", Need::kRequired),
      field<&S::export_format>("exportFormat", Need::kRequired),
      field<&S::style>("style", Need::kOptional),
      field<&S::style_degree>("styleDegree", Need::kRequired),
      field<&S::emphasis>("emphasis", Need::kRequired),
      field<&S::voice_effect>("voiceEffect", Need::kOptional),
      field<&S::say_as>("sayAs", Need::kRequired),
      field<&S::text_effects>("textEffects", Need::kRequired),
  };
  return read_record<S>(value, context, "TtsProjectSettings", kFields);
}

}  // namespace json
}  // namespace quorlen

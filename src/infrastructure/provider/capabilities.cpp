/*
 * Builds the fixed records of what each speech engine can render, and writes such a record as
 * JSON. The cloud lookup and the native engine share one builder, which turns a compact flag
 * string into the ten booleans.
 */
#include "infrastructure/provider/capabilities.h"

#include "common/json_writer.h"

namespace quorlen::provider {
namespace {

TtsCapabilities make(std::string_view id, std::string location, std::vector<std::string> formats,
                     std::uint64_t max_chars, std::string_view flags) {
  // flags: ten characters T/F in field order, rate through voice effects.
  TtsCapabilities c;
  c.engine_id = std::string(id);
  c.location = std::move(location);
  // The position in this array is the position in flags. Index 4 is timing, so the single F in
  // "TTTTFTTTTT" switches off timing alone; reordering the array changes the meaning of each flag
  // string below.
  bool* fields[] = {&c.supports_rate,         &c.supports_pitch,  &c.supports_volume,
                    &c.supports_ssml,         &c.supports_timing, &c.supports_styles,
                    &c.supports_emphasis,     &c.supports_say_as, &c.supports_text_effects,
                    &c.supports_voice_effects};
  // Reads flags by index, so the string needs at least ten characters; any character but T counts
  // as false.
  for (size_t i = 0; i < 10; ++i) *fields[i] = flags[i] == 'T';
  c.output_formats = std::move(formats);
  c.max_input_chars = max_chars;
  return c;
}

}  // namespace

Result<TtsCapabilities> cloud_engine_capabilities(std::string_view provider) {
  // Names are matched exactly, upper and lower case included.
  if (provider == "azure")
    return make(provider, "cloud", {"wav", "mp3", "ogg", "webm"}, 8000, "TTTTFTTTTT");
  if (provider == "amazon")
    return make(provider, "cloud", {"wav", "mp3", "ogg"}, 2800, "TTTTFTTTTT");
  if (provider == "openai")
    return make(provider, "cloud", {"wav", "mp3", "ogg"}, 4096, "TFFFFFFFFF");
  if (provider == "google")
    return make(provider, "cloud", {"wav", "mp3", "ogg"}, 4000, "TTTTFFTTTT");
  // The F at indexes 2, 4, 8 and 9 rules out volume, timing, text effects and voice effects.
  if (provider == "ibm")
    return make(provider, "cloud", {"wav", "mp3", "ogg", "webm"}, 4800, "TTFTFTTTFF");
  // The native engine's id ends here too, since only cloud names are listed above.
  return fail(validation_error("engine"));
}

TtsCapabilities native_engine_capabilities() {
  return make(kNativeEngineId, "local", {"wav"}, 1'000'000, "TFFFFFFFFF");
}

std::string serialize_tts_capabilities(const TtsCapabilities& c) {
  json::Writer w;
  w.begin_object()
      .member("engineId", c.engine_id)
      .member("location", c.location)
      .member("supportsRate", c.supports_rate)
      .member("supportsPitch", c.supports_pitch)
      .member("supportsVolume", c.supports_volume)
      .member("supportsSsml", c.supports_ssml)
      .member("supportsTiming", c.supports_timing)
      .member("supportsStyles", c.supports_styles)
      .member("supportsEmphasis", c.supports_emphasis)
      .member("supportsSayAs", c.supports_say_as)
      .member("supportsTextEffects", c.supports_text_effects)
      .member("supportsVoiceEffects", c.supports_voice_effects)
      .key("outputFormats")
      .begin_array();
  for (const auto& f : c.output_formats) w.value(f);
  w.end_array().member("maxInputChars", c.max_input_chars).end_object();
  return w.take();
}

}  // namespace quorlen::provider

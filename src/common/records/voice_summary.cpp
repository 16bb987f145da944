/*
 * Writes a voice to a JSON writer as one object, in a fixed sequence of calls. Each list field
 * gets its key first and then an array from the shared helper, which becomes that key's value.
 */
#include "common/records/voice_summary.h"

namespace quorlen {

void serialize_voice_summary(json::Writer& out, const VoiceSummary& voice) {
  out.begin_object();
  out.member("id", voice.id);
  out.member("displayName", voice.display_name);
  out.member("language", voice.language);
  out.member("gender", voice.gender);
  out.member("engineId", voice.engine_id);
  out.member("location", voice.location);
  out.member("quality", voice.quality);
  out.key("languages");
  texts_to_json_array(out, voice.languages);
  out.key("styles");
  texts_to_json_array(out, voice.styles);
  out.key("effects");
  texts_to_json_array(out, voice.effects);
  out.member("supportsEmphasis", voice.supports_emphasis);
  out.member("supportsSayAs", voice.supports_say_as);
  out.member("supportsTextEffects", voice.supports_text_effects);
  out.end_object();
}

// An empty list still opens and closes the array, so its key is never left without a value.
void texts_to_json_array(json::Writer& out, std::span<const std::string> texts) {
  out.begin_array();
  for (const std::string& text : texts) out.value(text);
  out.end_array();
}

}  // namespace quorlen

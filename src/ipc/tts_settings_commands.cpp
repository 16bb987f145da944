/*
 * Saves a project's speech settings after two rounds of checks and writes nothing unless both
 * pass. settings_hold applies the limits of the settings themselves, then the settings are turned
 * into a throwaway SynthesisRequest so that the synthesis rules apply to them as well. The
 * settings as received, not that request, go to the store.
 */
#include "ipc/tts_settings_commands.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/file_helpers.h"
#include "infrastructure/database/projects.h"
#include "infrastructure/provider/unicode_text.h"
#include "infrastructure/synthesis/request_validation.h"

namespace quorlen::ipc {
namespace {

constexpr std::array<std::string_view, 6> kSayAsValues = {"digits", "cardinal",   "ordinal",
                                                          "date",   "characters", "telephone"};

// Sizes are in bytes, not characters. An absent style or effect passes, and so does an empty
// voice_id, while engine_id must not be empty. say_as has to match a listed value exactly; the
// request built below does not carry it, so this is where it is checked.
bool settings_hold(const SaveTtsProjectSettingsRequest& request) {
  const TtsProjectSettings& s = request.settings;
  auto at_most = [](const std::optional<std::string>& text, size_t bytes) {
    return !text || text->size() <= bytes;
  };
  return !provider::trim_white_space(request.text).empty() && !s.engine_id.empty() &&
         s.engine_id.size() <= 256 && s.voice_id.size() <= 256 && s.locale_filter.size() <= 35 &&
         std::find(kSayAsValues.begin(), kSayAsValues.end(), s.say_as) != kSayAsValues.end() &&
         at_most(s.style, 64) && at_most(s.voice_effect, 64);
}

// The request the settings would be spoken with, for the checks only.
SynthesisRequest request_for_check(const SaveTtsProjectSettingsRequest& request) {
  const TtsProjectSettings& s = request.settings;
  SynthesisRequest r;
  r.project_id = request.project_id;
  r.text = request.text;
  r.voice_id = s.voice_id;
  r.engine_id = s.engine_id;
  // Locale, acknowledgement, selection and format are fixed values, so passing the check says
  // nothing about them.
  r.locale = "en-US";
  r.cloud_acknowledged = false;
  r.selection_mode = SelectionMode::kEntireDocument;
  r.rate = s.rate;
  r.pitch = s.pitch;
  // The settings hold volume as a percentage, the request as a factor: 75 becomes 0.75.
  r.volume = s.volume / 100.0f;
  r.word_pause_ms = s.word_pause_ms;
  r.output_format = AudioFormat::kWav;
  r.style = s.style;
  r.style_degree = s.style_degree;
  r.emphasis = s.emphasis;
  r.voice_effect = s.voice_effect;
  r.text_effects = s.text_effects;
  return r;
}

}  // namespace

Result<void> save_tts_project_settings(application::AppState& state,
                                       const SaveTtsProjectSettingsRequest& request) {
  if (auto id = validate_identifier(request.project_id); !id) return id;
  if (!settings_hold(request)) return fail(validation_error("tts_settings"));
  if (auto valid = synthesis::validate_synthesis_request(request_for_check(request)); !valid) {
    return valid;
  }
  return database::save_tts_settings_block(state.database_handle, request.project_id, request.text,
                                           request.settings);
}

}  // namespace quorlen::ipc

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/records/synthesis_request.h"
#include "common/records/tts_enums.h"

namespace quorlen {

// A project's speech configuration. Every field but style and voice_effect is
// required when read; ranges and vocabularies are checked by the caller.
struct TtsProjectSettings {
  std::string engine_id;
  std::string voice_id;
  std::string locale_filter;
  float rate = 0;
  float pitch = 0;
  float volume = 0;  // a percentage, 100 unchanged
  std::uint32_t word_pause_ms = 0;
  AudioFormat export_format = AudioFormat::kWav;
  std::optional<std::string> style;
  float style_degree = 0;
  Emphasis emphasis = Emphasis::kNone;
  std::optional<std::string> voice_effect;
  std::string say_as;
  std::vector<TtsTextEffect> text_effects;

  bool operator==(const TtsProjectSettings&) const = default;
};

// One whole JSON document (blanks around it allowed); repeated keys refused.
json::ReadResult<TtsProjectSettings> read_tts_project_settings_text(std::string_view text);
// A value that arrived already parsed with a command.
json::ReadResult<TtsProjectSettings> read_tts_project_settings_value(const json::Value& value);

// Appends the compact object, all fourteen members in declaration order.
void serialize_tts_project_settings(const TtsProjectSettings& settings, std::string& out);
void write_tts_project_settings(json::Writer& out, const TtsProjectSettings& settings);

namespace json {
template <>
struct Decoder<TtsProjectSettings> {
  static ReadResult<TtsProjectSettings> read(const Value& value, const ReadContext& context);
};
}  // namespace json

}  // namespace quorlen

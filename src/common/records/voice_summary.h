#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_writer.h"

namespace quorlen {

// A voice as the front end lists it, whatever engine it comes from.
struct VoiceSummary {
  std::string id;
  std::string display_name;
  std::string language;  // locale tag
  std::optional<std::string> gender;
  std::string engine_id;
  std::string location;  // "local" or "cloud"
  std::optional<std::string> quality;
  std::vector<std::string> languages;
  std::vector<std::string> styles;
  std::vector<std::string> effects;
  bool supports_emphasis = false;
  bool supports_say_as = false;
  bool supports_text_effects = false;

  bool operator==(const VoiceSummary&) const = default;
};

// The voice's compact JSON object, thirteen members in fixed order.
void serialize_voice_summary(json::Writer& out, const VoiceSummary& voice);

// A JSON array of the texts as strings, in list order.
void texts_to_json_array(json::Writer& out, std::span<const std::string> texts);

}  // namespace quorlen

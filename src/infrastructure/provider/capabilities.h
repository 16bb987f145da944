#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace quorlen::provider {

// What one engine can render; fields in the order of its JSON form.
struct TtsCapabilities {
  std::string engine_id;
  std::string location;  // "local" or "cloud"
  bool supports_rate = false;
  bool supports_pitch = false;
  bool supports_volume = false;
  bool supports_ssml = false;
  bool supports_timing = false;
  bool supports_styles = false;
  bool supports_emphasis = false;
  bool supports_say_as = false;
  bool supports_text_effects = false;
  bool supports_voice_effects = false;
  std::vector<std::string> output_formats;
  std::uint64_t max_input_chars = 0;
};

inline constexpr std::string_view kNativeEngineId = "macos-native-tts";

// The record of a cloud provider; field "engine" for any other text.
Result<TtsCapabilities> cloud_engine_capabilities(std::string_view provider);
TtsCapabilities native_engine_capabilities();

// {"engineId":…,"location":…,"supportsRate":…,…,"outputFormats":[…],"maxInputChars":…}
std::string serialize_tts_capabilities(const TtsCapabilities& capabilities);

}  // namespace quorlen::provider

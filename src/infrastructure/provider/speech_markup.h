#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace quorlen::provider {

// One text effect as the markup reads it: a span of characters [start, end).
struct MarkupEffect {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string kind;  // the effect kind's snake_case name
  std::optional<std::string> value;
};

// The document-level settings of a request that the markup renders.
struct MarkupSettings {
  float rate = 1.0f;
  float pitch = 0.0f;
  float volume = 1.0f;
  float style_degree = 1.0f;
  std::optional<std::string> style;
  std::optional<std::string> voice_effect;
  std::string emphasis = "none";  // none, reduced, moderate, strong
  std::vector<MarkupEffect> effects;
};

// The SSML document for one provider request. Fails with validation_failed naming
// "voice", "text_effects", "text_effect", "style", "voice_effect" or "provider".
Result<std::string> render_ssml(std::string_view provider, std::string_view locale,
                                std::string_view voice_name, std::string_view text,
                                const MarkupSettings& settings);

// &, <, >, ", ' as entities, in that order.
std::string escape_xml(std::string_view text);

// The value as a 32-bit float within [minimum, maximum]; field "text_effect" otherwise.
Result<float> parse_effect_number(const std::optional<std::string>& value, float minimum,
                                  float maximum);

// Always signed, shortest round-trip decimal without exponent: "+0", "+50", "-25".
std::string signed_number(float value);

}  // namespace quorlen::provider

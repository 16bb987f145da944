#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/records/synthesis_request.h"

namespace quorlen::provider {

// The SSML document for one provider request: text is the request's piece, voice_name
// the service's own voice name; the request gives the document settings and effects.
// Fails with validation_failed naming "voice", "text_effects", "text_effect", "style",
// "voice_effect" or "provider".
Result<std::string> render_ssml(std::string_view provider, std::string_view locale,
                                std::string_view voice_name, std::string_view text,
                                const SynthesisRequest& request);

// &, <, >, ", ' as entities, in that order.
std::string escape_xml(std::string_view text);

// The value as a 32-bit float within [minimum, maximum]; field "text_effect" otherwise.
Result<float> parse_effect_number(const std::optional<std::string>& value, float minimum,
                                  float maximum);

// Always signed, shortest round-trip decimal without exponent: "+0", "+50", "-25".
std::string signed_number(float value);

}  // namespace quorlen::provider

#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/records/synthesis_request.h"
#include "common/records/voice_summary.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/capabilities.h"

// The checks a synthesis request passes before it is previewed or queued, in this
// order: validate_synthesis_request; once engine and voice are known,
// check_engine_capabilities then mark_local_emphasis; after the cloud
// acknowledgement, apply_pronunciations; then segment planning. Every refusal is
// validation_failed naming "synthesis", "tts_text_effect", "unsupported_tts_control"
// or "unsupported_tts_feature"; nothing is changed by a failed check.
namespace quorlen::synthesis {

// Most characters a request's text may hold.
inline constexpr std::size_t kMaxRequestChars = 1'000'000;

// The request's own limits (field "synthesis"), then each text effect in order:
// sorted, never overlapping partly, inside the text, with the value its kind takes
// (field "tts_text_effect"). A NaN fails every float check.
Result<void> validate_synthesis_request(const SynthesisRequest& request);

// What the engine (capabilities) or the resolved voice cannot render is refused;
// voices is the engine's voice list, searched for the voices of `voice` spans.
Result<void> check_engine_capabilities(const SynthesisRequest& request, const VoiceSummary& voice,
                                       const provider::TtsCapabilities& capabilities,
                                       std::span<const VoiceSummary> voices);

// Turns the value of every emphasis effect whose speaking voice (the `voice` span
// over the same range, else `voice`) or engine lacks emphasis into "local:<value>",
// for the audio effects to render.
void mark_local_emphasis(std::vector<TtsTextEffect>& effects, const VoiceSummary& voice,
                         bool engine_supports_emphasis, std::span<const VoiceSummary> voices);

// Rewrites the text with the pronunciation dictionary of the request's project,
// locale and engine_id, piece by piece so that no replacement crosses an effect
// boundary; the effects move with the rewritten text. Takes the store's lock once
// per piece. On failure the request is unchanged.
Result<void> apply_pronunciations(database::Database& database, std::string_view engine_id,
                                  SynthesisRequest& request);

}  // namespace quorlen::synthesis

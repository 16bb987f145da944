#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/synthesis_request.h"
#include "common/records/voice_summary.h"
#include "infrastructure/provider/capabilities.h"

// Which engine speaks a request, what it can do and which voice of its catalogue
// is meant. Engine and voice ids are compared byte for byte, nothing else.
namespace quorlen::ipc {

// How long a fetched provider catalogue stays cached, from the end of the fetch.
inline constexpr std::int64_t kVoiceCacheLifetimeMs = 86'400'000;

struct EngineVoiceResolution {
  VoiceSummary voice;                      // the first catalogue entry matching both ids
  provider::TtsCapabilities capabilities;  // of the resolved engine
  std::vector<VoiceSummary> voices;        // the whole catalogue, in its order
};

// "voice_not_installed", "error.nativeUnavailable", remediation
// "open_os_speech_settings", not retryable.
AppError voice_not_installed_error();

// A cloud provider's catalogue: the cached one while it is fresh (no keychain
// read, no request), else fetched with the provider's credentials and cached
// for kVoiceCacheLifetimeMs. A cache that does not read, or a catalogue that
// cannot be cached, fails; nothing is fetched again on the first, nothing is
// cached on the second. No lock is held across the keychain or the network.
// Blocks: call it on the pool for blocking work.
Result<std::vector<VoiceSummary>> load_provider_voices(application::AppState& state,
                                                       std::string_view provider_id);

// An empty engine id or "macos-native-tts" is the system voice, whose catalogue
// is read from the speech tool on every call; the five provider ids are the
// cloud engines (load_provider_voices); any other id is field "engine". A voice
// missing from the catalogue is voice_not_installed_error(). Blocks like
// load_provider_voices.
Result<EngineVoiceResolution> resolve_engine_voice(application::AppState& state,
                                                   std::string_view engine_id,
                                                   std::string_view voice_id);

// The job's units of work over its segments: provider chunks of each segment on
// a cloud engine, else 1 per segment whose text is not blank. An overflow is
// field "text".
Result<std::int64_t> count_units_of_work(std::span<const SynthesisRequest> segments);

}  // namespace quorlen::ipc

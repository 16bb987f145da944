#pragma once

#include <string>
#include <vector>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "common/records/voice_summary.h"
#include "infrastructure/provider/capabilities.h"

// The speech engines the front end can choose from, and what each can do.
namespace quorlen::ipc {

// One entry of the engine list.
struct TtsEngineSummary {
  std::string id;
  std::string label;
  std::string location;  // "local" or "cloud"
  bool connected = false;
  std::optional<std::string> provider;
  bool acknowledged = false;
};

// The system voice, then the five cloud engines in the store's order; a cloud
// engine is connected while its profile is enabled and its keychain credential
// still reads.
Result<std::vector<TtsEngineSummary>> list_tts_engines(application::AppState& state);

// The system voice's record for an empty id or its own id (byte for byte);
// otherwise the cloud provider's, connected or not; any other id is field
// "engine".
Result<provider::TtsCapabilities> get_tts_capabilities(const TtsEngineRequest& request);

// The system voices for an empty id or the system voice's own id, read from the
// speech tool on every call; any other id names a cloud provider, whose
// catalogue comes from the cache while fresh, else from the service. Blocks:
// call it on the pool for blocking work.
Result<std::vector<VoiceSummary>> list_voices(application::AppState& state,
                                              const TtsEngineRequest& request);

std::string serialize_voice_list(const std::vector<VoiceSummary>& voices);
std::string serialize_tts_engine_list(const std::vector<TtsEngineSummary>& engines);

}  // namespace quorlen::ipc

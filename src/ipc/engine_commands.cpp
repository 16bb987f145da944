/*
 * Routes each question about an engine either to the built-in system voice or to the cloud
 * providers, with an empty engine id standing for the system voice. Listing engines goes through
 * the verified provider profiles, while listing voices asks the speech tool or
 * load_provider_voices, which handles the cache and the fetch. The serializers write JSON arrays
 * in the order they are given.
 */
#include "ipc/engine_commands.h"

#include "common/json_writer.h"
#include "infrastructure/provider/system_voice.h"
#include "ipc/bootstrap_command.h"
#include "ipc/engine_resolution.h"

namespace quorlen::ipc {

Result<std::vector<TtsEngineSummary>> list_tts_engines(application::AppState& state) {
  const provider::TtsCapabilities native = provider::native_engine_capabilities();
  auto profiles = verify_provider_connections(state);
  if (!profiles) return fail(profiles.error());
  std::vector<TtsEngineSummary> engines;
  engines.reserve(profiles->size() + 1);
  // The system voice has no stored profile, so its entry is fixed here: connected and
  // acknowledged, without a provider, its id doubling as its label.
  engines.push_back({native.engine_id, native.engine_id, "local", true, std::nullopt, true});
  for (const database::EngineProfile& profile : *profiles) {
    // The enabled flag comes from the verified copies, so it can be false here while the stored
    // row still holds 1.
    engines.push_back({profile.engine_id, profile.label, "cloud", profile.enabled,
                       profile.engine_id, profile.acknowledged});
  }
  return engines;
}

Result<provider::TtsCapabilities> get_tts_capabilities(const TtsEngineRequest& request) {
  provider::TtsCapabilities native = provider::native_engine_capabilities();
  if (request.engine_id.empty() || request.engine_id == native.engine_id) return native;
  return provider::cloud_engine_capabilities(request.engine_id);
}

Result<std::vector<VoiceSummary>> list_voices(application::AppState& state,
                                              const TtsEngineRequest& request) {
  if (request.engine_id.empty() || request.engine_id == provider::kNativeEngineId) {
    return provider::list_macos_voices(state.say_tool);
  }
  return load_provider_voices(state, request.engine_id);
}

std::string serialize_voice_list(const std::vector<VoiceSummary>& voices) {
  json::Writer out;
  out.begin_array();
  for (const VoiceSummary& voice : voices) serialize_voice_summary(out, voice);
  out.end_array();
  return out.take();
}

std::string serialize_tts_engine_list(const std::vector<TtsEngineSummary>& engines) {
  json::Writer out;
  out.begin_array();
  for (const TtsEngineSummary& engine : engines) {
    out.begin_object()
        .member("id", engine.id)
        .member("label", engine.label)
        .member("location", engine.location)
        .member("connected", engine.connected)
        .member("provider", engine.provider)
        .member("acknowledged", engine.acknowledged)
        .end_object();
  }
  out.end_array();
  return out.take();
}

}  // namespace quorlen::ipc

/*
 * Finds the voice and the capabilities behind an engine id and a voice id, and counts the units of
 * work in a set of segments. Cloud catalogues pass through load_provider_voices, which tries the
 * cache first and turns to the vault and the service only when there is no fresh row. System
 * voices bypass that cache and are read from the speech tool. The first failing step ends a call
 * with its error.
 */
#include "ipc/engine_resolution.h"

#include <optional>
#include <utility>

#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/provider/credentials.h"
#include "infrastructure/provider/system_voice.h"
#include "infrastructure/provider/voice_catalog.h"
#include "infrastructure/synthesis/segment_planning.h"

namespace quorlen::ipc {
namespace {

// The first entry with both ids, copied; none when the catalogue lacks it.
std::optional<VoiceSummary> find_voice(const std::vector<VoiceSummary>& voices,
                                       std::string_view engine_id, std::string_view voice_id) {
  for (const VoiceSummary& voice : voices) {
    if (voice.id == voice_id && voice.engine_id == engine_id) return voice;
  }
  return std::nullopt;
}

Result<EngineVoiceResolution> resolved(provider::TtsCapabilities capabilities,
                                       std::vector<VoiceSummary> voices,
                                       std::string_view voice_id) {
  // The match is copied out before the list moves into the result, and the engine id is read
  // before the capabilities move, so the order of these lines matters.
  auto voice = find_voice(voices, capabilities.engine_id, voice_id);
  if (!voice) return fail(voice_not_installed_error());
  return EngineVoiceResolution{std::move(*voice), std::move(capabilities), std::move(voices)};
}

}  // namespace

AppError voice_not_installed_error() {
  AppError error = make_error("voice_not_installed", "error.nativeUnavailable", false);
  error.remediation = "open_os_speech_settings";
  return error;
}

Result<std::vector<VoiceSummary>> load_provider_voices(application::AppState& state,
                                                       std::string_view provider_id) {
  auto cached = database::load_cached_voices(state.database_handle, provider_id, state.clock());
  // Two levels are told apart here: a cache that cannot be read fails the call, while a readable
  // cache without a fresh row leads on to the fetch.
  if (!cached) return fail(std::move(cached.error()));
  // Returning here means that a fresh catalogue needs neither the vault nor the network.
  if (*cached) return std::move(**cached);

  std::vector<VoiceSummary> voices;
  {
    if (!state.vault) {
      return fail(make_error("credential_vault_unavailable", "error.credentialVault", true));
    }
    // The secret lives only for the fetch.
    auto connection =
        provider::load_provider_credentials(state.database_handle, *state.vault, provider_id);
    if (!connection) return fail(std::move(connection.error()));
    auto fetched = provider::fetch_provider_voices(connection->profile, connection->material,
                                                   state.provider_transport.get());
    if (!fetched) return fail(std::move(fetched.error()));
    // The voices move to the outer variable because the connection, with its credentials, is
    // destroyed at the end of this block, before the cache is written.
    voices = std::move(*fetched);
  }
  // The clock is read again so that the lifetime starts when the fetch ends. A fetch that starts
  // at 0 and takes 500 ms gives 500 + 86,400,000 = 86,400,500.
  const std::int64_t expires_at = state.clock() + kVoiceCacheLifetimeMs;
  if (auto stored =
          database::store_voice_cache(state.database_handle, provider_id, voices, expires_at);
      !stored) {
    // A failed write fails the whole call although the voices were fetched, so a catalogue too
    // large for the cache gives an error rather than an uncached list.
    return fail(std::move(stored.error()));
  }
  return voices;
}

Result<EngineVoiceResolution> resolve_engine_voice(application::AppState& state,
                                                   std::string_view engine_id,
                                                   std::string_view voice_id) {
  provider::TtsCapabilities native = provider::native_engine_capabilities();
  if (engine_id.empty() || engine_id == native.engine_id) {
    auto voices = provider::list_macos_voices(state.say_tool);
    if (!voices) return fail(std::move(voices.error()));
    return resolved(std::move(native), std::move(*voices), voice_id);
  }
  // Looked up first, so that an unknown engine id is refused before the cache, the vault or the
  // service is touched.
  auto capabilities = provider::cloud_engine_capabilities(engine_id);
  if (!capabilities) return fail(std::move(capabilities.error()));
  auto voices = load_provider_voices(state, engine_id);
  if (!voices) return fail(std::move(voices.error()));
  return resolved(std::move(*capabilities), std::move(*voices), voice_id);
}

// No segments give 0, and one segment that cannot be counted fails the whole count, so a caller
// never gets a partial total.
Result<std::int64_t> count_units_of_work(std::span<const SynthesisRequest> segments) {
  std::int64_t total = 0;
  for (const SynthesisRequest& segment : segments) {
    auto units = synthesis::count_segment_units(segment);
    if (!units) return fail(std::move(units.error()));
    // The builtin reports overflow instead of leaving a signed addition undefined; the wrapped
    // total is dropped by the return.
    if (__builtin_add_overflow(total, *units, &total)) return fail(validation_error("text"));
  }
  return total;
}

}  // namespace quorlen::ipc

/*
 * Sends one segment to the engine named by its id and hands back the outcome. On the system voice
 * path the request is checked in full before a process is started, and progress is reported once,
 * after the run succeeds. The cloud path needs the credential vault and leaves the remaining work
 * to the provider code. The variant without progress takes the same route with a callback that
 * accepts each unit.
 */
#include "ipc/engine_dispatch.h"

#include <cmath>

#include "infrastructure/provider/capabilities.h"
#include "infrastructure/provider/system_voice.h"
#include "infrastructure/provider/unicode_text.h"
#include "infrastructure/synthesis/request_validation.h"

namespace quorlen::ipc {
namespace {

// How far pitch may lie from 0 and volume from 1 and still count as unchanged; a volume of 0.9 is
// refused.
constexpr float kFloatEpsilon = 1.1920929e-7f;

Result<void> synthesize_with_system_voice(application::AppState& state,
                                          const SynthesisRequest& segment,
                                          const std::filesystem::path& output_path,
                                          const application::CancelFlag& cancel,
                                          const provider::SegmentProgress& progress) {
  auto refused = [] { return fail(validation_error("synthesis")); };
  if (segment.text.empty() || provider::count_chars(segment.text) > synthesis::kMaxRequestChars) {
    return refused();
  }
  // The colon belongs to the prefix: "macos-native-tts:Good News" leaves "Good News", while
  // "macos-native-ttsX" is refused.
  const std::string prefix = std::string(provider::kNativeEngineId) + ":";
  if (!segment.voice_id.starts_with(prefix)) return refused();
  // Rate is the only prosody the system voice takes.
  if (!(std::fabs(segment.pitch) <= kFloatEpsilon) ||
      !(std::fabs(segment.volume - 1.0f) <= kFloatEpsilon)) {
    // The conditions ask for "not within the tolerance" rather than "beyond it", so a NaN, which
    // fails any such comparison, is refused too.
    return refused();
  }
  provider::SayJob job;
  job.tool = state.say_tool;
  job.output_path = output_path;
  job.text = segment.text;
  job.voice_name = segment.voice_id.substr(prefix.size());
  job.rate = provider::say_rate_wpm(segment.rate);
  job.cancel = cancel;
  provider::SayCompletion completion = provider::spawn_say(job);
  // An empty completion holds no result to pass on, so it gets its own error. This test must come
  // first, because the next line dereferences it.
  if (!completion) return fail(make_error("macos_synthesis_join_failed", "error.generic", true));
  if (!*completion) return fail(completion->error());
  // The audio is already written at this point, so an error from progress fails a segment that was
  // spoken.
  return progress(0);
}

}  // namespace

Result<void> synthesize_segment(application::AppState& state, const SynthesisRequest& segment,
                                const std::filesystem::path& output_path,
                                const application::CancelFlag& cancel,
                                const provider::SegmentProgress& progress) {
  if (segment.engine_id == provider::native_engine_capabilities().engine_id) {
    return synthesize_with_system_voice(state, segment, output_path, cancel, progress);
  }
  // Checked only on the cloud path, before the vault is dereferenced; the system voice works
  // without one.
  if (!state.vault) {
    return fail(make_error("credential_vault_unavailable", "error.credentialVault", true));
  }
  return provider::synthesize_cloud_segment(state.database_handle, *state.vault,
                                            state.provider_transport.get(), segment, output_path,
                                            cancel->flag(), progress);
}

Result<void> synthesize_with_engine(application::AppState& state, const SynthesisRequest& segment,
                                    const std::filesystem::path& output_path,
                                    const application::CancelFlag& cancel) {
  return synthesize_segment(state, segment, output_path, cancel,
                            [](std::uint32_t) -> Result<void> { return {}; });
}

}  // namespace quorlen::ipc

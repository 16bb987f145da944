// The program's side of the diarization library: the module beside the program, loaded
// on first use.
#include <map>
#include <mutex>

#include "common/shared_library.h"
#include "infrastructure/diarization/speaker_stack.h"
#include "platform/app_paths.h"

namespace quorlen::diarization {
namespace {

// Names the module's file, never the folder it was looked for in.
AppError unavailable() {
  AppError error = make_error("diarization_unavailable", "stt.diarizationFailed", true);
  error.safe_details = std::map<std::string, std::string>{{"module", kSpeakerModuleFile}};
  return error;
}

Result<const SpeakerStackEntries*> bundled_stack() {
  return load_speaker_stack(platform::bundled_tool_path(kSpeakerModuleFile));
}

}  // namespace

Result<const SpeakerStackEntries*> load_speaker_stack(const std::filesystem::path& module) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, const SpeakerStackEntries*> loaded;
  // Held during the whole load, so two first callers cannot load the module twice: the second
  // waits and then finds the entry.
  std::lock_guard lock(mutex);
  // The key is the path as written, so two spellings of one file are loaded and stored separately.
  if (auto it = loaded.find(module); it != loaded.end()) return it->second;
  if (module.empty()) return fail(unavailable());
  auto library = SharedLibrary::open(module.string());
  if (!library) return fail(unavailable());
  using EntryPoint = const SpeakerStackEntries*();
  auto entry = library->function<EntryPoint>(kSpeakerStackEntryPoint);
  if (!entry) return fail(unavailable());
  // The table lives inside the module, so the stored pointer relies on the module staying mapped
  // for the rest of the program.
  const SpeakerStackEntries* entries = (*entry)();
  // Both entries are checked here once, which lets the callers below use them without a test of
  // their own.
  if (!entries || !entries->decode || !entries->diarize) return fail(unavailable());
  loaded.emplace(module, entries);
  return entries;
}

Result<DecodedAudio> decode_audio_16k(const std::filesystem::path& path) {
  auto stack = bundled_stack();
  if (!stack) return fail(stack.error());
  // Calls the module's own decode_audio_16k; this function of the same name only forwards, so an
  // error comes either from loading or from the decoder.
  return (*stack)->decode(path);
}

Result<std::vector<application::DiarizationTurn>> diarize_samples(
    std::span<const float> samples_16k, const std::filesystem::path& segmentation_model,
    const std::filesystem::path& embedding_model, std::uint8_t speaker_count) {
  auto stack = bundled_stack();
  if (!stack) return fail(stack.error());
  return (*stack)->diarize(samples_16k, segmentation_model, embedding_model, speaker_count);
}

}  // namespace quorlen::diarization

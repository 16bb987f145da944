#pragma once

#include <whisper.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/whisper/stt_catalog.h"
#include "infrastructure/whisper/whisper_audio.h"
#include "infrastructure/whisper/whisper_language.h"

namespace quorlen::whisper {

// One recognised stretch of speech.
struct RecognizedSegment {
  std::string text;         // trimmed, never empty
  double confidence = 0.0;  // 1 - no-speech probability, within [0, 1]
  std::int64_t start_ms = 0;
  std::int64_t duration_ms = 0;

  bool operator==(const RecognizedSegment&) const = default;
};

// A loaded whisper.cpp context without a decoding state, shared by its
// holders; the context is released when the last one lets go.
class WhisperModel {
 public:
  // Owns context; release frees it.
  WhisperModel(whisper_context* context, void (*release)(whisper_context*))
      : context_(context, release) {}
  whisper_context* context() const { return context_.get(); }
  const std::shared_ptr<whisper_context>& shared() const { return context_; }

 private:
  std::shared_ptr<whisper_context> context_;
};

// The whisper.cpp calls of one recognition. The program uses whisper.cpp's
// own functions (whisper_cpp_calls()); tests put fakes in their place.
struct WhisperCalls {
  std::function<whisper_state*(whisper_context*)> init_state;
  std::function<int(whisper_context*, whisper_state*, whisper_full_params, const float*, int)>
      full_with_state;
  std::function<int(whisper_state*)> n_segments;
  std::function<const char*(whisper_state*, int)> segment_text;
  std::function<std::int64_t(whisper_state*, int)> segment_t0;
  std::function<std::int64_t(whisper_state*, int)> segment_t1;
  std::function<float(whisper_state*, int)> segment_no_speech_prob;
  std::function<void(whisper_state*)> free_state;
};
const WhisperCalls& whisper_cpp_calls();

// The model file of a transcription engine id ("whisper.cpp:<model id>"),
// verified by size and SHA-256 (so the whole file is read). An id without the
// prefix is field "stt_engine", an unknown model "stt_model"; verification
// errors pass through.
Result<std::filesystem::path> resolve_whisper_engine(const SttCatalog& catalog,
                                                     const std::filesystem::path& data_root,
                                                     std::string_view engine_id);

// Loads a catalogue model file (its last path component names the entry;
// otherwise field "stt_model") on the processor after verifying it again.
// "whisper_model_path_invalid" for a path that is not UTF-8,
// "whisper_model_load_failed" for one holding NUL or a file whisper.cpp
// refuses.
Result<WhisperModel> load_whisper_model(const SttCatalog& catalog,
                                        const std::filesystem::path& path);

// Runs whisper on 16 kHz mono samples in [-1, 1] and answers the kept
// segments in whisper's order. Empty or silent input (RMS below 0.001) gives
// no segments and creates no recognition state; more than 2^31 - 1 samples
// are "whisper_audio_unsupported". locale has passed validate_locale. Blocks
// for as long as recognition takes; use the pool for blocking work.
Result<std::vector<RecognizedSegment>> transcribe_samples(
    const WhisperModel& model, std::span<const float> samples_16k, std::string_view locale,
    const WhisperCalls& calls = whisper_cpp_calls());

// The 16 kHz audio whisper gets at once: 30 minutes.
inline constexpr std::int64_t kTranscriptionPieceMs = 1'800'000;

// Transcribes a 16-bit integer WAV file (WhisperAudio's errors) piece by
// piece: piece_ms of 16 kHz audio at a time, read, resampled and run as
// transcribe_samples runs them on one recognition state, each piece's segment
// times offset by its start. Memory holds one piece and the segments, however
// long the recording.
Result<std::vector<RecognizedSegment>> transcribe_wav(
    const WhisperModel& model, const WavSource& wav, std::string_view locale,
    const WhisperCalls& calls = whisper_cpp_calls(), std::int64_t piece_ms = kTranscriptionPieceMs);

// The decoding threads for a processor count: about half of them, 1 to 4; 2
// when the count is unknown (outside 1 to 2^31 - 1).
int whisper_thread_count(long processors);

// The decoding threads for the processors this process may run on: its
// affinity mask, which taskset and cpusets narrow, not the machine's count.
int whisper_decoding_threads();

// The decoding parameters of every run, for n_threads threads; language must
// outlive the run.
whisper_full_params whisper_decoding_params(int n_threads, const char* language);

// The context parameters every model is loaded with.
whisper_context_params whisper_context_params_for_load();

}  // namespace quorlen::whisper

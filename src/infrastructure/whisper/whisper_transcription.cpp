/*
 * Turns recorded speech into timed text segments with whisper.cpp. An engine id is first resolved
 * to a verified model file, which is verified again and loaded into a shared context without
 * decoding state. A recording is then read in pieces, and a Recognition carries one lazily made
 * state from piece to piece, skipping the silent ones. After each successful run the segments are
 * copied out of the state, cleaned and shifted by the piece's start. Library exceptions and
 * failure codes become AppErrors, and a failure in any piece discards the segments already found.
 */
#include "infrastructure/whisper/whisper_transcription.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json_reader.h"
#include "infrastructure/provider/unicode_text.h"
#include "infrastructure/whisper/stt_models.h"
#include "sentarill/processors.h"

namespace quorlen::whisper {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEnginePrefix = "whisper.cpp:";
// 16,000 samples a second; a piece of 1,800,000 ms is therefore 28,800,000 samples.
constexpr std::int64_t kSamplesPerMs = 16;
constexpr float kSilenceRms = 0.001f;
// Inclusive: a segment at exactly 0.8 is dropped. This cut is applied to finished segments, apart
// from the no_speech_thold handed to whisper.
constexpr float kNoSpeechLimit = 0.8f;

AppError load_failed() {
  return make_error("whisper_model_load_failed", "error.nativeUnavailable", false);
}
AppError output_invalid() { return make_error("whisper_output_invalid", "error.generic", false); }

// whisper.cpp and ggml write their progress to standard error unless told
// otherwise; the program keeps no log.
void silence_whisper_logs() {
  static std::once_flag once;
  // The log callbacks are global to the process, so setting them once is enough however many
  // models and threads there are.
  std::call_once(once, [] {
    ggml_log_callback quiet = [](ggml_log_level, const char*, void*) {};
    whisper_log_set(quiet, nullptr);
    ggml_log_set(quiet, nullptr);
  });
}

// On overflow the signs of the operands tell which end the true product lies beyond, so a huge
// segment time sticks at the limit instead of wrapping round.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// Overflow answers the maximum whatever the signs, so the operands must not both be negative. The
// callers add times and piece lengths that are zero or more.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// The last component of path that is a name ("a/b/" gives "b").
std::string last_component(const fs::path& path) {
  std::string last;
  for (const fs::path& part : path) {
    if (!part.empty()) last = part.native();
  }
  return last;
}

// The recognition state of one run, freed on every path out.
class StateHold {
 public:
  StateHold(whisper_state* state, std::shared_ptr<whisper_context> model, const WhisperCalls& calls)
      : state_(state), model_(std::move(model)), calls_(calls) {}
  // The body runs before the members are destroyed, so the state is freed while model_ still keeps
  // its context alive. An exception leaving a destructor would end the program, hence the catch.
  ~StateHold() {
    try {
      calls_.free_state(state_);
    } catch (...) {
    }
  }
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;
  whisper_state* get() const { return state_; }

 private:
  whisper_state* state_;
  std::shared_ptr<whisper_context> model_;  // the state's own reference
  // A reference, so the calls must outlive the hold.
  const WhisperCalls& calls_;
};

// All or nothing: a null text or an exception at any index loses the segments collected before it
// as well.
Result<std::vector<RecognizedSegment>> collect_segments(whisper_state* state,
                                                        const WhisperCalls& calls) {
  std::vector<RecognizedSegment> segments;
  try {
    const int count = calls.n_segments(state);
    for (int i = 0; i < count; ++i) {
      const char* raw = calls.segment_text(state, i);
      if (raw == nullptr) return fail(output_invalid());
      // Decoding and encoding again replaces malformed bytes with U+FFFD, so the text handed on is
      // valid UTF-8 even when whisper's output is not.
      const std::vector<char32_t> chars = provider::decode_utf8(raw);
      const std::string text = provider::encode_utf8(chars, 0, chars.size());
      // A view into text, which lives for this iteration; the segment stores its own copy.
      std::string_view trimmed = provider::trim_white_space(text);
      if (trimmed.empty()) continue;
      const float p = calls.segment_no_speech_prob(state, i);
      // A NaN compares false here, so such a segment is kept and gets confidence 0 below.
      if (p >= kNoSpeechLimit) continue;
      // whisper counts time in steps of 10 ms. A start of -5 becomes -50 ms and is raised to 0;
      // with an end of 20 the segment covers 0 to 200 ms.
      const std::int64_t start =
          std::max<std::int64_t>(saturating_mul(calls.segment_t0(state, i), std::int64_t{10}), 0);
      // An end before the start is raised to the start, so the duration is never negative.
      const std::int64_t end = std::max<std::int64_t>(
          saturating_mul(calls.segment_t1(state, i), std::int64_t{10}), start);
      // fmax and fmin pass over a NaN, so a NaN probability gives 0.
      const double confidence = std::fmin(std::fmax(1.0f - p, 0.0f), 1.0f);
      segments.push_back(RecognizedSegment{std::string(trimmed), confidence, start, end - start});
    }
  } catch (...) {
    return fail(output_invalid());
  }
  return segments;
}

}  // namespace

// A function-local static lives until the program ends, so this reference can serve as a default
// argument and be held by a Recognition. The entries are matched to WhisperCalls' members by
// position.
const WhisperCalls& whisper_cpp_calls() {
  static const WhisperCalls calls{
      whisper_init_state,
      whisper_full_with_state,
      whisper_full_n_segments_from_state,
      whisper_full_get_segment_text_from_state,
      whisper_full_get_segment_t0_from_state,
      whisper_full_get_segment_t1_from_state,
      whisper_full_get_segment_no_speech_prob_from_state,
      whisper_free_state,
  };
  return calls;
}

Result<fs::path> resolve_whisper_engine(const SttCatalog& catalog, const fs::path& data_root,
                                        std::string_view engine_id) {
  // The comparison is case-sensitive, so "Whisper.cpp:" is refused.
  if (!engine_id.starts_with(kEnginePrefix)) return fail(validation_error("stt_engine"));
  auto model = find_stt_model(catalog, engine_id.substr(kEnginePrefix.size()));
  if (!model) return fail(model.error());
  fs::path path = stt_models_dir(data_root) / model->file_name;
  if (auto verified = verify_whisper_model(path, *model); !verified) return fail(verified.error());
  return path;
}

// The checks run from catalogue name to file contents to path text, and the first to fail decides
// the error.
Result<WhisperModel> load_whisper_model(const SttCatalog& catalog, const fs::path& path) {
  const std::string name = last_component(path);
  const SttModel* row = nullptr;
  for (const SttModel& model : catalog) {
    if (model.file_name == name) {
      row = &model;
      break;
    }
  }
  if (row == nullptr) return fail(validation_error("stt_model"));
  if (auto verified = verify_whisper_model(path, *row); !verified) return fail(verified.error());
  if (!json::is_valid_utf8(path.native())) {
    return fail(make_error("whisper_model_path_invalid", "error.generic", false));
  }
  // c_str() would end at the NUL, and whisper would be given a different, shorter path from the
  // one verified.
  if (path.native().find('\0') != std::string::npos) return fail(load_failed());
  // Must come before the load, which already logs.
  silence_whisper_logs();
  whisper_context* context = nullptr;
  try {
    context = whisper_init_from_file_with_params_no_state(path.c_str(),
                                                          whisper_context_params_for_load());
  } catch (...) {
    return fail(load_failed());
  }
  if (context == nullptr) return fail(load_failed());
  return WhisperModel(context, whisper_free);
}

int whisper_thread_count(long processors) {
  constexpr long kMax = std::numeric_limits<std::int32_t>::max();
  const long c = (processors < 1 || processors > kMax) ? 4 : processors;
  // Half rounded up: 5 processors give 3, and 8 give 4. An unknown count is taken as 4 and gives
  // 2. The kMax case avoids adding 1 where long has 32 bits and would overflow.
  const long threads = (c == kMax ? kMax : c + 1) / 2;
  return static_cast<int>(std::clamp(threads, 1L, 4L));
}

int whisper_decoding_threads() {
  const std::optional<std::size_t> processors = sentarill::affinity_processors();
  // 0 is outside the counts whisper_thread_count takes as known.
  return whisper_thread_count(processors ? static_cast<long>(*processors) : 0);
}

whisper_full_params whisper_decoding_params(int n_threads, const char* language) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.strategy = WHISPER_SAMPLING_BEAM_SEARCH;
  p.beam_search.beam_size = 5;
  p.beam_search.patience = -1.0f;
  p.n_threads = n_threads;
  // Only the pointer is stored.
  p.language = language;
  p.translate = false;
  // Text decoded earlier is not used as a prompt, so pieces sharing one state do not steer each
  // other.
  p.no_context = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  p.temperature = 0.0f;
  // When a decoding fails whisper's quality checks it is tried again at a temperature 0.2 higher,
  // starting from 0.
  p.temperature_inc = 0.2f;
  p.no_speech_thold = 0.6f;
  return p;
}

whisper_context_params whisper_context_params_for_load() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = whisper_aheads{0, nullptr};
  p.dtw_mem_size = 134217728;
  return p;
}

namespace {

// The runs of one recording: pieces of 16 kHz samples on one recognition
// state, made at the first piece that is not silent and freed with this.
class Recognition {
 public:
  // model and calls are kept as references and must outlive this object; the locale is converted
  // to an owned string. The thread count is fixed here for all runs.
  Recognition(const WhisperModel& model, std::string_view locale, const WhisperCalls& calls)
      : model_(model),
        calls_(calls),
        language_(locale_to_whisper_language(locale)),
        threads_(whisper_decoding_threads()) {}

  Result<std::vector<RecognizedSegment>> run(std::span<const float> samples) {
    if (samples.empty()) return std::vector<RecognizedSegment>{};
    // Checked first because whisper takes the count as an int, and the cast in the call below
    // relies on it.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail(whisper_audio_unsupported());
    }
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    if (rms < kSilenceRms) return std::vector<RecognizedSegment>{};

    if (!state_) {
      // Repeated here because a WhisperModel can be built around a context that load_whisper_model
      // did not make.
      silence_whisper_logs();
      whisper_state* raw_state = nullptr;
      try {
        // An exception leaves raw_state null, so throwing and answering null end in the same
        // error.
        raw_state = calls_.init_state(model_.context());
      } catch (...) {
      }
      if (raw_state == nullptr) {
        return fail(make_error("whisper_state_failed", "error.nativeUnavailable", true));
      }
      state_ = std::make_unique<StateHold>(raw_state, model_.shared(), calls_);
    }
    const whisper_full_params params = whisper_decoding_params(threads_, language_.c_str());
    // Stays non-zero when the call throws, which makes that a failed run too.
    int status = -1;
    try {
      status = calls_.full_with_state(model_.context(), state_->get(), params, samples.data(),
                                      static_cast<int>(samples.size()));
    } catch (...) {
    }
    if (status != 0) {
      return fail(make_error("whisper_recognition_failed", "error.nativeUnavailable", true));
    }
    // The segments belong to the state and the next run replaces them, so they are copied out now.
    return collect_segments(state_->get(), calls_);
  }

 private:
  const WhisperModel& model_;
  const WhisperCalls& calls_;
  const std::string language_;  // held for every run
  const int threads_;
  std::unique_ptr<StateHold> state_;
};

}  // namespace

Result<std::vector<RecognizedSegment>> transcribe_samples(const WhisperModel& model,
                                                          std::span<const float> samples,
                                                          std::string_view locale,
                                                          const WhisperCalls& calls) {
  return Recognition(model, locale, calls).run(samples);
}

Result<std::vector<RecognizedSegment>> transcribe_wav(const WhisperModel& model,
                                                      const WavSource& wav, std::string_view locale,
                                                      const WhisperCalls& calls,
                                                      std::int64_t piece_ms) {
  auto audio = WhisperAudio::open(wav);
  if (!audio) return fail(audio.error());
  // Whole milliseconds, and never more than whisper takes at once.
  piece_ms = std::clamp<std::int64_t>(piece_ms, 1,
                                      std::numeric_limits<std::int32_t>::max() / kSamplesPerMs);
  // The upper clamp is 134,217,727 ms, or 2,147,483,632 samples, which still fits an int. A
  // piece_ms of 0 or less becomes 1 ms, 16 samples.
  const auto piece = static_cast<std::size_t>(piece_ms * kSamplesPerMs);
  Recognition recognition(model, locale, calls);
  std::vector<RecognizedSegment> segments;
  // Silent pieces advance start_ms too, so later times stay right. Only the last piece can be
  // shorter than piece_ms, and no offset is taken after it. A recording without samples gives an
  // empty result.
  for (std::int64_t start_ms = 0; audio->position() < audio->length();
       start_ms = saturating_add(start_ms, piece_ms)) {
    auto samples = audio->read(piece);
    if (!samples) return fail(samples.error());
    auto found = recognition.run(*samples);
    if (!found) return fail(found.error());
    for (RecognizedSegment& segment : *found) {
      // With pieces of 100 ms, a segment 10 ms into the third piece starts at 210 ms. The duration
      // needs no change.
      segment.start_ms = saturating_add(segment.start_ms, start_ms);
      segments.push_back(std::move(segment));
    }
  }
  return segments;
}

}  // namespace quorlen::whisper

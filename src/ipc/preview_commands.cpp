/*
 * Turns a piece of text into a WAV sample on disk and deletes such a sample again by its id. A
 * preview request is checked, mapped to a synthesis request and matched to an engine voice; its
 * text effects and pronunciations are then prepared before anything is spoken. PreviewRun splits
 * the result into segments, speaks each one and joins them when there are several. The finished
 * file is validated and measured for the reply. The id in that reply is what ties the two commands
 * together, since both derive the file's path from it.
 */
#include "ipc/preview_commands.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/file_helpers.h"
#include "common/uuid.h"
#include "infrastructure/audio/audio_effects.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/projects.h"
#include "infrastructure/database/validation.h"
#include "infrastructure/provider/capabilities.h"
#include "infrastructure/provider/unicode_text.h"
#include "infrastructure/synthesis/request_validation.h"
#include "infrastructure/synthesis/segment_planning.h"
#include "infrastructure/synthesis/word_breaks.h"
#include "ipc/engine_dispatch.h"
#include "ipc/engine_resolution.h"
#include "ipc/job_worker.h"
#include "ipc/text_rules.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using application::AppState;
using application::CancelFlag;

// Counted in Unicode scalars, not bytes: 10,000 two-byte letters (20,000 bytes) pass, 10,001 ASCII
// letters do not.
constexpr std::size_t kMaxPreviewChars = 10'000;
// Pronunciation rules of this project id never exist: only global rules match.
constexpr std::string_view kNoProject = "preview";

// The error_code overload does not throw on a filesystem error, and a missing file is no error to
// it. Cleanup therefore cannot replace the failure that led to it.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The preview's own file, or a piece beside it: ".quorlen-<role>-<uuid>.wav".
Result<fs::path> piece_file(const fs::path& folder, std::string_view role) {
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(uuid.error());
  return folder / (".quorlen-" + std::string(role) + "-" + *uuid + ".wav");
}

// The id goes into the path as it is, so pass only a fresh UUID or an id that validate_identifier
// has accepted.
Result<fs::path> preview_file(const fs::path& data_root, std::string_view id) {
  return database::resolve_relative_path(data_root, "temp/previews/" + std::string(id) + ".wav");
}

// No project is a valid answer; a named one must exist with the status "active".
Result<void> check_project(AppState& state, const std::optional<std::string>& project_id) {
  if (!project_id) return {};
  if (auto valid = validate_identifier(*project_id); !valid) return valid;
  auto status = database::get_project_status(state.database_handle, *project_id);
  if (!status) return fail(status.error());
  if (*status != "active") return fail(validation_error("project"));
  return {};
}

// An absent project becomes kNoProject and an empty engine id becomes the native engine's, so
// later steps can read both without a special case.
SynthesisRequest synthesis_request_of(const PreviewRequest& request) {
  SynthesisRequest out;
  out.project_id = request.project_id.value_or(std::string(kNoProject));
  out.text = request.text;
  out.voice_id = request.voice_id;
  out.engine_id = request.engine_id.empty() ? provider::native_engine_capabilities().engine_id
                                            : request.engine_id;
  out.cloud_acknowledged = request.cloud_acknowledged;
  out.locale = request.locale;
  out.selection_mode = SelectionMode::kEntireDocument;
  out.rate = request.rate;
  out.pitch = request.pitch;
  out.volume = request.volume;
  out.word_pause_ms = request.word_pause_ms;
  out.output_format = AudioFormat::kWav;
  out.style = request.style;
  out.style_degree = request.style_degree;
  out.emphasis = request.emphasis;
  out.voice_effect = request.voice_effect;
  out.text_effects = request.text_effects;
  return out;
}

// Speaks the preview's segments and joins them into the preview file.
class PreviewRun {
 public:
  // Members are initialised in declaration order, so output_ must stay declared before folder_,
  // which reads it after the move.
  PreviewRun(AppState& state, fs::path output)
      : state_(state),
        output_(std::move(output)),
        folder_(output_.parent_path()),
        // Nothing raises it: a preview runs until it succeeds or fails.
        cancel_(make_cancel_flag()) {}

  Result<void> run(const SynthesisRequest& request) {
    auto segments = synthesis::split_synthesis_segments(request);
    if (!segments) return fail(segments.error());
    // The planning drops the pause after the last word, which a job ends
    // without; a preview keeps it (and a single word still goes through the
    // effects, though a lone segment is never followed by a pause).
    if (request.word_pause_ms != 0 &&
        synthesis::contains_word(provider::decode_utf8(request.text))) {
      segments->back().word_pause_ms = request.word_pause_ms;
    }
    // Must follow the pause set above, because it reads the segments. The answer holds for the
    // whole run: when true, even a segment without local effects takes the detour in piece().
    processing_ = synthesis::needs_local_processing(*segments);
    Result<void> done = segments->size() == 1 ? piece(segments->front(), output_) : join(*segments);
    // Runs on success and failure alike; the pieces are only input for the join. A lone segment is
    // spoken straight into output_ and leaves this list empty.
    for (const fs::path& file : pieces_) remove_quietly(file);
    if (!done) remove_quietly(output_);
    return done;
  }

 private:
  // One segment into target: straight from the engine, or through the audio
  // effects from a source file beside it.
  Result<void> piece(const SynthesisRequest& segment, const fs::path& target) {
    const std::vector<TtsTextEffect> local = synthesis::collect_local_effects(segment);
    if (!processing_ && local.empty()) {
      return synthesize_with_engine(state_, segment, target, cancel_);
    }
    auto source = piece_file(target.parent_path(), "effects-source");
    if (!source) return fail(source.error());
    // The engine gets the segment without its local effects, which are applied to its output
    // afterwards; leaving them in would hand the same effects to both.
    Result<void> done =
        synthesize_with_engine(state_, synthesis::without_local_effects(segment), *source, cancel_);
    if (done) done = audio::apply_audio_effects(*source, target, local);
    remove_quietly(*source);
    if (!done) remove_quietly(target);
    return done;
  }

  // Three segments that each ask for a pause give a list of six entries but only four files, as
  // the one pause file is listed three times.
  Result<void> join(const std::vector<SynthesisRequest>& segments) {
    std::vector<fs::path> list;
    list.reserve(segments.size() * 2);
    std::optional<fs::path> pause;
    for (const SynthesisRequest& segment : segments) {
      auto file = piece_file(folder_, "segment");
      if (!file) return fail(file.error());
      // Recorded before synthesis starts, so run() also removes a piece that was only partly
      // written.
      pieces_.push_back(*file);
      if (auto spoken = piece(segment, *file); !spoken) return spoken;
      if (auto valid = audio::validate_wav_file(*file); !valid) return valid;
      list.push_back(*file);
      if (segment.word_pause_ms == 0) continue;
      // One pause file, after every segment that asks for one, the last too.
      if (!pause) {
        auto named = piece_file(folder_, "word-pause");
        if (!named) return fail(named.error());
        pieces_.push_back(*named);
        // The length comes from the first segment that asks for a pause and is reused for the
        // rest, so all nonzero pauses of a run must be equal.
        if (auto silence = audio::write_silence_wav(*named, segment.word_pause_ms); !silence) {
          return silence;
        }
        pause = *named;
      }
      list.push_back(*pause);
    }
    // lstat looks at the entry itself, so a symbolic link at the output path is removed rather
    // than followed. An entry that cannot be removed ends the join.
    struct stat info;
    if (::lstat(output_.c_str(), &info) == 0 && ::unlink(output_.c_str()) != 0) {
      return fail(filesystem_error());
    }
    return audio::concatenate_wav_files(list, output_);
  }

  AppState& state_;
  const fs::path output_;
  const fs::path folder_;
  const CancelFlag cancel_;
  bool processing_ = false;
  std::vector<fs::path> pieces_;  // every piece named so far
};

}  // namespace

Result<JobAudio> preview_voice(AppState& state, const PreviewRequest& request) {
  if (trim_white_space(request.text).empty() || count_scalars(request.text) > kMaxPreviewChars) {
    return fail(validation_error("preview_text"));
  }
  if (auto locale = database::validate_locale(request.locale); !locale) {
    return fail(locale.error());
  }
  if (auto project = check_project(state, request.project_id); !project) {
    return fail(project.error());
  }

  SynthesisRequest synthesis = synthesis_request_of(request);
  if (auto valid = synthesis::validate_synthesis_request(synthesis); !valid) {
    return fail(valid.error());
  }
  auto resolved = resolve_engine_voice(state, synthesis.engine_id, synthesis.voice_id);
  if (!resolved) return fail(resolved.error());
  if (auto able = synthesis::check_engine_capabilities(synthesis, resolved->voice,
                                                       resolved->capabilities, resolved->voices);
      !able) {
    return fail(able.error());
  }
  // Needs the resolved voice and its capabilities, so it cannot move above the engine lookup.
  synthesis::mark_local_emphasis(synthesis.text_effects, resolved->voice,
                                 resolved->capabilities.supports_emphasis, resolved->voices);
  // Looks rules up by the resolved voice's engine id. The length limit was checked on the text as
  // sent, before this rewriting.
  if (auto rewritten = synthesis::apply_pronunciations(state.database_handle,
                                                       resolved->voice.engine_id, synthesis);
      !rewritten) {
    return fail(rewritten.error());
  }

  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  auto output = preview_file(state.data_root, *id);
  if (!output) return fail(output.error());
  // On failure run() has already removed the output, so there is nothing to clean up here.
  if (auto spoken = PreviewRun(state, *output).run(synthesis); !spoken) return fail(spoken.error());

  // Called on the spot, so that each early return inside ends at the single cleanup below instead
  // of leaving the file behind.
  auto finished = [&]() -> Result<JobAudio> {
    if (auto valid = audio::validate_wav_file(*output); !valid) return fail(valid.error());
    auto measured = hash_artifact_file(*output);
    if (!measured) return fail(measured.error());
    std::vector<float> peaks;
    // Peaks are optional: if they cannot be computed, the preview still succeeds with an empty
    // list.
    if (auto computed = audio::compute_waveform_peaks(*output)) peaks = std::move(*computed);
    return JobAudio{*id,
                    std::nullopt,
                    request.project_id,
                    backup::path_text_lossy(*output),
                    measured->byte_size,
                    state.clock(),
                    AudioFormat::kWav,
                    std::move(peaks)};
  }();
  if (!finished) remove_quietly(*output);
  return finished;
}

// The id comes from the caller and becomes part of a path to delete, so it is validated first.
Result<void> discard_preview(AppState& state, const IdRequest& request) {
  if (auto valid = validate_identifier(request.id); !valid) return valid;
  auto path = preview_file(state.data_root, request.id);
  if (!path) return fail(path.error());
  struct stat info;
  // A file that stat cannot find counts as discarded, so a second call with the same id succeeds
  // too.
  if (::stat(path->c_str(), &info) != 0) return {};
  if (::unlink(path->c_str()) != 0) return fail(filesystem_error());
  return {};
}

}  // namespace quorlen::ipc

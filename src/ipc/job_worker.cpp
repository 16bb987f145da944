#include "ipc/job_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/hashing.h"
#include "common/uuid.h"
#include "infrastructure/audio/audio_effects.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/database/job_payload.h"
#include "infrastructure/database/jobs.h"
#include "infrastructure/database/validation.h"
#include "infrastructure/provider/capabilities.h"
#include "infrastructure/synthesis/segment_planning.h"
#include "ipc/engine_dispatch.h"
#include "ipc/job_progress.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using application::AppHandle;
using application::AppState;
using application::CancelFlag;
using quorlen::JobStatus;

constexpr std::array<std::string_view, 1> kFromQueued = {"queued"};
constexpr std::array<std::string_view, 1> kFromRunning = {"running"};
// The code of a job whose run ended without an outcome, as the start-up repair writes it.
constexpr std::string_view kInterrupted = "app_interrupted";

constexpr auto kFirstPause = std::chrono::milliseconds(1000);
constexpr auto kLongestPause = std::chrono::milliseconds(60000);

AppError job_cancelled() { return make_error("job_cancelled", "queue.cancelled", false); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A temporary file in folder: ".quorlen-<role>-<uuid>.<extension>".
Result<fs::path> temporary_file(const fs::path& folder, std::string_view role,
                                std::string_view extension = "wav") {
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(uuid.error());
  return folder / (".quorlen-" + std::string(role) + "-" + *uuid + "." + std::string(extension));
}

// One plain path component: the project id names a folder under "projects".
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::mutex& output_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

OutputStepHook& installed_output_hook() {
  static OutputStepHook hook;
  return hook;
}

Result<void> at_output_step(OutputStep step) {
  OutputStepHook hook;
  {
    std::lock_guard lock(output_hook_mutex());
    hook = installed_output_hook();
  }
  if (!hook) return {};
  return hook(step);
}

void emit_summary(AppHandle& app, AppState& state, const std::string& job_id) {
  auto summary = database::get_job_summary(state.database_handle, job_id);
  if (summary) emit_job_progress(app, *summary);
}

// Everything one job needs while it runs.
class JobRun {
 public:
  JobRun(std::shared_ptr<AppHandle> app, AppState& state, std::string job_id,
         SynthesisRequest request, CancelFlag cancel, const WorkerPause& pause)
      : app_(std::move(app)),
        state_(state),
        job_id_(std::move(job_id)),
        request_(std::move(request)),
        cancel_(std::move(cancel)),
        pause_(pause) {}

  // From the output path to the job's last status; the job is running.
  void run() {
    relative_ = "projects/" + request_.project_id + "/generated/" + job_id_ + "." +
                std::string(enum_text(request_.output_format));
    Result<fs::path> output = is_single_component(request_.project_id)
                                  ? database::resolve_relative_path(state_.data_root, relative_)
                                  : Result<fs::path>(fail(validation_error("path")));
    // Every file of the attempt (the output under a temporary name, pieces,
    // the speech tool's input) is made in a folder named for the job, which
    // the start-up sweep removes while the job's row exists; the output takes
    // its own name only when whole.
    Result<fs::path> working =
        output ? make_work_folder(output->parent_path()) : Result<fs::path>(fail(output.error()));
    if (working) {
      work_folder_ = *working;
      working = temporary_file(*working, "output", enum_text(request_.output_format));
    }
    // An earlier attempt's row goes before its file, so no row names a file
    // that is gone, and until this attempt completes no row names its output.
    Result<void> ready = working ? database::drop_job_artifacts(state_.database_handle, job_id_)
                                 : Result<void>(fail(working.error()));
    if (!ready) {
      remove_work_folder();
      fail_job(ready.error());
      emit_summary(*app_, state_, job_id_);
      return;
    }
    final_ = *output;
    output_ = *working;
    remove_quietly(final_);
    finish(audio_step());
  }

 private:
  bool cancelled() const { return cancel_->cancelled(); }

  // "generated/.quorlen-job-<job id>", made empty: what a killed attempt left
  // there goes first.
  Result<fs::path> make_work_folder(const fs::path& generated) {
    if (!is_single_component(job_id_)) return fail(validation_error("path"));
    const fs::path folder = generated / (std::string(kJobWorkFolderPrefix) + job_id_);
    std::error_code ec;
    fs::remove_all(folder, ec);  // a link goes, never what it points at
    if (ec) return fail(filesystem_error(ec.value()));
    if (::mkdir(folder.c_str(), 0777) != 0) return fail(filesystem_error(errno));
    return folder;
  }

  void remove_work_folder() {
    if (work_folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(work_folder_, ec);
  }

  // Written as soon as the store takes it: a job whose end a busy store
  // refused must not stay running while the worker goes on. A job that is no
  // longer running (cancelled meanwhile) keeps its status; at the program's
  // end it is left to the start-up repair.
  void fail_job(const AppError& error) {
    for (;;) {
      auto failed =
          database::transition_job_status(state_.database_handle, job_id_, kFromRunning,
                                          JobStatus::kFailed, 0, error.code, error.retryable);
      if (failed || !failed.error().retryable || state_.job_worker_stopping.load()) return;
      pause_(kFirstPause);
    }
  }

  provider::SegmentProgress progress_from(const std::int64_t& units_before) {
    return [this, &units_before](std::uint32_t index) -> Result<void> {
      if (units_before > std::numeric_limits<std::int64_t>::max() - index) {
        return fail(validation_error("progress"));
      }
      return advance_job_progress({app_, job_id_}, units_before + index);
    };
  }

  Result<void> audio_step() {
    auto segments = synthesis::split_synthesis_segments(request_);
    if (!segments) return fail(segments.error());
    const bool local_processing = synthesis::needs_local_processing(*segments);
    if (segments->size() == 1) return single_segment(segments->front(), local_processing);
    return several_segments(*segments, local_processing);
  }

  // Synthesises segment without its local effects into a source file beside target,
  // then renders the local effects into target (a new file).
  Result<void> synthesize_with_effects(const SynthesisRequest& segment, const fs::path& target,
                                       const provider::SegmentProgress& progress) {
    const std::vector<TtsTextEffect> local = synthesis::collect_local_effects(segment);
    auto source = temporary_file(target.parent_path(), "effects-source");
    if (!source) return fail(source.error());
    Result<void> done = synthesize_segment(state_, synthesis::without_local_effects(segment),
                                           *source, cancel_, progress);
    if (done) {
      done = cancelled() ? Result<void>(fail(job_cancelled()))
                         : audio::apply_audio_effects(*source, target, local);
    }
    remove_quietly(*source);
    if (!done) remove_quietly(target);
    return done;
  }

  Result<void> single_segment(const SynthesisRequest& segment, bool local_processing) {
    const std::int64_t no_units_before = 0;
    const auto progress = progress_from(no_units_before);
    if (!local_processing) return synthesize_segment(state_, segment, output_, cancel_, progress);
    // The effects write WAV: any other format would only fail the final check,
    // after the engine (perhaps a paid one) has run.
    if (request_.output_format != AudioFormat::kWav) {
      return fail(validation_error("multi_voice_output_format"));
    }
    if (output_.parent_path().empty()) return fail(validation_error("output"));
    return synthesize_with_effects(segment, output_, progress);
  }

  Result<void> several_segments(const std::vector<SynthesisRequest>& segments,
                                bool local_processing) {
    if (request_.output_format != AudioFormat::kWav) {
      return fail(validation_error("multi_voice_output_format"));
    }
    const fs::path folder = output_.parent_path();
    if (folder.empty()) return fail(validation_error("output"));

    std::vector<fs::path> temporaries;  // in the order they were named
    Result<void> done = join_segments(segments, local_processing, folder, temporaries);
    for (const fs::path& file : temporaries) remove_quietly(file);
    if (!done) remove_quietly(output_);
    return done;
  }

  Result<void> join_segments(const std::vector<SynthesisRequest>& segments, bool local_processing,
                             const fs::path& folder, std::vector<fs::path>& temporaries) {
    std::vector<fs::path> parts;
    parts.reserve(segments.size() * 2);
    std::optional<fs::path> pause_file;
    std::int64_t units = 0;
    const auto progress = progress_from(units);
    for (const SynthesisRequest& segment : segments) {
      if (cancelled()) return fail(job_cancelled());
      auto file = temporary_file(folder, "segment");
      if (!file) return fail(file.error());
      temporaries.push_back(*file);
      Result<void> spoken = local_processing
                                ? synthesize_with_effects(segment, *file, progress)
                                : synthesize_segment(state_, segment, *file, cancel_, progress);
      if (!spoken) return spoken;
      if (auto valid = audio::validate_wav_file(*file); !valid) return valid;
      auto segment_units = synthesis::count_segment_units(segment);
      if (!segment_units) return fail(segment_units.error());
      if (__builtin_add_overflow(units, *segment_units, &units)) {
        return fail(validation_error("progress"));
      }
      parts.push_back(*file);
      if (segment.word_pause_ms != 0) {
        if (!pause_file) {
          auto named = temporary_file(folder, "word-pause");
          if (!named) return fail(named.error());
          temporaries.push_back(*named);
          if (auto silence = audio::write_silence_wav(*named, segment.word_pause_ms); !silence) {
            return silence;
          }
          pause_file = *named;
        }
        parts.push_back(*pause_file);
      }
    }
    return audio::concatenate_wav_files(parts, output_);
  }

  // The output is checked and hashed under its hidden name and takes its own
  // inside the transaction that records its row and the job's completion: a
  // kill before the commit leaves a file that no row names, for the next
  // start to remove, and a completion that does not commit is undone here.
  Result<void> store_artifact() {
    if (auto valid = audio::validate_audio_file(output_, request_.output_format); !valid) {
      return valid;
    }
    auto digest = hash_artifact_file(output_);
    if (!digest) return fail(digest.error());
    auto id = new_uuid_v4();
    if (!id) return fail(id.error());
    if (auto go = at_output_step(OutputStep::kChecked); !go) return go;
    return database::complete_job_with_artifact(
        state_.database_handle, job_id_,
        {std::move(*id), relative_, digest->byte_size, std::move(digest->sha256)},
        [this] { return place_output(); });
  }

  // Runs inside the completing transaction, the store's lock held.
  Result<void> place_output() {
    if (auto go = at_output_step(OutputStep::kRowWritten); !go) return go;
    if (::rename(output_.c_str(), final_.c_str()) != 0) return fail(filesystem_error(errno));
    placed_ = true;
    if (!sync_folder(final_.parent_path())) return fail(filesystem_error());
    return at_output_step(OutputStep::kPlaced);
  }

  // Neither name of the output stays: no row names it (rows of earlier
  // attempts went before this one began).
  void discard_output() {
    remove_quietly(output_);
    if (placed_) remove_quietly(final_);
  }

  void finish(const Result<void>& audio) {
    if (cancelled()) {
      // cancel_job has moved the job to cancelled; the result is discarded.
      discard_output();
    } else if (!audio) {
      discard_output();
      fail_job(audio.error());
    } else if (auto stored = store_artifact(); !stored) {
      // Also where a cancel came after the last look at the flag: the job was
      // no longer running, and it stays cancelled.
      discard_output();
      fail_job(stored.error());
    }
    remove_work_folder();
    emit_summary(*app_, state_, job_id_);
  }

  std::shared_ptr<AppHandle> app_;
  AppState& state_;
  const std::string job_id_;
  const SynthesisRequest request_;
  const CancelFlag cancel_;
  const WorkerPause& pause_;
  std::string relative_;  // final_ under the data folder, as its row names it
  fs::path final_;        // projects/<id>/generated/<job>.<format>
  fs::path output_;       // the hidden name it is written under, in work_folder_
  fs::path work_folder_;  // generated/.quorlen-job-<job id>
  bool placed_ = false;   // output_ was renamed to final_
};

enum class JobOutcome { kRan, kNotRecorded };

// The cancel flags of model downloads share the registry with the jobs'.
constexpr std::string_view kModelDownloadPrefix = "stt-model:";

void worker_left(AppState& state) {
  state.job_worker_started.store(false);
  state.job_worker_started.notify_all();
}

void unregister(AppState& state, const std::string& job_id) {
  if (auto flags = state.cancel_flags.lock()) (*flags)->erase(job_id);
}

JobOutcome run_one_job(const std::shared_ptr<AppHandle>& app, AppState& state,
                       const std::string& job_id, const WorkerPause& pause) {
  auto payload = database::load_job_payload(state.database_handle, job_id);
  if (!payload) {
    auto failed =
        database::transition_job_status(state.database_handle, job_id, kFromQueued,
                                        JobStatus::kFailed, 0, payload.error().code, false);
    emit_summary(*app, state, job_id);
    return failed ? JobOutcome::kRan : JobOutcome::kNotRecorded;
  }

  auto cancel = make_cancel_flag();
  if (auto flags = state.cancel_flags.lock()) (*flags)->insert_or_assign(job_id, cancel);
  // A stop that came before the flag was registered could not set it.
  if (state.job_worker_stopping.load()) {
    unregister(state, job_id);
    return JobOutcome::kRan;
  }
  auto started = database::transition_job_status(state.database_handle, job_id, kFromQueued,
                                                 JobStatus::kRunning, 0, std::nullopt, false);
  if (!started) {
    unregister(state, job_id);
    return JobOutcome::kNotRecorded;
  }
  try {
    emit_summary(*app, state, job_id);
    JobRun(app, state, job_id, std::move(payload->request), cancel, pause).run();
  } catch (...) {
    // The worker ends here; its job is not left running until the next start.
    unregister(state, job_id);
    (void)database::transition_job_status(state.database_handle, job_id, kFromRunning,
                                          JobStatus::kFailed, 0, kInterrupted, true);
    emit_summary(*app, state, job_id);
    throw;
  }
  unregister(state, job_id);
  return JobOutcome::kRan;
}

}  // namespace

void run_job_worker(const std::shared_ptr<AppHandle>& app, const WorkerPause& pause) {
  auto state = app->state();
  if (!state) return;
  std::chrono::milliseconds next_pause = kFirstPause;
  for (;;) {
    if (state->job_worker_stopping.load()) {
      worker_left(*state);
      return;
    }
    auto queued = database::list_queued_job_ids(state->database_handle);
    if (queued && !queued->empty()) {
      if (run_one_job(app, *state, queued->front(), pause) == JobOutcome::kNotRecorded) {
        // The store keeps the job queued and first: never take it again at once.
        pause(next_pause);
        next_pause = std::min(next_pause * 2, kLongestPause);
      } else {
        next_pause = kFirstPause;
      }
      continue;
    }
    worker_left(*state);
    auto again = database::list_queued_job_ids(state->database_handle);
    if (!again || again->empty()) return;
    bool expected = false;
    // Another ensure_job_worker may have started a worker in between: leave it the queue.
    if (!state->job_worker_started.compare_exchange_strong(expected, true)) return;
  }
}

void ensure_job_worker(std::shared_ptr<AppHandle> app) {
  auto state = app->state();
  if (!state || state->job_worker_stopping.load()) return;
  bool expected = false;
  if (!state->job_worker_started.compare_exchange_strong(expected, true)) return;
  app->spawn_blocking([app = std::move(app), state] {
    try {
      run_job_worker(app,
                     [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
    } catch (...) {
      // A worker that ended abnormally must not keep later ones from starting.
      worker_left(*state);
    }
  });
}

void stop_job_worker(AppState& state) {
  state.job_worker_stopping.store(true);
  if (auto flags = state.cancel_flags.lock()) {
    for (auto& [key, flag] : **flags) {
      if (!key.starts_with(kModelDownloadPrefix)) flag->cancel();
    }
  }
  state.job_worker_started.wait(true);
}

ScopedOutputStepHook::ScopedOutputStepHook(OutputStepHook hook) {
  std::lock_guard lock(output_hook_mutex());
  installed_output_hook() = std::move(hook);
}

ScopedOutputStepHook::~ScopedOutputStepHook() {
  std::lock_guard lock(output_hook_mutex());
  installed_output_hook() = nullptr;
}

Result<ArtifactDigest> hash_artifact_file(const std::filesystem::path& path) {
  auto file = audio::open_for_reading(path);
  if (!file) return fail(filesystem_error());
  Sha256 digest;
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(filesystem_error());
    if (n == 0) break;
    if (__builtin_add_overflow(total, static_cast<std::int64_t>(n), &total)) {
      return fail(make_error("artifact_too_large", "error.generic", false));
    }
    digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  const Sha256Digest bytes = digest.finish();
  return ArtifactDigest{total, to_hex(bytes)};
}

}  // namespace quorlen::ipc

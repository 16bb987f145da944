/*
 * Passes requests about speech-to-text models on to the whisper layer, together with the catalog,
 * data root and check records held in the state. Selecting, removing and downloading end by
 * reading the statuses again, so the caller gets the list as it stands after the change. A
 * download and its cancel meet in state.cancel_flags: the download stores a flag under its entry
 * name, and the cancel finds it there and sets it. The registry lock is held just for these
 * lookups and not during the transfer, or a cancel would wait until the download was over.
 */
#include "ipc/stt_model_commands.h"

#include <atomic>
#include <utility>

#include "infrastructure/database/validation.h"
#include "infrastructure/whisper/model_download.h"

namespace quorlen::ipc {
namespace {

constexpr char kDownloadEvent[] = "stt-model-download";

AppError download_lock_failed() {
  return make_error("model_download_lock_failed", "error.generic", true);
}

// Download and cancel both build their key here and so agree on it: the id "base-en-q5" gives
// "stt-model:base-en-q5".
std::string download_entry(const SttModelRequest& request) {
  return "stt-model:" + request.model_id;
}

// Removes a download's registry entry when the download ends, however it
// ends. With the registry poisoned by then the entry stays.
class Registration {
 public:
  // Inserts nothing: the caller has already put the entry in. The state is kept by reference and
  // must outlive this object.
  Registration(application::AppState& state, std::string name)
      : state_(state), name_(std::move(name)) {}
  ~Registration() {
    auto flags = state_.cancel_flags.lock();
    if (flags) (*flags)->erase(name_);
  }
  // A copy would erase the name a second time, by then perhaps the entry of a newer download.
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  application::AppState& state_;
  std::string name_;
};

}  // namespace

Result<std::vector<whisper::SttModelStatus>> list_stt_models(application::AppState& state) {
  return whisper::list_stt_model_status(state.stt_models, state.data_root, state.stt_model_checks);
}

Result<std::vector<whisper::SttModelStatus>> select_stt_model(application::AppState& state,
                                                              const SttModelRequest& request) {
  auto written = whisper::write_active_stt_model(state.stt_models, state.data_root,
                                                 request.model_id, &state.stt_model_checks);
  if (!written) return fail(written.error());
  return whisper::list_stt_model_status(state.stt_models, state.data_root, state.stt_model_checks);
}

Result<std::vector<whisper::SttModelStatus>> remove_stt_model(application::AppState& state,
                                                              const SttModelRequest& request) {
  auto removed =
      whisper::remove_stt_model_files(state.stt_models, state.data_root, request.model_id);
  if (!removed) return fail(removed.error());
  return whisper::list_stt_model_status(state.stt_models, state.data_root, state.stt_model_checks);
}

Result<whisper::SttCapability> get_stt_capability(application::AppState& state,
                                                  const SttCapabilityRequest& request) {
  if (auto valid = database::validate_locale(request.locale); !valid) return fail(valid.error());
  return whisper::build_stt_capability(state.stt_models, state.data_root, request.locale,
                                       whisper::default_stt_capability(request.locale));
}

Result<std::vector<whisper::SttModelStatus>> download_stt_model(
    const std::shared_ptr<application::AppHandle>& app, application::AppState& state,
    const SttModelRequest& request) {
  const std::string name = download_entry(request);
  auto flag = make_cancel_flag();
  {
    // Lookup and insert share one lock. With a lock for each, two downloads of the same model
    // could both find the name absent and both start.
    auto flags = state.cancel_flags.lock();
    if (!flags) return fail(download_lock_failed());
    if ((*flags)->contains(name)) {
      return fail(make_error("model_download_in_progress", "error.generic", true));
    }
    (*flags)->emplace(name, flag);
  }
  Result<void> downloaded;
  {
    // Created only after the insert, so a refused second download does not erase the first one's
    // entry. The block ends before the result is looked at, so the name is free again when the
    // answer goes out.
    Registration registration(state, name);
    whisper::ModelDownload download{
        state.stt_models, state.data_root, state.network_seam ? &*state.network_seam : nullptr,
        [&app](const whisper::ModelDownloadProgress& progress) {
          app->emit(kDownloadEvent, whisper::serialize_model_download_progress(progress));
        },
        &state.stt_model_checks};
    downloaded = whisper::download_whisper_model(download, request.model_id, flag->flag());
  }
  if (!downloaded) return fail(downloaded.error());
  return whisper::list_stt_model_status(state.stt_models, state.data_root, state.stt_model_checks);
}

Result<void> cancel_stt_model_download(application::AppState& state,
                                       const SttModelRequest& request) {
  auto flags = state.cancel_flags.lock();
  if (!flags) return fail(download_lock_failed());
  auto found = (*flags)->find(download_entry(request));
  // The lock is still held, so the entry cannot be erased between the lookup and the cancel. A
  // missing entry counts as success.
  if (found != (*flags)->end()) found->second->cancel();
  return {};
}

}  // namespace quorlen::ipc

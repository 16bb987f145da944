#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/app_error.h"
#include "common/cancel_flag.h"
#include "common/poison_lock.h"
#include "common/records/tts_enums.h"
#include "infrastructure/database/database.h"
#include "infrastructure/whisper/stt_catalog.h"
#include "infrastructure/whisper/stt_models.h"
#include "platform/app_paths.h"
#include "platform/keychain/vault.h"
#include "platform/net/network_seam.h"

namespace quorlen::provider {
struct ProviderTransport;
}

namespace quorlen::application {

class Diarization;

// A flag a running job or download watches; the canceller sets it.
using CancelFlag = quorlen::CancelFlag;

// An audio export waiting for the user's choice about an existing target.
struct PendingAudioExport {
  std::string artifact_id;
  std::filesystem::path target_path;
  std::int64_t expires_at = 0;  // Unix ms
  AudioFormat target_format = AudioFormat::kWav;
};

// A rendered transcript export waiting for the user's choice.
struct PendingTranscriptExport {
  std::filesystem::path target_path;
  std::string extension;
  std::string content;
  std::string project_id;
  std::string session_id;
  std::int64_t expires_at = 0;  // Unix ms
};

// An inspected backup folder that may be staged for restore until expires_at.
struct PendingRestoreToken {
  std::filesystem::path backup_folder;  // canonical
  std::int64_t expires_at = 0;          // Unix ms
};

// A recorder child process of a live session.
struct LiveRecorder {
  int pid = -1;
  bool waited = false;
};

// A running live recognizer: it obeys stop and sets finished once it has stopped.
struct LiveRecognizer {
  std::string text;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<void> handle;
};

// A gate with one permit that is only ever tried, never waited for.
class PermitGate {
 public:
  // Gives the permit back when it goes.
  class Permit {
   public:
    explicit Permit(PermitGate* gate) : gate_(gate) {}
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (gate_ != nullptr) gate_->taken_.store(false);
    }

   private:
    PermitGate* gate_;
  };

  // The permit, or none while another holder has it.
  std::optional<Permit> try_acquire() {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Permit(this);
  }
  bool available() const { return !taken_.load(); }

 private:
  std::atomic<bool> taken_{false};
};

template <typename V>
using Registry = PoisonLock<std::unordered_map<std::string, V>>;

// The one state of the process: the data folder, the store and the registries
// of work in progress. Built once by setup, never rebuilt; every field changes
// only inside its own lock or atomic. A poisoned registry answers the error
// named below; callers that report it under another code map it themselves.
struct AppState {
  // database: the opened store of data_root / "quorlen.sqlite3".
  AppState(std::filesystem::path data_root, std::filesystem::path database_path,
           database::Database database);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_root;
  const std::filesystem::path database_path;
  database::Database database_handle;
  // Job ids while a job runs; "stt-model:<id>" while a model downloads.
  Registry<CancelFlag> cancel_flags;                             // "job_lock_failed"
  Registry<PendingAudioExport> pending_audio_exports;            // "export_lock_failed"
  Registry<PendingTranscriptExport> pending_transcript_exports;  // "export_lock_failed"
  Registry<PendingRestoreToken> restore_candidates;              // "restore_lock_failed"
  Registry<LiveRecorder> live_recorders;                         // "recognizer_lock_failed"
  Registry<LiveRecognizer> live_recognizers;                     // "recognizer_lock_failed"
  PermitGate update_check_gate;
  // The keychain holding provider credentials; set before the state is shared.
  std::shared_ptr<platform::Vault> vault;
  // The wall clock in Unix milliseconds (expiries, names, timestamps that tests
  // pin); tests set their own before the state is shared.
  std::function<std::int64_t()> clock;
  // Set only by tests, before the state is shared: outgoing HTTPS requests go
  // to loopback fakes instead of the hosts they name.
  std::optional<platform::NetworkSeam> network_seam;
  // The whisper models that can be downloaded, selected and run: the built-in
  // catalogue; tests put their own (same ids, their sizes and digests) before
  // the state is shared.
  whisper::SttCatalog stt_models;
  // The remembered checks of model files, so a model listing hashes a file only
  // after it changed.
  whisper::ModelCheckCache stt_model_checks;
  // Set only by tests, before the state is shared: where cloud speech requests
  // go, with their timeouts and byte limits; null means the real services.
  std::shared_ptr<const provider::ProviderTransport> provider_transport;
  // The system speech tool: "say" beside the program; tests point it at a fake
  // before the state is shared.
  std::filesystem::path say_tool = platform::bundled_tool_path("say");
  // The audio converter of MP4 exports: "afconvert" beside the program; tests
  // point it at a fake before the state is shared.
  std::filesystem::path afconvert_tool = platform::bundled_tool_path("afconvert");
  // Speaker labelling of imports and stopped live sessions; setup sets the
  // program's, tests a scripted one, before the state is shared.
  std::shared_ptr<const Diarization> diarization;
  // True while a job worker task runs; changed only by compare-and-set, and
  // notified whenever it turns false.
  std::atomic<bool> job_worker_started{false};
  // Set once, at the program's end: the job worker takes no further job and no
  // new worker starts.
  std::atomic<bool> job_worker_stopping{false};
};

// Whether the program goes on: false once its end has begun.
inline bool program_runs(const AppState& state) { return !state.job_worker_stopping.load(); }

// The database file inside a data folder.
std::filesystem::path database_path_in(const std::filesystem::path& data_root);

}  // namespace quorlen::application

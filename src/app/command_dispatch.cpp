#include "app/command_dispatch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>

#include "common/records/app_settings.h"
#include "common/records/request_records.h"
#include "common/records/synthesis_request.h"
#include "ipc/bootstrap_command.h"
#include "ipc/document_commands.h"
#include "ipc/not_available.h"
#include "ipc/project_commands.h"
#include "ipc/project_json.h"
#include "ipc/settings_commands.h"

namespace quorlen::app {
namespace {

using Kind = CommandKind;

// ---- Commands built here ---------------------------------------------------

void run_create_project(CommandCall& call) {
  auto request = call.arg<CreateProjectRequest>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::create_project(*state, *request),
              [](const database::ProjectSummary& s) { return ipc::serialize_project_summary(s); });
}

void run_load_project(CommandCall& call) {
  auto request = call.arg<IdRequest>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::load_project(*state, *request), ipc::serialize_load_project_response);
}

void run_duplicate_project(CommandCall& call) {
  auto request = call.arg<IdRequest>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::duplicate_project(*state, *request),
              [](const database::ProjectSummary& s) { return ipc::serialize_project_summary(s); });
}

void run_rename_project(CommandCall& call) {
  auto request = call.arg<RenameProjectRequest>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::rename_project(*state, *request));
}

void run_update_project_status(CommandCall& call) {
  auto request = call.arg<UpdateProjectStatusRequest>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::update_project_status(*state, *request));
}

void run_permanently_delete_project(CommandCall& call) {
  auto request = call.arg<IdRequest>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::permanently_delete_project(*state, *request));
}

void run_save_settings(CommandCall& call) {
  auto request = call.arg<AppSettings>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::save_settings(*state, *request));
}

void run_save_document(CommandCall& call) {
  auto request = call.arg<SaveDocumentRequest>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::save_document(*state, *request));
}

void run_get_job_audio(CommandCall& call) {
  auto request = call.arg<IdRequest>("request");
  if (!request) return;
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::get_job_audio(*state, *request), [](const std::string& json) { return json; });
}

void run_bootstrap_app(CommandCall& call) {
  auto state = call.state();
  if (!state) return;
  call.answer(ipc::bootstrap_app(*state), [](const std::string& json) { return json; });
}

// ---- Commands whose handlers come later ------------------------------------

// A compile-time argument key.
template <std::size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One argument: its key and the type it is read as.
template <Key K, typename T>
struct Arg {
  static constexpr std::string_view key() { return K.view(); }
  using Type = T;
};
// Reading the state at this point of the argument order.
struct State {};

template <typename A>
bool read_one(CommandCall& call) {
  if constexpr (std::is_same_v<A, State>) {
    return call.state() != nullptr;
  } else {
    return call.arg<typename A::Type>(A::key()).has_value();
  }
}

// Reads the arguments (and the state) in order like the real handler will,
// then answers command_not_available.
template <typename... A>
void not_available(CommandCall& call) {
  if (!(read_one<A>(call) && ...)) return;
  call.fail(ipc::command_not_available());
}

template <typename T>
using Req = Arg<"request", T>;

// ---- The table -------------------------------------------------------------

constexpr std::array<CommandEntry, 71> kCommands{{
    {"bootstrap_app", Kind::kCall, run_bootstrap_app},
    {"create_project", Kind::kCall, run_create_project},
    {"load_project", Kind::kCall, run_load_project},
    {"duplicate_project", Kind::kCall, run_duplicate_project},
    {"rename_project", Kind::kCall, run_rename_project},
    {"update_project_status", Kind::kCall, run_update_project_status},
    {"permanently_delete_project", Kind::kCall, run_permanently_delete_project},
    {"save_settings", Kind::kCall, run_save_settings},
    {"save_document", Kind::kCall, run_save_document},
    {"save_tts_project_settings", Kind::kCall,
     not_available<Req<SaveTtsProjectSettingsRequest>, State>},
    {"list_tts_engines", Kind::kCall, not_available<State>},
    {"list_voices", Kind::kTask, not_available<Req<TtsEngineRequest>, State>},
    {"get_tts_capabilities", Kind::kCall, not_available<Req<TtsEngineRequest>>},
    {"preview_voice", Kind::kTask, not_available<Req<PreviewRequest>, State>},
    {"discard_preview", Kind::kCall, not_available<Req<IdRequest>, State>},
    {"get_project_audio", Kind::kCall, not_available<Req<IdRequest>, State>},
    {"get_job_audio", Kind::kCall, run_get_job_audio},
    {"begin_audio_export", Kind::kTask, not_available<Req<BeginAudioExportRequest>, State>},
    {"resolve_audio_export", Kind::kCall, not_available<Req<ResolveAudioExportRequest>, State>},
    {"get_stt_capability", Kind::kCall, not_available<Req<SttCapabilityRequest>, State>},
    {"list_stt_models", Kind::kCall, not_available<State>},
    {"download_stt_model", Kind::kTask, not_available<Req<SttModelRequest>>},
    {"cancel_stt_model_download", Kind::kCall, not_available<Req<SttModelRequest>, State>},
    {"select_stt_model", Kind::kCall, not_available<Req<SttModelRequest>, State>},
    {"remove_stt_model", Kind::kCall, not_available<Req<SttModelRequest>, State>},
    {"list_audio_input_devices", Kind::kCall, not_available<Arg<"locale", std::string>, State>},
    {"test_audio_input", Kind::kCall, not_available<Arg<"locale", std::string>, State>},
    {"load_stt_workspace", Kind::kCall, not_available<Req<ProjectSttRequest>, State>},
    {"list_transcript_segments", Kind::kCall, not_available<Req<TranscriptPageRequest>, State>},
    {"start_live_stt", Kind::kCall, not_available<Req<StartSttSessionRequest>>},
    {"pause_live_stt", Kind::kCall, not_available<Req<SttSessionRequest>>},
    {"resume_live_stt", Kind::kCall, not_available<Req<SttSessionRequest>>},
    {"switch_live_stt_source", Kind::kCall, not_available<Req<SwitchSttSourceRequest>>},
    {"stop_live_stt", Kind::kCall, not_available<Req<SttSessionRequest>>},
    {"cancel_live_stt", Kind::kCall, not_available<Req<SttSessionRequest>>},
    {"import_media_for_transcription", Kind::kTask,
     not_available<Req<ProjectSttRequest>, Arg<"locale", std::string>,
                   Arg<"speakerCount", std::uint8_t>>},
    {"update_transcript_segment", Kind::kCall,
     not_available<Req<UpdateTranscriptSegmentRequest>, State>},
    {"split_transcript_segment", Kind::kCall,
     not_available<Req<SplitTranscriptSegmentRequest>, State>},
    {"merge_transcript_segment", Kind::kCall,
     not_available<Req<IdRequest>, Arg<"expectedRevision", std::int64_t>, State>},
    {"delete_transcript_segment", Kind::kCall, not_available<Req<IdRequest>, State>},
    {"restore_transcript_segment", Kind::kCall, not_available<Req<IdRequest>, State>},
    {"save_stt_notes", Kind::kCall, not_available<Req<SaveSttNotesRequest>, State>},
    {"add_stt_bookmark", Kind::kCall, not_available<Req<AddSttBookmarkRequest>, State>},
    {"recover_stt_session", Kind::kCall, not_available<Req<SttSessionRequest>>},
    {"delete_stt_recovery", Kind::kCall, not_available<Req<SttSessionRequest>>},
    {"begin_transcript_export", Kind::kTask, not_available<Req<ExportTranscriptRequest>>},
    {"resolve_transcript_export", Kind::kCall, not_available<Req<ResolveTranscriptExportRequest>>},
    {"synthesize", Kind::kTask, not_available<Req<SynthesisRequest>, State>},
    {"cancel_job", Kind::kCall, not_available<Req<IdRequest>, State>},
    {"retry_job", Kind::kCall, not_available<Req<IdRequest>, State>},
    {"move_job", Kind::kCall, not_available<Req<MoveJobRequest>, State>},
    {"clear_completed_jobs", Kind::kCall, not_available<State>},
    {"list_history", Kind::kCall, not_available<Req<HistoryPageRequest>, State>},
    {"clear_history", Kind::kCall, not_available<State>},
    {"connect_provider", Kind::kTask, not_available<Req<ProviderCredentialRequest>, State>},
    {"test_provider", Kind::kTask, not_available<Req<ProviderRequest>, State>},
    {"disconnect_provider", Kind::kCall, not_available<Req<ProviderRequest>, State>},
    {"add_pronunciation", Kind::kCall, not_available<Req<AddPronunciationRequest>, State>},
    {"update_pronunciation", Kind::kCall, not_available<Req<UpdatePronunciationRequest>, State>},
    {"delete_pronunciation", Kind::kCall, not_available<Req<IdRequest>, State>},
    {"create_backup", Kind::kCall, not_available<State>},
    {"preview_retention", Kind::kCall, not_available<State>},
    {"apply_retention", Kind::kCall, not_available<State>},
    {"inspect_restore_backup", Kind::kTask, not_available<State>},
    {"stage_restore_backup", Kind::kCall, not_available<Req<StageRestoreRequest>, State>},
    {"preview_diagnostics", Kind::kCall, not_available<>},
    {"export_diagnostics", Kind::kCall, not_available<State>},
    {"get_update_status", Kind::kCall, not_available<State>},
    {"check_for_updates", Kind::kTask, not_available<State, Arg<"manual", bool>>},
    {"open_update_download", Kind::kCall, not_available<State>},
    {"open_about_link", Kind::kCall, not_available<Arg<"kind", std::string>>},
}};

// Runs one command; an exception from its handler still answers the call.
void run_guarded(const CommandEntry& entry, CommandCall& call) {
  try {
    entry.run(call);
  } catch (...) {
    call.fail(make_error("command_failed", "error.generic", false));
  }
  if (!call.answered()) call.fail(make_error("command_failed", "error.generic", false));
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_call(std::unique_ptr<CommandCall> call) {
  const CommandEntry* entry = find_command(call->name());
  if (entry == nullptr) return false;
  dispatch_entry(*entry, std::move(call));
  return true;
}

void dispatch_entry(const CommandEntry& entry, std::unique_ptr<CommandCall> call) {
  if (entry.kind == Kind::kCall) {
    run_guarded(entry, *call);
    return;
  }
  std::shared_ptr<CommandCall> shared(std::move(call));
  shared->app().spawn([&entry, shared] { run_guarded(entry, *shared); });
}

}  // namespace quorlen::app

/*
 * Maps command names to handlers and runs them. Each table row is a function template instantiated
 * with a handler, a writer for its result and the list of arguments to read, so reading, calling
 * and answering are generated at compile time. A call is looked up by name and then run at once or
 * spawned as a task, depending on the row's kind. Its arguments are read into slots in the row's
 * order, the handler gets references into those slots, and its result goes back through the call.
 * The first argument that fails ends the call before the handler is reached.
 */
#include "app/command_dispatch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/records/app_settings.h"
#include "common/records/request_records.h"
#include "common/records/synthesis_request.h"
#include "ipc/audio_export_commands.h"
#include "ipc/backup_commands.h"
#include "ipc/bootstrap_command.h"
#include "ipc/document_commands.h"
#include "ipc/engine_commands.h"
#include "ipc/job_audio.h"
#include "ipc/preview_commands.h"
#include "ipc/project_commands.h"
#include "ipc/project_json.h"
#include "ipc/pronunciation_commands.h"
#include "ipc/provider_commands.h"
#include "ipc/queue_commands.h"
#include "ipc/records/response_records.h"
#include "ipc/settings_commands.h"
#include "ipc/stt/live_sessions.h"
#include "ipc/stt/media_import.h"
#include "ipc/stt/stt_sessions.h"
#include "ipc/stt/transcript_editing.h"
#include "ipc/stt/transcript_export.h"
#include "ipc/stt/transcript_workspace.h"
#include "ipc/stt_model_commands.h"
#include "ipc/synthesize_command.h"
#include "ipc/tts_settings_commands.h"
#include "ipc/update/update_commands.h"

namespace quorlen::app {
namespace {

using Kind = CommandKind;

// ---- Table rows ------------------------------------------------------------

// A compile-time argument key.
template <std::size_t N>
struct Key {
  // The array is public because a class type can be a template argument only when its members are.
  // N counts the terminating null: for `request` it is 8, and `view` gives back the 7 characters
  // before it.
  char text[N];
  // Left implicit on purpose of use: a row can write `Arg<"locale", std::string>`, and the literal
  // converts to a Key with N deduced as 7.
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One argument: its key and the type it is read as.
template <Key K, typename T>
struct Arg {
  static constexpr std::string_view key() { return K.view(); }
  using Type = T;
};
template <typename T>
using Req = Arg<"request", T>;

// Reading the state at this point of the argument order; the handler gets
// AppState&.
struct State {};
// The handler gets the application handle (events, spawning, dialogs) as
// const std::shared_ptr<AppHandle>&.
struct Handle {};
// The handler gets the call itself, for answers other than its result (bare
// code texts); a handler taking it and returning void answers the call.
struct Call {};

// Separates what the program supplies from what is read out of the payload. `context_ref` and
// `value_ref` rely on it to split one row into two groups, so a new context marker must be added
// here, to `SlotOf`, to `read_one` and to `context_ref`.
template <typename A>
constexpr bool kIsContext =
    std::is_same_v<A, State> || std::is_same_v<A, Handle> || std::is_same_v<A, Call>;

// Where one argument's value is kept between reading and the handler.
template <typename A>
struct SlotOf {
  using Type = std::optional<typename A::Type>;
};
// A shared pointer rather than a reference, so the state stays alive while a handler on the
// blocking pool still works with it.
template <>
struct SlotOf<State> {
  using Type = std::shared_ptr<application::AppState>;
};
template <>
struct SlotOf<Handle> {
  using Type = std::shared_ptr<application::AppHandle>;
};
// A plain pointer is enough, because the slots are used only while the call runs, and whoever runs
// it holds the call. An owning pointer here would gain nothing.
template <>
struct SlotOf<Call> {
  using Type = CommandCall*;
};
template <typename A>
using Slot = typename SlotOf<A>::Type;

// Fills one slot and tells whether it can be used. On false the call has already been rejected, by
// `state` or by `arg`, so the callers just return and must not answer again.
template <typename A>
bool read_one(CommandCall& call, Slot<A>& slot) {
  if constexpr (std::is_same_v<A, State>) {
    slot = call.state();
    return slot != nullptr;
  } else if constexpr (std::is_same_v<A, Handle>) {
    slot = call.app_ptr();
    return true;
  } else if constexpr (std::is_same_v<A, Call>) {
    slot = &call;
    return true;
  } else {
    slot = call.arg<typename A::Type>(A::key());
    return slot.has_value();
  }
}

// Gives a tuple of one reference for a context marker and an empty tuple for a payload argument,
// so that concatenating the results drops the arguments that belong to the other group. The tuple
// types are spelled out because `std::make_tuple` would copy the values instead of referring to
// them.
template <typename A>
auto context_ref(Slot<A>& slot) {
  if constexpr (std::is_same_v<A, State>) {
    return std::tuple<application::AppState&>(*slot);
  } else if constexpr (std::is_same_v<A, Handle>) {
    return std::tuple<const std::shared_ptr<application::AppHandle>&>(slot);
  } else if constexpr (std::is_same_v<A, Call>) {
    return std::tuple<CommandCall&>(*slot);
  } else {
    return std::tuple<>();
  }
}

// The counterpart of `context_ref`: empty for a context marker, one const reference for a payload
// argument. Dereferencing the slot is valid only after `read_one` returned true for it.
template <typename A>
auto value_ref(Slot<A>& slot) {
  if constexpr (kIsContext<A>) {
    return std::tuple<>();
  } else {
    return std::tuple<const typename A::Type&>(*slot);
  }
}

// Reads every argument in the row's order; false once one failed (the call
// is then answered).
template <typename... A, std::size_t... I>
bool read_all(CommandCall& call, std::tuple<Slot<A>...>& slots, std::index_sequence<I...>) {
  // The fold runs left to right and stops at the first failure, so the row's order decides which
  // error the caller sees. With `Req<IdRequest>, State`, a bad request is reported even when the
  // state is missing too; `State, Call, Arg<"manual", bool>` reports the state first. A row
  // without arguments, such as `preview_diagnostics`, folds to true.
  return (read_one<A>(call, std::get<I>(slots)) && ...);
}

// Calls Fn with the context (state, handle, call) first, then the argument
// values, each group in the row's order, and answers with Write.
template <auto Fn, auto Write, typename... A, std::size_t... I>
void call_handler(CommandCall& call, std::tuple<Slot<A>...>& slots, std::index_sequence<I...>) {
  // The handler's parameter order therefore differs from the row's. The row of
  // `import_media_for_transcription` lists request, locale, speakerCount, Handle, State; its
  // handler is called with handle, state, request, locale, speakerCount. Swapping Handle and State
  // in a row changes both the reading order and the call, so the handler's signature must match.
  auto args =
      std::tuple_cat(context_ref<A>(std::get<I>(slots))..., value_ref<A>(std::get<I>(slots))...);
  using R = decltype(std::apply(Fn, args));
  // A void handler has no result to pass on, so it must answer through the `Call` argument; if it
  // returns without doing so, the guard around the row answers `command_failed`. `Write` is not
  // used in this branch or the next, which is what lets those rows pass `kNoWriter`.
  if constexpr (std::is_void_v<R>) {
    std::apply(Fn, args);
  } else if constexpr (std::is_same_v<R, Result<void>>) {
    call.answer(std::apply(Fn, args));
  } else {
    // `Write` sees only a successful value; an error skips it and becomes the error object.
    call.answer(std::apply(Fn, args), Write);
  }
}

// A row whose handler runs in the call (or on the run time, for tasks).
template <auto Fn, auto Write, typename... A>
void command(CommandCall& call) {
  // The slots live on this stack frame and the handler gets references into them, so anything a
  // handler keeps for later work has to be copied, or held by its own shared pointer, before it
  // returns.
  std::tuple<Slot<A>...> slots;
  if (!read_all<A...>(call, slots, std::index_sequence_for<A...>{})) return;
  call_handler<Fn, Write, A...>(call, slots, std::index_sequence_for<A...>{});
}

// A task row whose arguments are read on the run time and whose handler then
// runs on the pool for blocking work.
template <auto Fn, auto Write, typename... A>
void blocking_command(CommandCall& call) {
  // The slots must outlive this function, which returns before the handler runs. Sharing them also
  // keeps the closure copyable, which `std::function` requires, and makes a copy of the closure
  // refer to the same arguments instead of duplicating them.
  auto slots = std::make_shared<std::tuple<Slot<A>...>>();
  // Reading happens before the hand-on, so a call with bad arguments is answered here and takes no
  // place on the blocking pool.
  if (!read_all<A...>(call, *slots, std::index_sequence_for<A...>{})) return;
  // `handed` is the same object as `call`, kept alive by the pool task. A `Call` slot filled above
  // therefore still points at the right call when the handler uses it.
  call.hand_on_blocking([slots](CommandCall& handed) {
    call_handler<Fn, Write, A...>(handed, *slots, std::index_sequence_for<A...>{});
  });
}

// The writer of a handler that already answers JSON text, passed on without a copy.
std::string raw_json(std::string json) { return json; }
// The writer of a project summary.
std::string project_summary_json(const database::ProjectSummary& s) {
  return ipc::serialize_project_summary(s);
}
// The writer of a provider's profile.
std::string engine_profile_json(const database::EngineProfile& profile) {
  // The serializer appends to a writer instead of returning text, so this adapts it to the shape
  // `Write` needs: one value in, one JSON string out.
  json::Writer out;
  ipc::serialize_engine_profile(out, profile);
  return out.take();
}

// The writer of both export commands' ExportStatus.
std::string export_status_json(const ExportStatus& status) {
  return serialize_export_status(status);
}
// The writers of the model list and the capability.
std::string stt_model_list_json(const std::vector<whisper::SttModelStatus>& list) {
  return whisper::serialize_stt_model_list(list);
}
std::string stt_capability_json(const whisper::SttCapability& capability) {
  return whisper::serialize_stt_capability(capability);
}
// The writer of a session record.
std::string stt_session_json(const database::SttSession& session) {
  return ipc::serialize_stt_session(session);
}
// For rows whose handler returns Result<void> or answers itself.
constexpr std::nullptr_t kNoWriter = nullptr;

// ---- The table -------------------------------------------------------------

constexpr std::array<CommandEntry, 71> kCommands{{
    {"bootstrap_app", Kind::kCall, command<ipc::bootstrap_app, raw_json, State>},
    {"create_project", Kind::kCall,
     command<ipc::create_project, project_summary_json, Req<CreateProjectRequest>, State>},
    {"load_project", Kind::kCall,
     command<ipc::load_project, ipc::serialize_load_project_response, Req<IdRequest>, State>},
    {"duplicate_project", Kind::kCall,
     command<ipc::duplicate_project, project_summary_json, Req<IdRequest>, State>},
    {"rename_project", Kind::kCall,
     command<ipc::rename_project, kNoWriter, Req<RenameProjectRequest>, State>},
    {"update_project_status", Kind::kCall,
     command<ipc::update_project_status, kNoWriter, Req<UpdateProjectStatusRequest>, State>},
    {"permanently_delete_project", Kind::kCall,
     command<ipc::permanently_delete_project, kNoWriter, Req<IdRequest>, State>},
    {"save_settings", Kind::kCall, command<ipc::save_settings, kNoWriter, Req<AppSettings>, State>},
    {"save_document", Kind::kCall,
     command<ipc::save_document, ipc::serialize_saved_document, Req<SaveDocumentRequest>, State>},
    {"save_tts_project_settings", Kind::kCall,
     command<ipc::save_tts_project_settings, kNoWriter, Req<SaveTtsProjectSettingsRequest>, State>},
    {"list_tts_engines", Kind::kCall,
     command<ipc::list_tts_engines, ipc::serialize_tts_engine_list, State>},
    {"list_voices", Kind::kTask,
     blocking_command<ipc::list_voices, ipc::serialize_voice_list, Req<TtsEngineRequest>, State>},
    {"get_tts_capabilities", Kind::kCall,
     command<ipc::get_tts_capabilities, provider::serialize_tts_capabilities,
             Req<TtsEngineRequest>>},
    {"preview_voice", Kind::kTask,
     blocking_command<ipc::preview_voice, ipc::serialize_job_audio, Req<PreviewRequest>, State>},
    {"discard_preview", Kind::kCall,
     command<ipc::discard_preview, kNoWriter, Req<IdRequest>, State>},
    {"get_project_audio", Kind::kTask,
     blocking_command<ipc::get_project_audio, ipc::serialize_optional_job_audio, Req<IdRequest>,
                      State>},
    {"get_job_audio", Kind::kTask,
     blocking_command<ipc::get_job_audio, ipc::serialize_optional_job_audio, Req<IdRequest>,
                      State>},
    {"begin_audio_export", Kind::kTask,
     blocking_command<ipc::begin_audio_export, export_status_json, Req<BeginAudioExportRequest>,
                      State, Handle>},
    {"resolve_audio_export", Kind::kCall,
     command<ipc::resolve_audio_export, export_status_json, Req<ResolveAudioExportRequest>, State>},
    {"get_stt_capability", Kind::kCall,
     command<ipc::get_stt_capability, stt_capability_json, Req<SttCapabilityRequest>, State>},
    {"list_stt_models", Kind::kTask,
     blocking_command<ipc::list_stt_models, stt_model_list_json, State>},
    {"download_stt_model", Kind::kTask,
     blocking_command<ipc::download_stt_model, stt_model_list_json, Req<SttModelRequest>, Handle,
                      State>},
    {"cancel_stt_model_download", Kind::kCall,
     command<ipc::cancel_stt_model_download, kNoWriter, Req<SttModelRequest>, State>},
    {"select_stt_model", Kind::kTask,
     blocking_command<ipc::select_stt_model, stt_model_list_json, Req<SttModelRequest>, State>},
    {"remove_stt_model", Kind::kTask,
     blocking_command<ipc::remove_stt_model, stt_model_list_json, Req<SttModelRequest>, State>},
    {"list_audio_input_devices", Kind::kCall,
     command<ipc::list_audio_input_devices, kNoWriter, Arg<"locale", std::string>, State>},
    {"test_audio_input", Kind::kCall,
     command<ipc::test_audio_input, kNoWriter, Arg<"locale", std::string>, State>},
    {"load_stt_workspace", Kind::kCall,
     command<ipc::load_stt_workspace, ipc::serialize_stt_workspace, Req<ProjectSttRequest>, State>},
    {"list_transcript_segments", Kind::kCall,
     command<ipc::list_transcript_segments, raw_json, Req<TranscriptPageRequest>, State>},
    {"start_live_stt", Kind::kCall,
     command<ipc::start_live_stt, stt_session_json, Req<StartSttSessionRequest>, State>},
    {"pause_live_stt", Kind::kCall,
     command<ipc::pause_live_stt, stt_session_json, Req<SttSessionRequest>, Handle, State>},
    {"resume_live_stt", Kind::kCall,
     command<ipc::resume_live_stt, stt_session_json, Req<SttSessionRequest>, State>},
    {"switch_live_stt_source", Kind::kCall,
     command<ipc::switch_live_stt_source, stt_session_json, Req<SwitchSttSourceRequest>, Handle,
             State>},
    {"stop_live_stt", Kind::kCall,
     command<ipc::stop_live_stt, stt_session_json, Req<SttSessionRequest>, Handle, State>},
    {"cancel_live_stt", Kind::kCall,
     command<ipc::cancel_live_stt, stt_session_json, Req<SttSessionRequest>, Handle, State>},
    {"import_media_for_transcription", Kind::kTask,
     blocking_command<ipc::import_media_for_transcription, ipc::serialize_media_import_result,
                      Req<ProjectSttRequest>, Arg<"locale", std::string>,
                      Arg<"speakerCount", std::uint8_t>, Handle, State>},
    {"update_transcript_segment", Kind::kCall,
     command<ipc::update_transcript_segment, ipc::serialize_segment,
             Req<UpdateTranscriptSegmentRequest>, State>},
    {"split_transcript_segment", Kind::kCall,
     command<ipc::split_transcript_segment, ipc::serialize_segments,
             Req<SplitTranscriptSegmentRequest>, State>},
    {"merge_transcript_segment", Kind::kCall,
     command<ipc::merge_transcript_segment, ipc::serialize_segment,
             Req<MergeTranscriptSegmentRequest>, Arg<"expectedRevision", std::int64_t>, State>},
    {"delete_transcript_segment", Kind::kCall,
     command<ipc::delete_transcript_segment, ipc::serialize_segment, Req<IdRequest>, State>},
    {"restore_transcript_segment", Kind::kCall,
     command<ipc::restore_transcript_segment, ipc::serialize_segment, Req<IdRequest>, State>},
    {"save_stt_notes", Kind::kCall,
     command<ipc::save_stt_notes, kNoWriter, Req<SaveSttNotesRequest>, State>},
    {"add_stt_bookmark", Kind::kCall,
     command<ipc::add_stt_bookmark, ipc::serialize_bookmark, Req<AddSttBookmarkRequest>, State>},
    {"recover_stt_session", Kind::kCall,
     command<ipc::recover_stt_session, stt_session_json, Req<SttSessionRequest>, State>},
    {"delete_stt_recovery", Kind::kCall,
     command<ipc::delete_stt_recovery, kNoWriter, Req<SttSessionRequest>, State>},
    {"begin_transcript_export", Kind::kTask,
     blocking_command<ipc::begin_transcript_export, export_status_json,
                      Req<ExportTranscriptRequest>, State, Handle>},
    {"resolve_transcript_export", Kind::kCall,
     command<ipc::resolve_transcript_export, export_status_json,
             Req<ResolveTranscriptExportRequest>, State, Handle>},
    {"synthesize", Kind::kTask,
     blocking_command<ipc::synthesize, ipc::serialize_job_id, Req<SynthesisRequest>, Handle,
                      State>},
    {"cancel_job", Kind::kCall,
     command<ipc::cancel_job, ipc::serialize_job_summary_json, Req<IdRequest>, Handle, State>},
    {"retry_job", Kind::kCall,
     command<ipc::retry_job, ipc::serialize_job_summary_json, Req<IdRequest>, Handle, State>},
    {"move_job", Kind::kCall,
     command<ipc::move_job, ipc::serialize_job_list_json, Req<MoveJobRequest>, State>},
    {"clear_completed_jobs", Kind::kCall,
     command<ipc::clear_completed_jobs, ipc::serialize_job_list_json, State>},
    {"list_history", Kind::kCall,
     command<ipc::list_history, ipc::serialize_history_page, Req<HistoryPageRequest>, State>},
    {"clear_history", Kind::kCall, command<ipc::clear_history, kNoWriter, State>},
    {"connect_provider", Kind::kTask,
     blocking_command<ipc::connect_provider, engine_profile_json, Req<ProviderCredentialRequest>,
                      State>},
    {"test_provider", Kind::kTask,
     blocking_command<ipc::test_provider, engine_profile_json, Req<ProviderRequest>, State>},
    {"disconnect_provider", Kind::kCall,
     command<ipc::disconnect_provider, kNoWriter, Req<ProviderRequest>, State>},
    {"add_pronunciation", Kind::kCall,
     command<ipc::add_pronunciation, ipc::serialize_pronunciation_json,
             Req<AddPronunciationRequest>, State>},
    {"update_pronunciation", Kind::kCall,
     command<ipc::update_pronunciation, ipc::serialize_pronunciation_json,
             Req<UpdatePronunciationRequest>, State>},
    {"delete_pronunciation", Kind::kCall,
     command<ipc::delete_pronunciation, kNoWriter, Req<IdRequest>, State>},
    {"create_backup", Kind::kCall, command<ipc::create_backup, raw_json, State>},
    {"preview_retention", Kind::kCall, command<ipc::preview_retention, raw_json, State>},
    {"apply_retention", Kind::kCall, command<ipc::apply_retention, raw_json, State>},
    {"inspect_restore_backup", Kind::kTask,
     blocking_command<ipc::inspect_restore_backup, raw_json, State, Handle>},
    {"stage_restore_backup", Kind::kCall,
     command<ipc::stage_restore_backup, raw_json, Req<StageRestoreRequest>, State>},
    {"preview_diagnostics", Kind::kCall, command<ipc::preview_diagnostics, raw_json>},
    {"export_diagnostics", Kind::kCall, command<ipc::export_diagnostics, raw_json, State>},
    {"get_update_status", Kind::kCall, command<ipc::get_update_status, raw_json, State>},
    {"check_for_updates", Kind::kTask,
     blocking_command<ipc::check_for_updates, kNoWriter, State, Call, Arg<"manual", bool>>},
    {"open_update_download", Kind::kCall,
     command<ipc::open_update_download, kNoWriter, State, Call>},
    {"open_about_link", Kind::kCall,
     command<ipc::open_about_link, kNoWriter, Call, Arg<"kind", std::string>>},
}};

}  // namespace

// The span refers to a constant with static lifetime, so the entries and pointers to them remain
// valid for the whole run of the program.
std::span<const CommandEntry> command_table() { return kCommands; }

// Compares the full name, case included, and walks the table from the top, so with a name entered
// twice the later row would never be reached. The result points into the table; null means there
// is no such command.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// On false the call has been destroyed without an answer, since only `dispatch_entry` runs
// anything that would give one. The caller then has to report the unknown command by its own
// means, so it must keep what it needs for that before giving up the call.
bool dispatch_call(std::unique_ptr<CommandCall> call) {
  const CommandEntry* entry = find_command(call->name());
  if (entry == nullptr) return false;
  dispatch_entry(*entry, std::move(call));
  return true;
}

// Takes over the call and runs the row. The entry is held by reference, also by a spawned task, so
// it must outlive the call; rows from `command_table` do.
void dispatch_entry(const CommandEntry& entry, std::unique_ptr<CommandCall> call) {
  // Moving into a shared pointer is what makes `shared_from_this` work later in
  // `hand_on_blocking`; with the call still in the unique pointer, that would throw.
  std::shared_ptr<CommandCall> shared(std::move(call));
  // These rows run on the calling thread, and their handler has returned when this function does.
  // A handler that waits for the network, a dialog or a process would block that thread, so such a
  // row should be a task with `blocking_command`.
  if (entry.kind == Kind::kCall) {
    run_guarded(*shared, entry.run);
    return;
  }
  // The closure holds its own share of the call, since `shared` goes away when this function
  // returns. For a blocking row the task only reads the arguments and hands on; the pool closure
  // then holds another share, so the call lives until the handler is done. Spawning goes through
  // the application handle, so a task row needs a call that has one.
  shared->app().spawn([&entry, shared] { run_guarded(*shared, entry.run); });
}

}  // namespace quorlen::app

/*
 * Builds the one JSON answer from which the window draws itself. It counts what can be recovered,
 * loads settings, projects, jobs, provider profiles, pronunciations and recent history from the
 * store, and only then writes the record. The first load that fails ends the call with its error,
 * so no partial answer is returned. Provider connections are the exception: a credential that
 * cannot be loaded only changes how its profile is shown.
 */
#include "ipc/bootstrap_command.h"

#include "common/json_writer.h"
#include "common/records/app_settings.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/database/history.h"
#include "infrastructure/database/jobs.h"
#include "infrastructure/database/projects.h"
#include "infrastructure/database/pronunciation_store.h"
#include "infrastructure/database/settings_store.h"
#include "infrastructure/database/stt_session_store.h"
#include "infrastructure/provider/credentials.h"
#include "ipc/records/response_records.h"

namespace quorlen::ipc {

Result<std::vector<database::EngineProfile>> verify_provider_connections(
    application::AppState& state) {
  auto profiles = database::list_engine_profiles(state.database_handle);
  if (!profiles) return fail(std::move(profiles.error()));
  for (database::EngineProfile& profile : *profiles) {
    // Profiles that are not enabled already show as not connected, so the vault is not asked about
    // them.
    if (!profile.enabled) continue;
    bool loaded = false;
    // Without a vault, loaded stays false and each enabled profile is shown as disconnected. A
    // failed load ends the same way, since only has_value is kept and the error is dropped.
    if (state.vault) {
      // The loaded secret goes out of scope at once.
      loaded = provider::load_provider_credentials(state.database_handle, *state.vault,
                                                   profile.engine_id)
                   .has_value();
    }
    if (!loaded) {
      // Changes only the loaded copy. The stored row keeps its flag and reference, so the profile
      // shows as connected again once the vault can be read.
      profile.enabled = false;
      profile.credential_hint.reset();
    }
  }
  return std::move(*profiles);
}

Result<std::string> bootstrap_app(application::AppState& state) {
  // The recovery folder must exist: failing to read it fails the whole bootstrap instead of
  // counting as zero.
  auto entries = backup::read_dir_owned(state.data_root / "recovery");
  if (!entries) return fail(filesystem_error());
  std::uint64_t folder_count = 0;
  for (const backup::DirEntry& entry : *entries) {
    // Loose files and symbolic links are not counted, even when a link points to a folder.
    if (entry.type == backup::EntryType::kFolder) ++folder_count;
  }
  auto recoverable = database::count_recoverable_sessions(state.database_handle);
  if (!recoverable) return fail(std::move(recoverable.error()));
  const std::string data_root = backup::path_text_lossy(state.data_root);
  auto settings = database::load_app_settings(state.database_handle);
  if (!settings) return fail(std::move(settings.error()));
  auto projects = database::list_projects(state.database_handle);
  if (!projects) return fail(std::move(projects.error()));
  auto jobs = database::list_jobs(state.database_handle);
  if (!jobs) return fail(std::move(jobs.error()));
  auto providers = verify_provider_connections(state);
  if (!providers) return fail(std::move(providers.error()));
  auto pronunciations = database::list_pronunciations(state.database_handle);
  if (!pronunciations) return fail(std::move(pronunciations.error()));
  auto history = database::list_history_page(state.database_handle, std::nullopt, std::nullopt, 50);
  if (!history) return fail(std::move(history.error()));

  json::Writer out;
  out.begin_object();
  out.member("dataRoot", data_root);
  // The settings are already JSON text, so they go in as they are; writing them as a string member
  // would quote them.
  out.key("settings").raw(write_app_settings(*settings));
  out.key("projects").begin_array();
  for (const database::ProjectSummary& project : *projects) serialize_project_summary(out, project);
  out.end_array();
  out.key("jobs");
  serialize_job_list(out, *jobs);
  out.key("providers").begin_array();
  for (const database::EngineProfile& profile : *providers) serialize_engine_profile(out, profile);
  out.end_array();
  serialize_pronunciations_field(out, *pronunciations);
  // Adds both sources: two folders and one recoverable session give 3.
  out.member("recoveryCount", *recoverable + folder_count);
  serialize_history_field(out, "recentHistory", history->items);
  out.end_object();
  return out.take();
}

}  // namespace quorlen::ipc

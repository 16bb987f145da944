#include "app/setup.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "app/dispatcher.h"
#include "common/file_helpers.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_validation.h"
#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/database/jobs.h"
#include "infrastructure/database/stt_session_store.h"
#include "infrastructure/database/validation.h"
#include "ipc/job_worker.h"
#include "ipc/stt/live_diarization.h"
#include "platform/data_folder.h"

namespace quorlen::app {
namespace fs = std::filesystem;
namespace {

constexpr std::array<const char*, 6> kLayout = {"projects", "cache", "logs",
                                                "backups",  "temp",  "recovery"};
constexpr const char* kDatabaseFile = "quorlen.sqlite3";
// The live items a restore replaces, in the order they are moved aside; the
// store's write-ahead log and shared memory go with it, so a log of the old
// store never replays into the restored one.
constexpr std::array<const char*, 5> kRestoredItems = {
    "quorlen.sqlite3", "quorlen.sqlite3-wal", "quorlen.sqlite3-shm", "projects", "recovery"};

bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool contains(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

Result<void> create_data_layout(const fs::path& data_root) {
  if (auto made = ensure_private_dir(data_root); !made) return made;
  for (const char* child : kLayout) {
    std::error_code ec;
    fs::create_directories(data_root / child, ec);
    if (ec) return fail(filesystem_error());
  }
  return {};
}

Result<void> empty_preview_folder(const fs::path& data_root) {
  auto previews = database::resolve_relative_path(data_root, "temp/previews");
  if (!previews) return fail(std::move(previews.error()));
  struct stat info {};
  if (::lstat(previews->c_str(), &info) != 0) {
    std::error_code ec;
    fs::create_directories(*previews, ec);
    if (ec) return fail(filesystem_error());
    return {};
  }
  // A link is refused wherever it points: emptying it would empty its target.
  if (S_ISLNK(info.st_mode)) return fail(validation_error("path"));
  std::error_code ec;
  const fs::path root = fs::canonical(data_root, ec);
  if (ec) return fail(filesystem_error());
  const fs::path folder = fs::canonical(*previews, ec);
  if (ec) return fail(filesystem_error());
  if (!backup::path_starts_with(folder, root)) return fail(validation_error("path"));
  // remove_all removes links inside the folder without following them.
  fs::remove_all(folder, ec);
  if (ec) return fail(filesystem_error());
  fs::create_directories(folder, ec);
  if (ec) return fail(filesystem_error());
  return {};
}

Result<void> apply_staged_restore(const fs::path& data_root, const fs::path& staged,
                                  const fs::path& rollback, const backup::BackupManifest& manifest,
                                  RestoreRecords& records, const RestoreCopier& copy) {
  for (const char* item : kRestoredItems) {
    if (!exists_no_follow(data_root / item)) records.absent.push_back(data_root / item);
  }
  for (const char* item : kRestoredItems) {
    const fs::path live = data_root / item;
    if (contains(records.absent, live)) continue;
    const fs::path aside = rollback / item;
    if (std::rename(live.c_str(), aside.c_str()) != 0) return fail(filesystem_error());
    records.moves.emplace_back(aside, live);
  }
  for (const backup::BackupFile& entry : manifest.files) {
    auto source = backup::join_backup_path(staged, entry.path);
    if (!source) return fail(std::move(source.error()));
    auto target = backup::join_backup_path(data_root, entry.path);
    if (!target) return fail(std::move(target.error()));
    auto copied = copy(*source, *target);
    if (!copied) return fail(std::move(copied.error()));
    records.copies.push_back(*target);
  }
  return backup::validate_backup_database(data_root / kDatabaseFile, manifest.schema_version,
                                          backup::kRestoreSchemaLimit);
}

void roll_back_restore(const fs::path& data_root, const RestoreRecords& records) {
  std::error_code ec;
  for (auto it = records.copies.rbegin(); it != records.copies.rend(); ++it) fs::remove(*it, ec);
  // A live item is cleared only when its original is safe in the rollback
  // folder or never existed; one whose move failed or was not tried is kept.
  auto clearable = [&](const fs::path& live) {
    if (contains(records.absent, live)) return true;
    return std::any_of(records.moves.begin(), records.moves.end(),
                       [&](const auto& move) { return move.second == live; });
  };
  for (const char* folder : {"projects", "recovery"}) {
    const fs::path live = data_root / folder;
    if (clearable(live) && exists_no_follow(live)) fs::remove_all(live, ec);
  }
  for (const char* file : {"quorlen.sqlite3", "quorlen.sqlite3-wal", "quorlen.sqlite3-shm"}) {
    const fs::path live = data_root / file;
    if (clearable(live) && exists_no_follow(live)) fs::remove(live, ec);
  }
  for (auto it = records.moves.rbegin(); it != records.moves.rend(); ++it) {
    std::rename(it->first.c_str(), it->second.c_str());
  }
}

Result<bool> apply_pending_restore(const fs::path& data_root) {
  return apply_pending_restore(data_root, [](const fs::path& source, const fs::path& target) {
    return backup::copy_file_hashed(source, target);
  });
}

Result<bool> apply_pending_restore(const fs::path& data_root, const RestoreCopier& copy) {
  const fs::path temp = data_root / "temp";
  const fs::path marker_file = temp / std::string(backup::kMarkerFile);
  struct stat info {};
  if (::stat(marker_file.c_str(), &info) != 0) return false;

  auto marker = backup::read_restore_marker(marker_file);
  if (!marker) return fail(std::move(marker.error()));
  if (!backup::is_staged_directory_name(marker->staged_directory)) {
    return fail(validation_error("restore_marker"));
  }
  const fs::path staged = temp / marker->staged_directory;
  auto manifest = backup::read_backup_manifest(staged);
  if (!manifest) return fail(std::move(manifest.error()));
  if (auto valid = backup::validate_backup_folder(staged, backup::kRestoreSchemaLimit); !valid) {
    return fail(std::move(valid.error()));
  }

  auto uuid = new_uuid_v4();
  if (!uuid) return fail(std::move(uuid.error()));
  const fs::path rollback = temp / (std::string(backup::kRollbackPrefix) + *uuid);
  if (::mkdir(rollback.c_str(), 0777) != 0) return fail(filesystem_error());

  RestoreRecords records;
  if (auto applied = apply_staged_restore(data_root, staged, rollback, *manifest, records, copy);
      !applied) {
    roll_back_restore(data_root, records);
    return fail(std::move(applied.error()));
  }

  std::error_code ec;
  fs::remove_all(rollback, ec);
  if (ec) return fail(filesystem_error());
  fs::remove_all(staged, ec);
  if (ec) return fail(filesystem_error());
  if (!fs::remove(marker_file, ec) || ec) return fail(filesystem_error());
  if (auto layout = create_data_layout(data_root); !layout) return fail(std::move(layout.error()));
  return true;
}

Result<std::shared_ptr<application::AppState>> prepare_application_state(
    const fs::path& app_data_dir, std::shared_ptr<platform::Vault> vault) {
  const fs::path data_root = app_data_dir / "QuorlenData";
  if (auto layout = create_data_layout(data_root); !layout) return fail(std::move(layout.error()));
  if (auto previews = empty_preview_folder(data_root); !previews) {
    return fail(std::move(previews.error()));
  }
  auto restored = apply_pending_restore(data_root);
  if (!restored) return fail(std::move(restored.error()));

  const fs::path database_path = application::database_path_in(data_root);
  auto database = database::open_database(database_path);
  if (!database) return fail(std::move(database.error()));
  // From here on a failure drops, and so closes, the connection.
  if (*restored) {
    if (auto disconnected = database::disconnect_all_providers(*database); !disconnected) {
      return fail(std::move(disconnected.error()));
    }
  }
  if (auto jobs = database::recover_interrupted_jobs(*database); !jobs) {
    return fail(std::move(jobs.error()));
  }
  if (auto recordings = database::mark_interrupted_recordings(*database); !recordings) {
    return fail(std::move(recordings.error()));
  }
  auto state =
      std::make_shared<application::AppState>(data_root, database_path, std::move(*database));
  state->vault = std::move(vault);
  state->diarization = std::make_shared<ipc::LibraryDiarization>();
  return state;
}

Result<void> setup_application(shell::Application& app) {
  // One program per data folder: a second one stops here, before it has touched anything.
  auto lock = platform::claim_data_folder(app.app_data_dir() / "QuorlenData");
  if (!lock) {
    if (lock.error().code == platform::kDataFolderInUse) {
      std::fputs("Quorlen is already running with this data folder.\n", stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }
    return fail(std::move(lock.error()));
  }
  app.manage(std::make_shared<platform::DataFolderLock>(std::move(*lock)));
  auto state = prepare_application_state(app.app_data_dir(), platform::make_secret_service_vault());
  if (!state) return fail(std::move(state.error()));
  app.manage(std::move(*state));
  // Last: jobs still queued from an earlier run are taken up.
  ipc::ensure_job_worker(make_app_handle(app));
  return {};
}

}  // namespace quorlen::app

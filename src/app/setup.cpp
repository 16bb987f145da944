#include "app/setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "app/dispatcher.h"
#include "common/export_temporaries.h"
#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/records/tts_enums.h"
#include "common/storage_space.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/backup/backup_validation.h"
#include "infrastructure/backup/earlier_leftovers.h"
#include "infrastructure/backup/restore_staging.h"
#include "infrastructure/backup/unfinished_work.h"
#include "infrastructure/database/artifact_store.h"
#include "infrastructure/database/engine_profile_store.h"
#include "infrastructure/database/jobs.h"
#include "infrastructure/database/settings_store.h"
#include "infrastructure/database/stt_session_store.h"
#include "infrastructure/database/validation.h"
#include "ipc/job_worker.h"
#include "ipc/stt/live_diarization.h"
#include "ipc/stt/media_import.h"
#include "platform/data_folder.h"
#include "platform/shell/launch_channel.h"
#include "platform/shell/window.h"

namespace quorlen::app {
namespace fs = std::filesystem;
namespace {

constexpr std::array<const char*, 6> kLayout = {"projects", "cache", "logs",
                                                "backups",  "temp",  "recovery"};
constexpr const char* kDatabaseFile = "quorlen.sqlite3";
// Where a second start asks the running program for a new launch.
constexpr const char* kLaunchSocket = "launch.sock";
// Working folders of backups, "backups/.quorlen-backup-<id>.tmp".
constexpr std::string_view kBackupWorkPrefix = ".quorlen-backup-";
constexpr std::string_view kBackupWorkSuffix = ".tmp";
// The live items a restore replaces, in the order they are moved aside; the
// store's write-ahead log and shared memory go with it, so a log of the old
// store never replays into the restored one.
constexpr std::array<const char*, 5> kRestoredItems = {
    "quorlen.sqlite3", "quorlen.sqlite3-wal", "quorlen.sqlite3-shm", "projects", "recovery"};

bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Removes what is at path (a folder with its content, a link without following
// it); true when nothing is left there.
bool remove_entry(const fs::path& path) {
  if (!exists_no_follow(path)) return true;
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

// temp/restore-journal.json: how far the apply of a staged restore got.
constexpr const char* kJournalFile = "restore-journal.json";
constexpr std::uintmax_t kJournalMaxBytes = 4096;
constexpr std::string_view kApplying = "applying";  // live items may be in the rollback folder
constexpr std::string_view kApplied = "applied";    // the restore took effect

struct RestoreJournal {
  std::string state;
  std::string rollback_directory;  // under temp
  std::string staged_directory;    // under temp
  std::vector<std::string> absent;
};

}  // namespace
}  // namespace quorlen::app

namespace quorlen::json {
template <>
struct Decoder<app::RestoreJournal> {
  static ReadResult<app::RestoreJournal> read(const Value& value, const ReadContext& context) {
    using J = app::RestoreJournal;
    static constexpr std::array kFields{
        field<&J::state>("state", Need::kRequired),
        field<&J::rollback_directory>("rollbackDirectory", Need::kRequired),
        field<&J::staged_directory>("stagedDirectory", Need::kRequired),
        field<&J::absent>("absent", Need::kRequired),
    };
    return read_record<J>(value, context, "RestoreJournal", kFields);
  }
};
}  // namespace quorlen::json

namespace quorlen::app {
namespace {

bool is_plain_name(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

Result<void> write_restore_journal(const fs::path& file, const RestoreJournal& journal) {
  json::Writer writer;
  writer.begin_object()
      .member("state", journal.state)
      .member("rollbackDirectory", journal.rollback_directory)
      .member("stagedDirectory", journal.staged_directory)
      .key("absent")
      .begin_array();
  for (const std::string& item : journal.absent) writer.value(item);
  writer.end_array().end_object();
  return write_file_atomic(file, writer.str());
}

// Unreadable: "filesystem_operation_failed"; not a journal: field "restore_journal".
Result<RestoreJournal> read_restore_journal(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(filesystem_error());
  if (size > kJournalMaxBytes) return fail(validation_error("restore_journal"));
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) return fail(filesystem_error());
  auto journal = json::read_text<RestoreJournal>(text);
  if (!journal || (journal->state != kApplying && journal->state != kApplied) ||
      !is_plain_name(journal->rollback_directory, backup::kRollbackPrefix) ||
      !backup::is_staged_directory_name(journal->staged_directory) ||
      !std::all_of(journal->absent.begin(), journal->absent.end(), [](const std::string& item) {
        return std::find(kRestoredItems.begin(), kRestoredItems.end(), item) !=
               kRestoredItems.end();
      })) {
    return fail(validation_error("restore_journal"));
  }
  return std::move(*journal);
}

// After a rollback that put everything back: the (empty) rollback folder and
// the journal go. A folder that is not empty holds something that is not ours
// and is left alone.
Result<void> end_rollback(const fs::path& rollback, const fs::path& journal_file) {
  ::rmdir(rollback.c_str());
  std::error_code ec;
  fs::remove(journal_file, ec);
  if (ec) return fail(filesystem_error());
  return {};
}

// Undoes an apply that was cut short and ends the attempt. A rollback that
// fails keeps the journal, so the next start tries it again.
Result<void> undo_apply(const fs::path& data_root, const RestoreRecords& records,
                        const fs::path& rollback, const fs::path& journal_file) {
  if (auto back = roll_back_restore(data_root, records); !back) return back;
  return end_rollback(rollback, journal_file);
}

// After a restore took effect: the rollback folder (the data from before the
// restore), the staged folder, the marker and the journal go, in this order,
// then the layout is made whole again.
Result<void> finish_restore(const fs::path& data_root, const RestoreJournal& journal) {
  const fs::path temp = data_root / "temp";
  for (const fs::path& folder :
       {temp / journal.rollback_directory, temp / journal.staged_directory}) {
    if (!remove_entry(folder)) return fail(filesystem_error());
  }
  for (const fs::path& file : {temp / std::string(backup::kMarkerFile), temp / kJournalFile}) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return fail(filesystem_error());
  }
  return create_data_layout(data_root);
}

// Staged folders that neither the marker nor the journal names: a staging
// killed before it wrote its marker leaves one (a failed one removes its
// own). Nothing is removed while either file exists but cannot be read.
void sweep_restore_stages(const fs::path& data_root) {
  const fs::path temp = data_root / "temp";
  std::set<std::string> named;
  const fs::path marker_file = temp / std::string(backup::kMarkerFile);
  if (exists_no_follow(marker_file)) {
    auto marker = backup::read_restore_marker(marker_file);
    if (!marker) return;
    named.insert(marker->staged_directory);
  }
  const fs::path journal_file = temp / kJournalFile;
  if (exists_no_follow(journal_file)) {
    auto journal = read_restore_journal(journal_file);
    if (!journal) return;
    named.insert(journal->staged_directory);
  }
  auto entries = backup::read_dir_owned(temp);
  if (!entries) return;
  for (const backup::DirEntry& entry : *entries) {
    if (entry.type == backup::EntryType::kFolder && backup::is_staged_directory_name(entry.name) &&
        !named.contains(entry.name)) {
      remove_entry(temp / entry.name);
    }
  }
}

}  // namespace

Result<void> create_data_layout(const fs::path& data_root) {
  if (auto made = ensure_private_dir(data_root); !made) return made;
  for (const char* child : kLayout) {
    std::error_code ec;
    fs::create_directories(data_root / child, ec);
    if (ec) return fail(filesystem_error(ec.value()));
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
    // A full disk can do without it: the first preview's write makes it.
    if (ec && !is_storage_full_errno(ec.value())) return fail(filesystem_error(ec.value()));
    return {};
  }
  // A link is refused wherever it points: emptying it would empty its target.
  if (S_ISLNK(info.st_mode)) return fail(validation_error("path"));
  std::error_code ec;
  const fs::path root = fs::canonical(data_root, ec);
  if (ec) return fail(filesystem_error(ec.value()));
  const fs::path folder = fs::canonical(*previews, ec);
  if (ec) return fail(filesystem_error(ec.value()));
  if (!backup::path_starts_with(folder, root)) return fail(validation_error("path"));
  // Its entries go and the folder stays, so a full disk need not make it
  // again; remove_all removes links without following them.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) return fail(filesystem_error(removed.value()));
  }
  if (ec) return fail(filesystem_error(ec.value()));
  return {};
}

namespace {

// Says on standard error which row keeps which generated folders whole.
void say_unreadable_row(const backup::UnreadableRow& row) {
  std::string kept;
  if (!row.project_id) {
    kept = "no generated folder is swept";
  } else {
    // Only an id of plain characters is shown.
    kept = validate_identifier(*row.project_id)
               ? "every file in the generated folder of project " + *row.project_id + " is kept"
               : "every file in its project's generated folder is kept";
  }
  std::fprintf(stderr, "Quorlen: row %lld of %.*s names no readable path; %s.\n",
               static_cast<long long>(row.row), static_cast<int>(row.table.size()),
               row.table.data(), kept.c_str());
  std::fflush(stderr);
}

}  // namespace

void sweep_data_folder(const fs::path& data_root) {
  const fs::path backups = data_root / "backups";
  if (auto entries = backup::read_dir_owned(backups)) {
    for (const backup::DirEntry& entry : *entries) {
      if (entry.type == backup::EntryType::kFolder && entry.name.starts_with(kBackupWorkPrefix) &&
          entry.name.ends_with(kBackupWorkSuffix)) {
        std::error_code ec;
        fs::remove_all(backups / entry.name, ec);
      }
    }
  }
  sweep_restore_stages(data_root);
  sweep_export_temporaries(data_root);
}

void sweep_generated_files(const fs::path& data_root, const backup::UnfinishedWork& work) {
  for (const backup::UnreadableRow& row : work.unreadable_rows()) say_unreadable_row(row);

  OpenFolder projects = open_folder_at(AT_FDCWD, (data_root / "projects").c_str());
  if (!projects) return;
  for (const std::string& project : folder_names(projects.get())) {
    OpenFolder project_folder = open_folder_at(::dirfd(projects.get()), project.c_str());
    if (!project_folder) continue;
    OpenFolder generated = open_folder_at(::dirfd(project_folder.get()), "generated");
    if (!generated) continue;
    const int folder = ::dirfd(generated.get());
    for (const std::string& name : folder_names(generated.get())) {
      struct stat info {};
      if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!work.names("projects/" + project + "/generated/" + name, info)) continue;
      if (S_ISDIR(info.st_mode)) {
        remove_entry(data_root / "projects" / project / "generated" / name);
      } else {
        ::unlinkat(folder, name.c_str(), 0);  // a link goes, never what it points at
      }
    }
  }
}

std::string describe_earlier_leftovers(const fs::path& data_root) {
  const backup::EarlierLeftovers leftovers = backup::EarlierLeftovers::read(data_root);
  const backup::EarlierLeftovers::Count found = leftovers.count(data_root);
  if (found.files == 0) return {};
  return "Quorlen: " + std::to_string(found.files) + (found.files == 1 ? " file" : " files") +
         " (" + std::to_string(found.bytes) +
         " bytes) that an earlier version left unfinished when it was stopped are kept in " +
         (data_root / "projects").string() +
         "; nothing names them and this version never removes them. To list them: " +
         leftovers.find_command(data_root) + "; remove those you do not want.\n";
}

std::vector<std::string> absent_restore_items(const fs::path& data_root) {
  std::vector<std::string> absent;
  for (const char* item : kRestoredItems) {
    if (!exists_no_follow(data_root / item)) absent.emplace_back(item);
  }
  return absent;
}

Result<void> apply_staged_restore(const fs::path& data_root, const fs::path& staged,
                                  const fs::path& rollback, const backup::BackupManifest& manifest,
                                  RestoreRecords& records, const RestoreCopier& copy) {
  for (const char* item : kRestoredItems) {
    if (contains(records.absent, item)) continue;
    const fs::path live = data_root / item;
    const fs::path aside = rollback / item;
    if (std::rename(live.c_str(), aside.c_str()) != 0) return fail(filesystem_error(errno));
    records.moves.emplace_back(aside, live);
  }
  for (const backup::BackupFile& entry : manifest.files) {
    auto source = backup::join_backup_path(staged, entry.path);
    if (!source) return fail(std::move(source.error()));
    auto target = backup::join_backup_path(data_root, entry.path);
    if (!target) return fail(std::move(target.error()));
    auto copied = copy(*source, *target);
    if (!copied) return fail(std::move(copied.error()));
  }
  return backup::validate_backup_database(data_root / kDatabaseFile, manifest.schema_version,
                                          backup::kRestoreSchemaLimit);
}

Result<void> roll_back_restore(const fs::path& data_root, const RestoreRecords& records) {
  std::vector<std::string> unsettled;
  // Copies only ever land in items that were moved aside or absent; an item
  // whose move was never made is the original and stays as it is.
  for (const std::string& item : records.absent) {
    if (!remove_entry(data_root / item)) unsettled.push_back(item);
  }
  fs::path rollback;
  for (auto it = records.moves.rbegin(); it != records.moves.rend(); ++it) {
    const auto& [aside, live] = *it;
    rollback = aside.parent_path();
    bool back = remove_entry(live);
    if (back) {
      auto moved = rename_no_replace(aside, live);
      back = moved && *moved;
    }
    if (!back) unsettled.push_back(live.filename().string());
  }
  if (unsettled.empty()) return {};
  AppError error = filesystem_error();
  std::string items;
  for (const std::string& item : unsettled) items += (items.empty() ? "" : " ") + item;
  error.safe_details = {{"items", items}};
  if (!rollback.empty()) {
    (*error.safe_details)["rollback"] = rollback.lexically_relative(data_root).string();
  }
  return fail(std::move(error));
}

Result<bool> apply_pending_restore(const fs::path& data_root) {
  return apply_pending_restore(data_root, [](const fs::path& source, const fs::path& target) {
    return backup::copy_file_hashed(source, target);
  });
}

Result<bool> apply_pending_restore(const fs::path& data_root, const RestoreCopier& copy) {
  const fs::path temp = data_root / "temp";
  const fs::path marker_file = temp / std::string(backup::kMarkerFile);
  const fs::path journal_file = temp / kJournalFile;

  if (path_exists(journal_file)) {
    auto journal = read_restore_journal(journal_file);
    if (!journal) return fail(std::move(journal.error()));
    const fs::path rollback = temp / journal->rollback_directory;
    if (journal->state == kApplied) {
      // The restore took effect; only its clean-up was cut short.
      if (auto finished = finish_restore(data_root, *journal); !finished) {
        return fail(std::move(finished.error()));
      }
      return true;
    }
    // An apply that was cut short: the original data first goes back.
    RestoreRecords records{journal->absent, {}};
    for (const char* item : kRestoredItems) {
      if (!contains(records.absent, item) && exists_no_follow(rollback / item)) {
        records.moves.emplace_back(rollback / item, data_root / item);
      }
    }
    if (auto undone = undo_apply(data_root, records, rollback, journal_file); !undone) {
      return fail(std::move(undone.error()));
    }
  }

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
  // Checked before anything moves aside: a copy cut short by a full disk
  // would only be rolled back.
  if (auto room = backup::check_restore_room(data_root, *manifest); !room) {
    return fail(std::move(room.error()));
  }

  auto uuid = new_uuid_v4();
  if (!uuid) return fail(std::move(uuid.error()));
  RestoreJournal journal{std::string(kApplying), std::string(backup::kRollbackPrefix) + *uuid,
                         marker->staged_directory, absent_restore_items(data_root)};
  const fs::path rollback = temp / journal.rollback_directory;
  if (auto written = write_restore_journal(journal_file, journal); !written) {
    return fail(std::move(written.error()));
  }
  if (::mkdir(rollback.c_str(), 0777) != 0) {
    ::unlink(journal_file.c_str());
    return fail(filesystem_error());
  }

  RestoreRecords records{journal.absent, {}};
  if (auto applied = apply_staged_restore(data_root, staged, rollback, *manifest, records, copy);
      !applied) {
    if (auto undone = undo_apply(data_root, records, rollback, journal_file); !undone) {
      return fail(std::move(undone.error()));
    }
    return fail(std::move(applied.error()));
  }

  journal.state = std::string(kApplied);
  if (auto written = write_restore_journal(journal_file, journal); !written) {
    // Without its record the restore cannot count as done: it is undone.
    if (auto undone = undo_apply(data_root, records, rollback, journal_file); !undone) {
      return fail(std::move(undone.error()));
    }
    return fail(std::move(written.error()));
  }
  if (auto finished = finish_restore(data_root, journal); !finished) {
    return fail(std::move(finished.error()));
  }
  return true;
}

std::string describe_restore_failure(const fs::path& data_root, const AppError& error) {
  const fs::path marker = data_root / "temp" / std::string(backup::kMarkerFile);
  const auto detail = [&](const char* key) -> std::string {
    if (!error.safe_details) return {};
    auto found = error.safe_details->find(key);
    return found == error.safe_details->end() ? std::string() : found->second;
  };
  std::string text = "Quorlen could not apply the restore staged in an earlier run";
  if (error.code == "storage_full") {
    text += ": the disk holding the data folder " + data_root.string() + " is full.";
    const std::string needed = detail("neededBytes");
    const std::string free = detail("freeBytes");
    if (!needed.empty() && !free.empty()) {
      text +=
          " The restore needs " + needed + " bytes free there, and " + free + " bytes are free.";
    }
    text += " Free space on that disk and start Quorlen again";
  } else {
    text += " (" + error.code + ")";
    if (const std::string rollback = detail("rollback"); !rollback.empty()) {
      text += "; the data from before the restore is kept in " + (data_root / rollback).string();
    }
    text += ". Start Quorlen again to try once more";
  }
  text += ", or discard the staged restore by removing " + marker.string() +
          " (the data folder then opens as it was before the restore).\n";
  return text;
}

namespace {

// Words for a store that holds no data while the data folder keeps backups or
// projects: it was most likely cut short, so it is not taken as a new store.
// Empty when the data folder holds neither (a first start killed early).
std::string describe_emptied_store(const fs::path& data_root, const fs::path& store) {
  const bool has_backup = backup::newest_finished_backup(data_root / "backups").has_value();
  const fs::path projects = data_root / "projects";
  std::error_code ec;
  const bool has_projects = fs::is_directory(projects, ec) && !fs::is_empty(projects, ec) && !ec;
  if (!has_backup && !has_projects) return {};
  std::string advice = database::store_replacement_advice(store);
  advice[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(advice[0])));
  return "Quorlen cannot start: its store " + store.string() +
         " is empty (it holds no data), though the data folder " + data_root.string() + " keeps " +
         (has_backup ? "backups" : "projects") +
         ": its data may have been cut off, and Quorlen has written nothing over it. " + advice +
         (has_backup ? "" : " (the files in " + projects.string() + " stay)") +
         "; then start Quorlen again.\n";
}

}  // namespace

std::string describe_full_disk(const fs::path& data_root) {
  return "Quorlen cannot start: the disk holding its data folder " + data_root.string() +
         (has_no_free_entries(data_root)
              ? " has no free file entries left; remove files you do not need from it"
              : " is full; free space on it") +
         ", then start Quorlen again.\n";
}

std::string describe_busy_store(const fs::path& store) {
  return "Quorlen cannot start: another program is using its store " + store.string() +
         " and kept it locked for writing longer than Quorlen waits. Quorlen changed "
         "nothing; start Quorlen again once that program has ended.\n";
}

Result<std::shared_ptr<application::AppState>> prepare_application_state(
    const fs::path& app_data_dir, std::shared_ptr<platform::Vault> vault) {
  const fs::path data_root = app_data_dir / "QuorlenData";
  // A failure for want of room, or for another program's hold on the store,
  // says so in words before it is answered.
  const auto refused = [&data_root](AppError error) {
    if (error.code == "storage_full") {
      std::fputs(describe_full_disk(data_root).c_str(), stderr);
      std::fflush(stderr);
    } else if (database::is_store_busy(error)) {
      std::fputs(describe_busy_store(application::database_path_in(data_root)).c_str(), stderr);
      std::fflush(stderr);
    }
    return fail(std::move(error));
  };
  if (auto layout = create_data_layout(data_root); !layout) return refused(layout.error());
  if (auto previews = empty_preview_folder(data_root); !previews) return refused(previews.error());
  sweep_data_folder(data_root);
  auto restored = apply_pending_restore(data_root);
  if (!restored) {
    std::fputs(describe_restore_failure(data_root, restored.error()).c_str(), stderr);
    std::fflush(stderr);
    return fail(std::move(restored.error()));
  }

  const fs::path database_path = application::database_path_in(data_root);
  // What stops the store from opening is said in words before SQLite makes a
  // file of its own; the code stays the answer.
  const database::StoreInspection store = database::inspect_store(database_path);
  std::string why = store.refusal;
  if (why.empty() && store.kind == database::StoreKind::kEmpty) {
    why = describe_emptied_store(data_root, database_path);
  }
  if (!why.empty()) {
    std::fputs(why.c_str(), stderr);
    std::fflush(stderr);
    return fail(database::database_error());
  }
  auto database = database::open_database(database_path, store);
  // A store step of the start that fails may have met damage: once the
  // connection is closed the whole store is checked, and what is found said.
  const auto store_refused = [&](AppError error) {
    if (error.code == "database_operation_failed") {
      if (database) database::close_database(*database);
      const database::StoreInspection checked =
          database::inspect_store(database_path, database::StoreCheck::kWhole);
      if (!checked.refusal.empty()) {
        std::fputs(checked.refusal.c_str(), stderr);
        std::fflush(stderr);
      }
    }
    return refused(std::move(error));
  };
  if (!database) return store_refused(database.error());
  // From here on a failure drops, and so closes, the connection.
  if (*restored) {
    if (auto disconnected = database::disconnect_all_providers(*database); !disconnected) {
      return store_refused(disconnected.error());
    }
  }
  if (auto jobs = database::recover_interrupted_jobs(*database); !jobs) {
    return store_refused(jobs.error());
  }
  if (auto recordings = database::mark_interrupted_recordings(*database); !recordings) {
    return store_refused(recordings.error());
  }
  // The rows and records name the program's unfinished work for both.
  auto work = backup::UnfinishedWork::read(data_root, *database);
  if (!work) return store_refused(work.error());
  sweep_generated_files(data_root, *work);
  ipc::settle_import_records(data_root, *work);
  if (const std::string leftovers = describe_earlier_leftovers(data_root); !leftovers.empty()) {
    std::fputs(leftovers.c_str(), stderr);
    std::fflush(stderr);
  }
  auto state =
      std::make_shared<application::AppState>(data_root, database_path, std::move(*database));
  // No download runs before the state is handed over.
  whisper::settle_model_downloads(state->stt_models, data_root);
  state->vault = std::move(vault);
  state->diarization = std::make_shared<ipc::LibraryDiarization>();
  return state;
}

Result<void> setup_application(shell::Application& app) {
  // One program per data folder: a second one stops here, before it has touched anything,
  // and asks the running one for a new launch, whose address it prints.
  const fs::path data_root = app.app_data_dir() / "QuorlenData";
  const fs::path launch_socket = data_root / kLaunchSocket;
  auto lock = platform::claim_data_folder(data_root);
  if (!lock) {
    if (lock.error().code == platform::kDataFolderInUse) {
      if (auto launch = shell::ask_for_launch(launch_socket, shell::wants_window())) {
        shell::print_address_line(*launch);
        std::_Exit(0);
      }
      std::fputs("Quorlen is already running with this data folder.\n", stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }
    if (lock.error().code == "storage_full") {
      std::fputs(describe_full_disk(data_root).c_str(), stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }
    return fail(std::move(lock.error()));
  }
  app.manage(std::make_shared<platform::DataFolderLock>(std::move(*lock)));
  // Without it a second start only says that this program runs.
  (void)app.answer_launches_at(launch_socket);
  auto state = prepare_application_state(app.app_data_dir(), platform::make_secret_service_vault());
  // A start that refuses leaves nothing of itself: the socket goes first.
  if (!state) app.stop_answering_launches();
  // The words already said are the last: the shell's code would add nothing.
  if (!state && (state.error().code == "storage_full" || database::is_store_busy(state.error()))) {
    std::_Exit(1);
  }
  if (!state) return fail(std::move(state.error()));
  app.manage(std::move(*state));
  // Last: jobs still queued from an earlier run are taken up.
  ipc::ensure_job_worker(make_app_handle(app));
  return {};
}

std::optional<std::string> stored_locale(shell::Application& app) {
  auto state = app.state<application::AppState>();
  if (!state) return std::nullopt;
  auto settings = database::load_stored_app_settings(state->database_handle);
  if (!settings || !*settings) return std::nullopt;
  return (*settings)->locale;
}

}  // namespace quorlen::app

/*
 * Carries out the operations on a project, keeping its row in the store and its folder under
 * data_root/projects in step. Since no transaction spans both, the order of the steps decides what
 * a failure leaves behind. Creating makes the folder inside the open transaction, duplicating
 * copies the files before the records, and deleting removes the folder before the row. Ids that
 * become part of a path are validated first. Every failure comes back as a Result, and the first
 * one ends the operation.
 */
#include "ipc/project_commands.h"

#include <sys/stat.h>

#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/uuid.h"
#include "infrastructure/database/history.h"
#include "infrastructure/database/validation.h"
#include "ipc/document_commands.h"
#include "ipc/text_rules.h"

namespace quorlen::ipc {
namespace fs = std::filesystem;
using application::AppState;

namespace {

// ?5 is used twice, so a new project starts with equal creation and update times. The status is
// fixed: a project is always born active.
constexpr std::string_view kInsertProject =
    "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES "
    "(?1, ?2, ?3, 'active', ?4, ?5, ?5)";
constexpr std::string_view kSelectStatus = "SELECT status FROM projects WHERE id = ?1";
// deleted_at is written on every status change, so a move out of the trash clears it without a
// statement of its own.
constexpr std::string_view kUpdateStatus =
    "UPDATE projects SET status = ?1, deleted_at = ?2, updated_at = ?3 WHERE id = ?4";

// Component-wise: path is folder itself or lies below it.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Both paths should be canonical, since ".." and links are compared as plain names.
  // /d/projects/ab lies inside /d/projects, while /d/projects-old does not, although its text
  // begins the same way.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Resolves links and ".." and needs the path to exist, so a missing folder ends here as a
// filesystem error.
Result<fs::path> canonical_or_fail(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(filesystem_error());
  return canonical;
}

// Builds the JSON text of a history event with a single key, such as {"status":"archived"}.
std::string metadata(std::string_view key, std::string_view value) {
  return database::write_history_metadata({{std::string(key), std::string(value)}});
}

// A move to the same status is refused, and a trashed project can only be made active: to archive
// it, restore it first.
bool transition_allowed(ProjectStatus from, ProjectStatus to) {
  switch (from) {
    case ProjectStatus::kActive:
      return to != ProjectStatus::kActive;
    case ProjectStatus::kArchived:
      return to != ProjectStatus::kArchived;
    case ProjectStatus::kTrashed:
      return to == ProjectStatus::kActive;
  }
  // Reached only by a value outside the three statuses, which is refused.
  return false;
}

}  // namespace

Result<void> copy_project_tree(const fs::path& from_root, const fs::path& to_root,
                               std::uint64_t max_entries) {
  // Each pair holds a source and its destination. The stack replaces recursion, so a deep tree
  // cannot exhaust the call stack.
  std::vector<std::pair<fs::path, fs::path>> pending{{from_root, to_root}};
  std::uint64_t taken = 0;
  while (!pending.empty()) {
    // The pair is moved out into variables of its own before the pop; references into the vector
    // would dangle after the pop or when it grows.
    auto [from, to] = std::move(pending.back());
    pending.pop_back();
    // Counted before the entry is touched. With a limit of 3, the fourth entry is refused and is
    // not copied.
    if (++taken > max_entries) return fail(validation_error("project"));
    std::error_code ec;
    // Looks at the entry itself and not at a link's target, so a link is neither folder nor
    // regular file and ends in the last branch. Following it could copy data from outside the
    // project.
    fs::file_status status = fs::symlink_status(from, ec);
    if (ec) return fail(filesystem_error());
    if (fs::is_directory(status)) {
      fs::create_directories(to, ec);
      if (ec) return fail(filesystem_error(ec.value()));
      fs::directory_iterator it(from, ec);
      if (ec) return fail(filesystem_error());
      // When increment fails, the iterator becomes the end iterator and the loop stops as if
      // finished. The check of ec after the loop tells the two apart.
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        pending.emplace_back(it->path(), to / it->path().filename());
      }
      if (ec) return fail(filesystem_error());
    } else if (fs::is_regular_file(status)) {
      // Contents and permission bits.
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(filesystem_error(ec.value()));
      fs::permissions(to, status.permissions(), ec);
      if (ec) return fail(filesystem_error());
    } else {
      return fail(validation_error("path"));
    }
  }
  return {};
}

Result<fs::path> create_project_folder(const fs::path& data_root, std::string_view project_id) {
  // The id becomes a path component, so it must be checked before the join.
  if (auto ok = validate_identifier(project_id); !ok) return fail(ok.error());
  fs::path folder = data_root / "projects" / std::string(project_id);
  for (std::string_view child : kProjectChildFolders) {
    std::error_code ec;
    fs::create_directories(folder / child, ec);
    if (ec) return fail(filesystem_error(ec.value()));
  }
  return folder;
}

Result<database::ProjectSummary> create_project(AppState& state,
                                                const CreateProjectRequest& request) {
  // Trimming comes before the length check, so blanks around a title do not count towards its
  // limit.
  const std::string title(trim_white_space(request.title));
  if (auto ok = database::validate_title(title); !ok) return fail(ok.error());
  if (auto ok = database::validate_locale(request.locale); !ok) return fail(ok.error());
  if (request.text) {
    // The type is checked first: a text that is too long on a transcript is reported as "text",
    // not as "document".
    if (request.project_type != ProjectType::kTtsDocument) return fail(validation_error("text"));
    if (count_scalars(*request.text) > kMaxDocumentChars) return fail(validation_error("document"));
  }
  auto new_id = new_uuid_v4();
  if (!new_id) return fail(new_id.error());
  const std::string& id = *new_id;
  // One time serves the row, the event, the document and the answer, so they agree.
  const std::int64_t now = now_millis();
  const std::string_view type = enum_text(request.project_type);
  {
    // The guard is declared before the transaction and so outlives it: on an early return the
    // rollback happens while the lock is still held.
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    database::Connection& connection = **guard;
    auto transaction = database::begin_transaction(connection);
    if (!transaction) return fail(transaction.error());
    auto inserted = connection.execute(kInsertProject, id, type, title, request.locale, now);
    if (!inserted) return fail(inserted.error());
    auto recorded = database::insert_history_event(connection, "project_created", id,
                                                   metadata("projectType", type), now);
    if (!recorded) return fail(recorded.error());
    if (request.text) {
      // The original text is stored empty, because the words were typed and not imported; they
      // become the normalized text.
      auto stored = store_document(connection, id, "", *request.text, now);
      if (!stored) return fail(stored.error());
    }
    // The folder is made before the commit: when it cannot be, the row and its event are
    // rolled back with it, and a commit that fails takes the new folder away.
    auto folder = create_project_folder(state.data_root, id);
    // A folder failure is turned into a failed commit, so both cases share the cleanup below.
    auto committed = folder ? transaction->commit() : Result<void>(fail(folder.error()));
    if (!committed) {
      // The outcome of the cleanup is ignored, so that the caller gets the error that caused it.
      // The id is new, so nothing but this call's own folders can be removed.
      std::error_code ec;
      fs::remove_all(state.data_root / "projects" / id, ec);
      return fail(committed.error());
    }
  }
  return database::ProjectSummary{
      id, title, request.project_type, ProjectStatus::kActive, request.locale, now};
}

Result<database::ProjectRecord> load_project(AppState& state, const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  return database::load_project_record(state.database_handle, request.id);
}

Result<database::ProjectSummary> duplicate_project(AppState& state, const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  auto fresh = new_uuid_v4();
  if (!fresh) return fail(fresh.error());
  const std::string& new_id = *fresh;
  if (auto ok = validate_identifier(new_id); !ok) return fail(ok.error());

  auto root = canonical_or_fail(state.data_root / "projects");
  if (!root) return fail(root.error());
  // A project without a folder fails here, before anything has been made.
  auto source = canonical_or_fail(*root / request.id);
  if (!source) return fail(source.error());
  // The source was resolved first, so a project folder that is a link leading out of the projects
  // folder is refused.
  if (!lies_inside(*source, *root)) return fail(validation_error("path"));

  const fs::path target = *root / new_id;
  std::error_code ec;
  // Sees a dangling link as an entry too, and refuses when the state cannot be read. The cleanup
  // below deletes the target, so it must not have existed before.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    return fail(validation_error("project"));
  }
  // The folder is new and ours: whatever fails from here on removes it again.
  auto failed = [&target](AppError error) -> Result<database::ProjectSummary> {
    std::error_code remove_ec;
    fs::remove_all(target, remove_ec);
    return fail(std::move(error));
  };
  if (auto folder = create_project_folder(state.data_root, new_id); !folder) {
    return failed(folder.error());
  }
  // Only these two trees are copied; the other child folders start out empty.
  for (std::string_view child : {std::string_view("source"), std::string_view("recordings")}) {
    const fs::path from = *source / child;
    std::error_code exists_ec;
    // A missing tree is skipped, not an error: the new project already has the empty folder.
    if (fs::symlink_status(from, exists_ec).type() == fs::file_type::not_found) continue;
    if (auto copied = copy_project_tree(from, target / child); !copied) {
      return failed(copied.error());
    }
  }

  // The records come last, so the copy appears in the store only once its files are in place. The
  // store can still refuse, for instance a trashed project, and then the copied files are removed.
  auto summary = database::duplicate_project_record(state.database_handle, request.id, new_id);
  if (!summary) return failed(summary.error());
  return summary;
}

Result<void> rename_project(AppState& state, const RenameProjectRequest& request) {
  // The store function checks the trimmed title and whether the row exists. A trashed project can
  // be renamed too.
  const std::string title(trim_white_space(request.title));
  return database::rename_project_record(state.database_handle, request.id, title);
}

Result<void> update_project_status(AppState& state, const UpdateProjectStatusRequest& request) {
  // Reading the old status and writing the new one happen under one lock and in one transaction,
  // so the move that was checked is the move that is made.
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  database::Connection& connection = **guard;
  auto transaction = database::begin_transaction(connection);
  if (!transaction) return fail(transaction.error());

  // Two layers are unpacked: a failed query is passed on as it is, while an empty answer means
  // that no project has this id.
  auto current_text = connection.query_optional<std::string>(kSelectStatus, request.id);
  if (!current_text) return fail(current_text.error());
  if (!*current_text) return fail(validation_error("project"));
  auto current = enum_from_text<ProjectStatus>(**current_text);
  // A stored status that is not one of the known texts is refused like a forbidden move.
  if (!current || !transition_allowed(*current, request.status)) {
    return fail(make_error("invalid_project_transition", "error.validation", false));
  }

  const std::int64_t now = now_millis();
  // Set only on entering the trash; every other status stores NULL.
  const std::optional<std::int64_t> deleted_at =
      request.status == ProjectStatus::kTrashed ? std::optional<std::int64_t>(now) : std::nullopt;
  const std::string_view status = enum_text(request.status);
  auto changed = connection.execute(kUpdateStatus, status, deleted_at, now, request.id);
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(validation_error("project"));
  // The event belongs to the transaction: if it cannot be written, the status change is rolled
  // back.
  auto recorded = database::insert_history_event(connection, "project_status_changed", request.id,
                                                 metadata("status", status), now);
  if (!recorded) return fail(recorded.error());
  return transaction->commit();
}

Result<void> permanently_delete_project(AppState& state, const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  auto status = database::get_project_status(state.database_handle, request.id);
  if (!status) return fail(status.error());
  // Covers both an unknown id and a project that is not in the trash. It must come before the
  // removal, which cannot be undone.
  if (!*status || **status != "trashed") return fail(validation_error("project"));

  // The id names one entry of the projects folder. remove_all follows no link: a link there
  // is removed itself, and links inside the folder are removed, never their targets.
  const fs::path folder = state.data_root / "projects" / request.id;
  std::error_code ec;
  // An absent folder is no error, so a call can be repeated after the folder went but the row
  // stayed.
  fs::remove_all(folder, ec);
  // On failure the row is kept, so the project can still be found and deleted again.
  if (ec) return fail(filesystem_error());
  return database::delete_trashed_project(state.database_handle, request.id);
}

}  // namespace quorlen::ipc

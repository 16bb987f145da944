#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/projects.h"

namespace quorlen::ipc {

// The child folders of a project folder, in the order they are made.
inline constexpr std::string_view kProjectChildFolders[] = {"source", "recordings", "generated",
                                                            "waveform", "recovery"};

// A duplicate copies at most this many entries of each child tree.
inline constexpr std::uint64_t kMaxCopiedEntries = 100000;

// Copies the tree at from into to, entry by entry with an explicit stack:
// folders are made, regular files copied with their permission bits. More
// than max_entries entries (the tree's own folder counts) is field "project";
// a link or special file is field "path"; what was copied stays.
Result<void> copy_project_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::uint64_t max_entries = kMaxCopiedEntries);

// Creates data_root/projects/<id> with its five child folders and answers its
// path. The id must pass validate_identifier. The first folder that cannot be
// made stops it ("filesystem_operation_failed"); folders made before stay.
Result<std::filesystem::path> create_project_folder(const std::filesystem::path& data_root,
                                                    std::string_view project_id);

// Stores the row, its "project_created" event and, when the request holds a
// text, a speech document's first text in one transaction, with the folder
// made before the commit. A text on a transcript is refused with field "text",
// one too long with field "document".
Result<database::ProjectSummary> create_project(application::AppState& state,
                                                const CreateProjectRequest& request);

Result<database::ProjectRecord> load_project(application::AppState& state,
                                             const IdRequest& request);

// Copies the project's source and recordings trees into a new project folder,
// then its store records. A link inside the trees is refused with field "path"
// and the new folder stays; a refused store copy removes the new folder.
Result<database::ProjectSummary> duplicate_project(application::AppState& state,
                                                   const IdRequest& request);

// The id is not checked here; an unknown id is field "project".
Result<void> rename_project(application::AppState& state, const RenameProjectRequest& request);

// Moves a project between active, archived and trashed under one hold of the
// store lock; refused moves are "invalid_project_transition".
Result<void> update_project_status(application::AppState& state,
                                   const UpdateProjectStatusRequest& request);

// Removes a trashed project's folder, then its row.
Result<void> permanently_delete_project(application::AppState& state, const IdRequest& request);

}  // namespace quorlen::ipc

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/command_call.h"
#include "application/app_state.h"
#include "common/app_error.h"

namespace quorlen::ipc {

// The cached update status (the default before any check); never fails.
Result<std::string> get_update_status(application::AppState& state);

// One check at a time: a second one answers the bare code
// "UPDATE_CHECK_IN_PROGRESS" at once. Blocks on the network: run it on the
// blocking pool. Answers the status.
void check_for_updates(application::AppState& state, app::CommandCall& call, bool manual);

// Opens the cached status's download page; null, or one of the bare codes
// UPDATE_NOT_AVAILABLE, UPDATE_DOWNLOAD_UNAVAILABLE, UPDATE_DOWNLOAD_INVALID,
// UPDATE_DOWNLOAD_OPEN_FAILED.
void open_update_download(application::AppState& state, app::CommandCall& call);

// The link of an About kind (guide, support, feedback, purchase, whatsapp;
// exact text), or none.
std::optional<std::string> about_link(std::string_view kind);

// Opens about_link(kind); null, ABOUT_LINK_INVALID or ABOUT_LINK_OPEN_FAILED.
void open_about_link(app::CommandCall& call, const std::string& kind);

}  // namespace quorlen::ipc

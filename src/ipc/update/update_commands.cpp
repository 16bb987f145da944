/*
 * Reports the cached update status, runs a check, and opens the download page or a product link
 * with the system opener. A check and a later download meet in the status kept under data_root:
 * open_update_download loads it anew and takes no address from the caller. Commands with a
 * CommandCall reject with a bare code and return, or resolve at their end, so a call gets one
 * answer.
 */
#include "ipc/update/update_commands.h"

#include "infrastructure/update/update_check.h"
#include "infrastructure/update/update_config.h"
#include "infrastructure/update/update_status.h"
#include "platform/opener/opener.h"

namespace quorlen::ipc {

Result<std::string> get_update_status(application::AppState& state) {
  return update::serialize_update_status(
      update::load_update_status(state.data_root, update::update_endpoint()));
}

// A check that fails is still resolved, with the failure inside the status; a busy gate is the one
// rejection made here.
void check_for_updates(application::AppState& state, app::CommandCall& call, bool manual) {
  std::optional<application::PermitGate::Permit> permit = state.update_check_gate.try_acquire();
  if (!permit) return call.reject_text("UPDATE_CHECK_IN_PROGRESS");
  const update::UpdateStatus status = update::run_update_check(
      update::default_update_context(state.data_root, state.clock, state.network_seam), manual);
  // Released before the answer, so a caller that starts another check on receiving it does not
  // find the gate still taken by this one.
  permit.reset();
  call.resolve(update::serialize_update_status(status));
}

void open_update_download(application::AppState& state, app::CommandCall& call) {
  const update::UpdateStatus status =
      update::load_update_status(state.data_root, update::update_endpoint());
  if (!status.update_available) return call.reject_text("UPDATE_NOT_AVAILABLE");
  if (!status.download_page_url) return call.reject_text("UPDATE_DOWNLOAD_UNAVAILABLE");
  // The address comes from the cache, so it is checked against the update host again on each open.
  auto url = update::validate_download_url(*status.download_page_url, update::update_host());
  if (!url) return call.reject_text("UPDATE_DOWNLOAD_INVALID");
  if (!opener::open_url(*url)) return call.reject_text("UPDATE_DOWNLOAD_OPEN_FAILED");
  call.resolve("null");
}

std::optional<std::string> about_link(std::string_view kind) {
  if (kind == "guide") return update::product_page("/docs");
  if (kind == "support" || kind == "feedback") return update::product_page("/contact");
  if (kind == "purchase") return update::product_page("/pricing");
  if (kind == "whatsapp") return std::string(update::chat_link());
  return std::nullopt;
}

void open_about_link(app::CommandCall& call, const std::string& kind) {
  auto link = about_link(kind);
  if (!link) return call.reject_text("ABOUT_LINK_INVALID");
  if (!opener::open_url(*link)) return call.reject_text("ABOUT_LINK_OPEN_FAILED");
  call.resolve("null");
}

}  // namespace quorlen::ipc

/*
 * Builds the common error values from one plain constructor, adding details where a kind of error
 * needs them. Failed file-system calls are sorted by errno, and a caller that knows the folder can
 * then correct the place.
 */
#include "common/app_error.h"

#include <cerrno>

namespace quorlen {

AppError make_error(std::string code, std::string message_key, bool retryable) {
  return AppError{std::move(code), std::move(message_key), retryable, std::nullopt, std::nullopt};
}

AppError validation_error(std::string field) {
  AppError error = make_error("validation_failed", "error.validation", false);
  error.safe_details = std::map<std::string, std::string>{{"field", std::move(field)}};
  return error;
}

AppError filesystem_error() {
  return make_error("filesystem_operation_failed", "error.generic", true);
}

AppError storage_full_error(StoragePlace place) {
  AppError error = make_error("storage_full", "error.storageFull", true);
  error.safe_details = std::map<std::string, std::string>{
      {"place", place == StoragePlace::kChosenFolder ? "chosen_folder" : "data_folder"}};
  return error;
}

bool is_storage_full_errno(int error_number) {
  return error_number == ENOSPC || error_number == EDQUOT;
}

AppError filesystem_error(int error_number) {
  // An errno does not tell which folder was written to, so the data folder is assumed until
  // at_storage_place says otherwise.
  return is_storage_full_errno(error_number) ? storage_full_error(StoragePlace::kDataFolder)
                                             : filesystem_error();
}

AppError at_storage_place(AppError error, StoragePlace place) {
  if (error.code != "storage_full") return error;
  AppError placed = storage_full_error(place);
  // Details beyond the place (the room a restore needs) stay.
  if (error.safe_details) {
    // try_emplace leaves existing keys alone, so the old "place" cannot overwrite the new one
    // while other details are copied.
    for (auto& [key, value] : *error.safe_details) placed.safe_details->try_emplace(key, value);
  }
  return placed;
}

}  // namespace quorlen

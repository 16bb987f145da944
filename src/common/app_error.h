#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

namespace quorlen {

// The error value of every operation that can fail. Fields in their declared order.
struct AppError {
  std::string code;         // snake_case, e.g. "validation_failed"
  std::string message_key;  // catalogue key, e.g. "error.generic"
  bool retryable = false;
  // Small texts without personal data; absent when the error carries none.
  std::optional<std::map<std::string, std::string>> safe_details;
  std::optional<std::string> remediation;

  bool operator==(const AppError&) const = default;
};

template <typename T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

// A plain error without details or remediation.
AppError make_error(std::string code, std::string message_key, bool retryable);

// "validation_failed", "error.validation", not retryable, safeDetails {field}.
AppError validation_error(std::string field);

// "filesystem_operation_failed", "error.generic", retryable, no details.
AppError filesystem_error();

// The file system a write went to: the data folder's, or that of a folder the
// user chose (an export).
enum class StoragePlace { kDataFolder, kChosenFolder };

// "storage_full", "error.storageFull", retryable, safeDetails {place}:
// "data_folder" or "chosen_folder".
AppError storage_full_error(StoragePlace place);

// Whether error_number says the file system or the user's quota has no room.
bool is_storage_full_errno(int error_number);

// The error of a file-system call that failed with error_number: storage_full
// of the data folder when there was no room, filesystem_error() otherwise.
AppError filesystem_error(int error_number);

// error with the place of a storage_full error set to place; any other error
// as it is. For callers that know which folder the failed write went to.
AppError at_storage_place(AppError error, StoragePlace place);

}  // namespace quorlen

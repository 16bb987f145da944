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

}  // namespace quorlen

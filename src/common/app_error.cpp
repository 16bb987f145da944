#include "common/app_error.h"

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

}  // namespace quorlen

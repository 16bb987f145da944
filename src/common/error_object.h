#pragma once

#include <string>

#include "common/app_error.h"
#include "common/json_writer.h"

namespace quorlen {

// The error object a failed command answers: compact JSON with the members in
// key order "code", "messageKey", "remediation", "retryable", "safeDetails";
// an absent remediation or detail map is written as null, the details sorted
// by key.
std::string serialize_app_error(AppError error);

// The same object written as one value into a larger document.
void write_app_error(json::Writer& writer, const AppError& error);

}  // namespace quorlen

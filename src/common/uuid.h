#pragma once

#include <string>

#include "common/app_error.h"

namespace quorlen {

// A fresh UUID version 4 in lower-case hyphenated form, from getentropy.
// Fails with "filesystem_operation_failed" only if the random source does.
Result<std::string> new_uuid_v4();

// Fills buffer from the system random source (getentropy, in 256-byte steps).
bool fill_random(void* buffer, size_t size);

}  // namespace quorlen

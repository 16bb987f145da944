#pragma once

#include <string>
#include <string_view>

#include "common/app_error.h"

namespace quorlen {

// A fresh UUID version 4 in lower-case hyphenated form, from getentropy.
// Fails with "filesystem_operation_failed" only if the random source does.
Result<std::string> new_uuid_v4();

// Whether text has the form new_uuid_v4 gives: 36 characters, lower-case
// hexadecimal digits with hyphens after the 8th, 12th, 16th and 20th, the
// version digit 4 and the variant digit 8, 9, a or b.
bool is_uuid_v4_text(std::string_view text);

// Fills buffer from the system random source (getentropy, in 256-byte steps).
bool fill_random(void* buffer, size_t size);

}  // namespace quorlen

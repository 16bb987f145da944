#pragma once

#include "common/app_error.h"

namespace quorlen::platform {

// 301, 302, 303, 307 and 308: an answer that points elsewhere.
bool is_redirect_status(long status);

// A redirect the program does not follow (another host, plain http, past
// the limit): most often the network itself answering, as the sign-in page
// of a hotel or office network does. Retryable.
AppError network_redirected_error();

}  // namespace quorlen::platform

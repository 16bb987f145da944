#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "common/app_error.h"
#include "infrastructure/provider/provider_http.h"

namespace quorlen::provider {

// Reads Google's synthesis answer (at most limit bytes) in one pass as it
// arrives and writes the audio of its audioContent, Base64-decoded, into a
// new file at output; neither the answer nor its text is held whole.
// provider_response_invalid when the body is not one JSON object (only white
// space around it) holding audioContent once, as a text of canonical Base64;
// provider_response_too_large when that audio is empty or the body is over
// limit. created tells whether this call made the file; a failure leaves it
// for the caller to remove.
Result<void> write_google_audio(ProviderResponse& response, std::uint64_t limit,
                                const std::atomic<bool>& cancel,
                                const std::filesystem::path& output, bool* created);

}  // namespace quorlen::provider

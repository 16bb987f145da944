#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "common/app_error.h"
#include "common/records/synthesis_request.h"
#include "infrastructure/database/engine_profile.h"
#include "infrastructure/provider/provider_http.h"
#include "infrastructure/provider/secret_material.h"

namespace quorlen::provider {

// Speaks one chunk of text by one request to the profile's service and
// leaves the audio in request.output_format at output_path, which must not
// exist yet (Polly's PCM is wrapped into WAV, Google's Base64 decoded). On
// failure no file this call created is left, neither the output nor Polly's
// temporary ".pcm" beside it; a file that was already there stays. An answer
// that is not audio of the asked form (an error page or JSON typed as such, a
// WAV other than mono 16-bit integer PCM at what was asked, raw PCM that is
// empty, of half a sample or whose lead is text (begins_as_text), other
// formats by their magic) is provider_response_invalid, retryable.
Result<void> synthesize_with_provider(ProviderClient& client, std::string_view synthesis_url,
                                      const database::EngineProfile& profile,
                                      const SecretMaterial& material,
                                      const SynthesisRequest& request, std::string_view chunk_text,
                                      const std::filesystem::path& output_path,
                                      const std::atomic<bool>& cancel);

// The 44-byte header of a mono 16 kHz 16-bit PCM WAV file holding data_size bytes.
std::string polly_wav_header(std::uint32_t data_size);

}  // namespace quorlen::provider

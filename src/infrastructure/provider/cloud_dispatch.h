#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/app_error.h"
#include "common/records/synthesis_request.h"
#include "infrastructure/database/database.h"
#include "platform/keychain/vault.h"

namespace quorlen::provider {

// Test-only network seam, timeouts and byte limits of provider requests.
struct ProviderTransport;

// Called after each unit of work with its 0-based index; an error ends the segment.
using SegmentProgress = std::function<Result<void>(std::uint32_t index)>;

// The cloud path of the engine dispatch: request.engine_id names the provider.
// On success output_path holds the segment's audio in the request's format.
// transport is null in the program.
Result<void> synthesize_cloud_segment(database::Database& database, platform::Vault& vault,
                                      const ProviderTransport* transport,
                                      const SynthesisRequest& request,
                                      const std::filesystem::path& output_path,
                                      const std::atomic<bool>& cancel,
                                      const SegmentProgress& progress);

}  // namespace quorlen::provider

#include "infrastructure/provider/cloud_dispatch.h"

namespace quorlen::provider {

// No cloud provider client in this build: every cloud segment answers as a
// provider that is not connected.
Result<void> synthesize_cloud_segment(database::Database&, platform::Vault&,
                                      const ProviderTransport*, const SynthesisRequest&,
                                      const std::filesystem::path&, const std::atomic<bool>&,
                                      const SegmentProgress&) {
  return fail(make_error("provider_not_connected", "error.providerNotConnected", false));
}

}  // namespace quorlen::provider

#pragma once

#include <filesystem>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/synthesis_request.h"
#include "infrastructure/provider/cloud_dispatch.h"

namespace quorlen::ipc {

// Speaks one segment request into output_path: the system voice when its engine is
// "macos-native-tts", else the cloud provider of that id. progress is called after
// each unit (each provider chunk, or once after the system voice) with its 0-based
// index; its error ends the segment. cancel is only read. Blocks its thread while
// the voice runs (the system voice runs on it): call it on the pool for blocking
// work. On failure no chunk file is left; the output file may be.
Result<void> synthesize_segment(application::AppState& state, const SynthesisRequest& segment,
                                const std::filesystem::path& output_path,
                                const application::CancelFlag& cancel,
                                const provider::SegmentProgress& progress);

// The same without progress; for previews, which touch no job.
Result<void> synthesize_with_engine(application::AppState& state, const SynthesisRequest& segment,
                                    const std::filesystem::path& output_path,
                                    const application::CancelFlag& cancel);

}  // namespace quorlen::ipc

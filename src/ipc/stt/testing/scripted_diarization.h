#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "application/diarization.h"
#include "common/testing/temp_dir.h"
#include "ipc/stt/live_diarization.h"

namespace quorlen::ipc::testing {

// A diarization whose model folder and run answer what the test set; the run
// records what it was given and the bytes of the audio file it was handed. A
// live session goes through the program's own steps around that run.
class ScriptedDiarization final : public application::Diarization {
 public:
  struct Call {
    std::filesystem::path audio;
    std::filesystem::path models_dir;
    std::uint8_t speaker_count = 0;
    std::string audio_bytes;  // empty when the file could not be read
  };

  Result<std::filesystem::path> models_result = std::filesystem::path("/models");
  Result<std::vector<application::DiarizationTurn>> run_result =
      std::vector<application::DiarizationTurn>{};

  Result<std::filesystem::path> models_dir() const override { return models_result; }

  Result<std::vector<application::DiarizationTurn>> run(const whisper::WavSource& audio,
                                                        const std::filesystem::path& models_dir,
                                                        std::uint8_t speaker_count) const override {
    std::string bytes;
    if (std::filesystem::is_regular_file(audio.path))
      bytes = quorlen::testing::read_text(audio.path);
    std::lock_guard lock(mutex_);
    calls_.push_back({audio.path, models_dir, speaker_count, std::move(bytes)});
    return run_result;
  }

  void diarize_live_session(application::AppHandle& app,
                            const database::SttSession& session) const override {
    ipc::diarize_live_session(app, session, *this);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

}  // namespace quorlen::ipc::testing

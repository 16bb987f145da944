#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/database/annotation_store.h"
#include "infrastructure/database/segment_store.h"
#include "infrastructure/database/stt_session.h"
#include "infrastructure/whisper/wav_reader.h"

namespace quorlen::application {

class AppHandle;

// One speaker turn in milliseconds; end_ms > start_ms.
struct DiarizationTurn {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint32_t speaker = 0;  // the library's index, as reported

  bool operator==(const DiarizationTurn&) const = default;
};

// Segment-to-speaker pairs in segment order; speakers numbered from 1 by first
// appearance.
struct SpeakerAssignmentResult {
  std::uint8_t speaker_count = 0;
  std::vector<database::SpeakerAssignment> pairs;
};

// Gives every segment that is not deleted the speaker of the turn overlapping
// it most (the later turn on a tie); segments overlapping no turn by more than
// zero get no pair. Pure.
SpeakerAssignmentResult assign_speakers_to_segments(
    std::span<const database::TranscriptSegment> segments, std::span<const DiarizationTurn> turns);

// Who spoke when: the speaker-labelling side of transcription. The program's
// runs the diarization library on verified model files; tests give scripted
// ones.
class Diarization {
 public:
  virtual ~Diarization() = default;

  // The folder holding the two model files.
  virtual Result<std::filesystem::path> models_dir() const = 0;
  // The turns of the recording at audio for speaker_count (2..10) speakers.
  // Blocking: call it on the pool for blocking work.
  virtual Result<std::vector<DiarizationTurn>> run(const whisper::WavSource& audio,
                                                   const std::filesystem::path& models_dir,
                                                   std::uint8_t speaker_count) const = 0;
  // Diarises a stopped live session's recorded chunks, stores the outcome in
  // the session and emits `stt-session`. Blocking; answers nothing.
  virtual void diarize_live_session(AppHandle& app, const database::SttSession& session) const = 0;
};

}  // namespace quorlen::application

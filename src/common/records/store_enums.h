/*
 * Pairs each of five enums with the texts that stand for its values outside the program. An
 * EnumTexts specialization holds the enum's name and a kTexts array whose entries follow the
 * enumerator order. Position is the only link between the two: JobStatus::kFailed has the value 3
 * and kTexts[3] is "failed". A new or moved enumerator therefore needs the same change in its
 * array.
 */
#pragma once

#include <array>
#include <string_view>

#include "common/enum_text.h"

namespace quorlen {

// Kept in the store and sent over the bridge as their snake_case texts.
enum class ProjectType { kTtsDocument, kSttLive, kSttImport };
enum class ProjectStatus { kActive, kArchived, kTrashed };
enum class JobKind { kTtsSynthesis, kSttTranscription, kExport, kBackup };
enum class JobStatus { kQueued, kRunning, kCompleted, kFailed, kCancelled };
enum class EngineLocation { kLocal, kCloud };

template <>
struct EnumTexts<ProjectType> {
  static constexpr std::string_view kName = "ProjectType";
  // The size is written out by hand: one text too many does not compile, but one too few leaves an
  // empty view at the end.
  static constexpr std::array<std::string_view, 3> kTexts{"tts_document", "stt_live", "stt_import"};
};

template <>
struct EnumTexts<ProjectStatus> {
  static constexpr std::string_view kName = "ProjectStatus";
  static constexpr std::array<std::string_view, 3> kTexts{"active", "archived", "trashed"};
};

template <>
struct EnumTexts<JobKind> {
  static constexpr std::string_view kName = "JobKind";
  static constexpr std::array<std::string_view, 4> kTexts{"tts_synthesis", "stt_transcription",
                                                          "export", "backup"};
};

template <>
struct EnumTexts<JobStatus> {
  static constexpr std::string_view kName = "JobStatus";
  static constexpr std::array<std::string_view, 5> kTexts{"queued", "running", "completed",
                                                          "failed", "cancelled"};
};

template <>
struct EnumTexts<EngineLocation> {
  static constexpr std::string_view kName = "EngineLocation";
  static constexpr std::array<std::string_view, 2> kTexts{"local", "cloud"};
};

}  // namespace quorlen

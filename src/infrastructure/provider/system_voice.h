#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/cancel_flag.h"
#include "common/records/voice_summary.h"

namespace quorlen::provider {

// One synthesis by the system speech tool, owned by whoever runs it.
struct SayJob {
  std::filesystem::path tool;         // the speech tool to start
  std::filesystem::path output_path;  // where the WAV file goes
  std::string text;
  std::string voice_name;                      // empty: the tool's default voice
  std::string rate;                            // words per minute, as say_rate_wpm writes it
  std::shared_ptr<const Cancellation> cancel;  // read only; never null
};

// rate × 180 rounded half away from zero, clamped to 90..360: "180" for 1.0.
std::string say_rate_wpm(float rate);

// The voice of one line of the tool's voice list, or none for a line without one:
// "NAME WORDS LOCALE_WORD ... # comment", the locale word being the first holding
// "_" or "-" (and not the first word).
std::optional<VoiceSummary> parse_say_voice_line(std::string_view line);

// An independent copy.
std::optional<VoiceSummary> clone_voice_summary(const std::optional<VoiceSummary>& voice);

// Runs "tool -v ?" and parses every line, in the tool's order. Blocks until the tool
// has exited.
Result<std::vector<VoiceSummary>> list_macos_voices(const std::filesystem::path& tool);

// The text file handed to the tool: output with its extension replaced by
// "input.txt" (a/b.wav and a/b both give a/b.input.txt).
std::filesystem::path say_input_path(const std::filesystem::path& output_path);

// Writes the input file, runs the tool as a child and waits for it to end or for the
// cancel flag, killing it when the flag is set ("job_cancelled", both files removed).
// Blocks; the output is left as the tool wrote it.
Result<void> run_say(const SayJob& job);

// run_say's answer, or none when the run ended abnormally (an exception).
using SayCompletion = std::optional<Result<void>>;
using SayRunner = std::function<Result<void>(const SayJob&)>;

// Runs the job on the calling thread, which must be one of the pool for blocking
// work: a job never queues another pool job and waits for it. runner is run_say
// except in tests.
SayCompletion spawn_say(const SayJob& job, const SayRunner& runner = run_say);

}  // namespace quorlen::provider

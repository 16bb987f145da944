#include "infrastructure/provider/system_voice.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/storage_space.h"
#include "infrastructure/provider/capabilities.h"
#include "infrastructure/provider/unicode_text.h"
#include "platform/process.h"

namespace quorlen::provider {
namespace {

AppError native_unavailable(std::string code) {
  AppError error = make_error(std::move(code), "error.nativeUnavailable", false);
  error.remediation = "open_os_speech_settings";
  return error;
}

AppError say_cancelled() { return make_error("job_cancelled", "queue.cancelled", false); }

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Creates or truncates path and writes text: 0 or the errno of the failed step.
int write_text_file(const std::filesystem::path& path, std::string_view text) {
  if (const int injected = storage_fault(StorageCall::kCreate, path); injected != 0) {
    return injected;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = write_fully(fd, text.data(), text.size());
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

bool is_locale_word(std::string_view word) {
  return word.find('_') != std::string_view::npos || word.find('-') != std::string_view::npos;
}

}  // namespace

std::string say_rate_wpm(float rate) {
  float wpm = std::round(rate * 180.0f);
  if (!(wpm >= 90.0f)) wpm = 90.0f;  // NaN included
  if (wpm > 360.0f) wpm = 360.0f;
  return std::to_string(static_cast<int>(wpm));
}

std::optional<VoiceSummary> parse_say_voice_line(std::string_view line) {
  const std::vector<std::string> words = split_white_space(line.substr(0, line.find('#')));
  size_t locale_index = 0;
  while (locale_index < words.size() && !is_locale_word(words[locale_index])) ++locale_index;
  if (locale_index == 0 || locale_index == words.size()) return std::nullopt;

  std::string name = words[0];
  for (size_t i = 1; i < locale_index; ++i) name += " " + words[i];
  std::string language = words[locale_index];
  for (char& c : language) {
    if (c == '_') c = '-';
  }
  VoiceSummary voice;
  voice.id = std::string(kNativeEngineId) + ":" + name;
  voice.display_name = std::move(name);
  voice.languages = {language};
  voice.language = std::move(language);
  voice.engine_id = std::string(kNativeEngineId);
  voice.location = "local";
  return voice;
}

std::optional<VoiceSummary> clone_voice_summary(const std::optional<VoiceSummary>& voice) {
  return voice;
}

Result<std::vector<VoiceSummary>> list_macos_voices(const std::filesystem::path& tool) {
  auto run = platform::run_process_captured({tool.string(), "-v", "?"},
                                            platform::ChildLifetime::kEndsWithProgram);
  if (!run) return fail(filesystem_error());
  if (!platform::exited_successfully(run->wait_status)) {
    return fail(native_unavailable("macos_voice_catalog_failed"));
  }
  const std::string& out = run->standard_output;
  if (!json::is_valid_utf8(out)) {
    return fail(make_error("macos_voice_catalog_invalid", "error.generic", false));
  }
  std::vector<VoiceSummary> voices;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto voice = parse_say_voice_line(line)) voices.push_back(std::move(*voice));
    start = end + 1;
  }
  return voices;
}

std::filesystem::path say_input_path(const std::filesystem::path& output_path) {
  return replace_path_extension(output_path, "input.txt");
}

Result<void> run_say(const SayJob& job) {
  const std::filesystem::path input = say_input_path(job.output_path);
  if (const int error = write_text_file(input, job.text); error != 0) {
    remove_quietly(input);
    return fail(filesystem_error(error));
  }

  const pid_t pid = platform::spawn_process(
      {job.tool.string(), "-v", job.voice_name, "-r", job.rate, "--file-format", "WAVE", "-o",
       job.output_path.string(), "-f", input.string()},
      -1, -1, platform::ChildLifetime::kEndsWithProgram);
  if (pid < 0) {
    remove_quietly(input);
    return fail(filesystem_error());
  }
  for (;;) {
    if (job.cancel->cancelled()) {
      ::kill(pid, SIGKILL);
      platform::wait_process(pid);
      remove_quietly(job.output_path);
      remove_quietly(input);
      return fail(say_cancelled());
    }
    auto ended = platform::wait_process_or_wake(pid, job.cancel->wake_fd());
    if (!ended) {
      remove_quietly(input);
      return fail(filesystem_error());
    }
    if (*ended) {
      // The tool reports no cause; one that failed with its folder full (what
      // it wrote is still there) met the full disk.
      const bool full =
          !platform::exited_successfully(**ended) && has_no_room(job.output_path.parent_path());
      remove_quietly(input);
      if (full) return fail(storage_full_error(StoragePlace::kDataFolder));
      if (!platform::exited_successfully(**ended)) {
        return fail(native_unavailable("macos_synthesis_failed"));
      }
      return {};
    }
  }
}

SayCompletion spawn_say(const SayJob& job, const SayRunner& runner) {
  try {
    return runner(job);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorlen::provider

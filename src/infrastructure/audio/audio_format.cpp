/*
 * Maps a file name's extension to a format through a fixed table, without opening the file.
 */
#include "infrastructure/audio/audio_format.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace quorlen::audio {

Result<AudioFormat> detect_audio_format(const std::filesystem::path& path) {
  static constexpr std::array<std::pair<std::string_view, AudioFormat>, 5> kExtensions{{
      {"wav", AudioFormat::kWav},
      {"mp3", AudioFormat::kMp3},
      {"mp4", AudioFormat::kMp4},
      {"ogg", AudioFormat::kOgg},
      {"webm", AudioFormat::kWebm},
  }};
  std::string extension = path.extension().native();
  // The extension still has its dot here: "clip.WAV" gives ".WAV" and later "wav", while "clip"
  // gives nothing and "clip." only the dot. A file named just ".wav" counts as having no
  // extension.
  if (extension.size() < 2) return fail(validation_error("audio_format"));
  extension.erase(0, 1);
  // Only ASCII texts can match, so other bytes (UTF-8 or not) fail below.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [text, format] : kExtensions) {
    if (extension == text) return format;
  }
  return fail(validation_error("audio_format"));
}

}  // namespace quorlen::audio

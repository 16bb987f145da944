#pragma once

#include <filesystem>

#include "common/app_error.h"
#include "common/records/tts_enums.h"

namespace quorlen::audio {

// The format named by the path's extension, ASCII case ignored: "wav", "mp3",
// "mp4", "ogg" or "webm". No extension, one that is not UTF-8, or any other
// text is field "audio_format".
Result<AudioFormat> detect_audio_format(const std::filesystem::path& path);

}  // namespace quorlen::audio

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/export_files.h"
#include "common/records/export_status.h"
#include "common/records/tts_enums.h"

// A finished job's audio written, copied or converted, to a file the user chose.
namespace quorlen::ipc {

// The save dialog's proposed name: the suggested name trimmed, a trailing
// ".<format>" in all lower or all upper case dropped, cut to 196 characters,
// control characters and < > : " / \ | ? * made "-", spaces and full stops
// trimmed, "Quorlen" when nothing is left; then "." and the format.
std::string sanitize_audio_export_name(std::string_view suggested, AudioFormat format);

// Copies source into the new file destination (it must not exist) and
// synchronises it to disk. "filesystem_operation_failed" otherwise; a
// destination it created is then removed.
Result<void> copy_audio_file(const std::filesystem::path& source,
                             const std::filesystem::path& destination);

// Runs the converter tool as "-f m4af -d aac -q 127 -b 128000 SOURCE
// DESTINATION" and waits for it; the tool creates the destination. A tool that
// cannot be started is "filesystem_operation_failed"; one that exits otherwise
// than with status 0 (a signal included) "audio_conversion_unavailable".
Result<void> convert_wav_to_aac(const std::filesystem::path& tool,
                                const std::filesystem::path& source,
                                const std::filesystem::path& destination);

// Writes the artifact's audio in format to target (or, in keep_both, to the
// first free "<stem> (n).<extension>" beside it) through a hidden temporary
// file in target's folder, and records the export. create and keep_both never
// replace a file; replace keeps the old file until the new one is in place.
// Runs the converter and the encoders on the calling thread.
Result<ExportStatus> export_audio_artifact(application::AppState& state,
                                           std::string_view artifact_id,
                                           const std::filesystem::path& target,
                                           ExportWriteMode mode, AudioFormat format);

}  // namespace quorlen::ipc

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorlen::platform {

// The program's identity towards the system: the application-data folder and the
// keychain service are named by it.
inline constexpr const char* kAppIdentifier = "com.halvicor.quorlen";

// $XDG_DATA_HOME/com.halvicor.quorlen, or ~/.local/share/com.halvicor.quorlen when
// XDG_DATA_HOME is unset, empty or relative. Nothing when neither it nor HOME is usable.
std::optional<std::filesystem::path> application_data_dir();

// The folder of the running executable (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> program_folder();

// The program's resource folder: "resources" beside the executable, made canonical; none
// when the executable's folder is unknown or the folder cannot be resolved.
std::optional<std::filesystem::path> resource_dir();

// A tool built and installed beside the program (build/say next to build/quorlen);
// empty when the program's folder is unknown, so that starting it fails instead of
// searching PATH.
std::filesystem::path bundled_tool_path(std::string_view name);

}  // namespace quorlen::platform

#pragma once

#include <filesystem>
#include <optional>

namespace quorlen::platform {

// The program's identity towards the system: the application-data folder and the
// keychain service are named by it.
inline constexpr const char* kAppIdentifier = "com.halvicor.quorlen";

// $XDG_DATA_HOME/com.halvicor.quorlen, or ~/.local/share/com.halvicor.quorlen when
// XDG_DATA_HOME is unset, empty or relative. Nothing when neither it nor HOME is usable.
std::optional<std::filesystem::path> application_data_dir();

}  // namespace quorlen::platform

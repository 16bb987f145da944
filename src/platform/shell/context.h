#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/asset_table.h"

namespace quorlen::shell {

// The one window of the program.
struct WindowConfig {
  std::string label;
  std::string content;  // key of the page in the asset table, without the leading "/"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
};

// Asset-protocol scope: patterns relative to the application-data folder.
struct AssetScopeConfig {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// Everything the shell takes over at build time. Compiled in, never read from a file.
struct ApplicationContext {
  PackageInfo package;
  WindowConfig window;
  AssetTable assets;
  AssetScopeConfig asset_scope;
  // Shell commands the page may call ("shell:event.listen", ...).
  std::vector<std::string> granted_shell_commands;
  // 32 by 32 RGBA, 4,096 bytes.
  std::span<const std::uint8_t> window_icon;
};

}  // namespace quorlen::shell

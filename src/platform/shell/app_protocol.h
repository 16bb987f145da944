#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "platform/shell/asset_table.h"

namespace quorlen::shell {

struct ServedAsset {
  std::string key;  // the table key that answered
  std::string content_type;
  std::string body;
  // The page's policy; set for HTML only.
  std::optional<std::string> policy;
};

// Answers one app-protocol request. path is already percent-decoded. Unknown paths fall
// back to ".html", "/index.html" and finally the page "/index.html". Fails only when even
// the page is missing or a stream cannot be unpacked. Every call unpacks anew.
Result<ServedAsset> serve_app_path(const AssetTable& table, std::string_view path,
                                   std::string_view configured_policy);

// Content type by the key's extension.
std::string content_type_for(std::string_view key);

}  // namespace quorlen::shell

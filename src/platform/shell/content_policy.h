#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorlen::shell {

// The configured policy: eleven directives joined by "; ". asset_origin is the HTTP form
// of the asset protocol's origin ("http://127.0.0.1:PORT").
std::string configured_policy(std::string_view asset_origin);

// policy with every hash added as one more source of its script-src directive.
std::string with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes);

}  // namespace quorlen::shell

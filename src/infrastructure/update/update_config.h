#pragma once

#include <string>
#include <string_view>

namespace quorlen::update {

inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::string_view kProductName = "Quorlen";
inline constexpr std::string_view kUserAgent = "Quorlen/1.0.0";

// The host of the update service and of the product website, a build setting
// (QUORLEN_UPDATE_HOST).
std::string_view update_host();
// "https://<update host>/api/update/check".
std::string update_endpoint();
// "https://<update host><path>" for a page of the product website.
std::string product_page(std::string_view path);
// The support chat link, a build setting (QUORLEN_CHAT_LINK).
std::string_view chat_link();

}  // namespace quorlen::update

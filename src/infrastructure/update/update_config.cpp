/*
 * Builds https addresses on the update host from build settings; paths are appended as given, so
 * they must start with a slash.
 */
#include "infrastructure/update/update_config.h"

namespace quorlen::update {

std::string_view update_host() { return QUORLEN_UPDATE_HOST; }

std::string update_endpoint() { return product_page("/api/update/check"); }

std::string product_page(std::string_view path) {
  return "https://" + std::string(update_host()) + std::string(path);
}

std::string_view chat_link() { return QUORLEN_CHAT_LINK; }

}  // namespace quorlen::update

#include "platform/net/redirect.h"

namespace quorlen::platform {

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

AppError network_redirected_error() {
  return make_error("network_redirected", "error.networkRedirected", true);
}

}  // namespace quorlen::platform

#include "platform/net/network_seam.h"

namespace quorlen::platform {

CurlSlist apply_network_seam(CURL* handle, const NetworkSeam& seam) {
  curl_slist* list = nullptr;
  for (const std::string& entry : seam.connect_to) {
    curl_slist* grown = curl_slist_append(list, entry.c_str());
    if (grown == nullptr) break;
    list = grown;
  }
  CurlSlist owned(list);
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, owned.get());
  // Tests reach their fakes directly or through the seam's proxy, never
  // through one the environment names.
  if (seam.proxy.empty()) {
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(handle, CURLOPT_PROXY, seam.proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  }
  if (!seam.ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, seam.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  return owned;
}

}  // namespace quorlen::platform

#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorlen::platform {

// Sends outgoing HTTPS requests to loopback fakes. Only tests construct one and
// set it on the state before it is shared; the program never has one, so every
// request goes to the host its address names.
struct NetworkSeam {
  // CURLOPT_CONNECT_TO entries, "HOST:PORT:127.0.0.1:FAKE_PORT".
  std::vector<std::string> connect_to;
  // The test certificate authority the fakes' certificates chain to.
  std::filesystem::path ca_file;
  // A proxy every request goes through, "http://127.0.0.1:PORT"; without one,
  // none is used whatever the environment names.
  std::string proxy;
};

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// Points handle at the seam's fakes (through its proxy, if any) and trusts its
// authority. The returned list must outlive the transfer.
CurlSlist apply_network_seam(CURL* handle, const NetworkSeam& seam);

}  // namespace quorlen::platform

#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorlen::testing {

// A certificate authority made at test time and one server certificate it
// signed, as PEM files in a folder: enough for a loopback HTTPS fake that a
// client trusts through its CA file only.
struct TestTls {
  std::filesystem::path ca_file;    // the authority's certificate
  std::filesystem::path cert_file;  // the server's certificate
  std::filesystem::path key_file;   // the server's private key
};

// Writes ca.pem, server.pem and server-key.pem into dir. The server
// certificate names each of dns_names (and 127.0.0.1) and is valid for a day.
// Aborts the test on failure.
TestTls make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& dns_names);

}  // namespace quorlen::testing

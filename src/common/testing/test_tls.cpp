/*
 * Builds a throwaway certificate authority and a server certificate signed by it, then writes both
 * certificates and the server's key as PEM files. Each certificate is made in the same order: key,
 * fields, extensions, signature. The authority has to be complete first, because the server
 * certificate takes its issuer name and key identifier from it. The authority's own key is never
 * written, so nothing more can be signed with it after the call returns.
 */
#include "common/testing/test_tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace quorlen::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL or file step into an exception; the smart pointers free what was built so
// far.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that computed values draw on: "hash" uses the subject's
  // public key, "keyid" the issuer's identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so a small clock difference does not make the certificate not yet
  // valid. The end is 86400 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate names itself, which is how the authority becomes
  // self-signed. Its subject name must already be set here.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

void write_pem(const std::filesystem::path& path, auto&& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  require(file != nullptr, "open");
  bool ok = write(file);
  std::fclose(file);
  // Checked after fclose, so a failed write does not leak the file.
  require(ok, "write");
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& dns_names) {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Quorlen Test CA", 1, nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before the server certificate is built, since "keyid" copies this identifier.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions; one added later would make it
  // invalid.
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  Key server_key = make_key();
  std::string first = dns_names.empty() ? "localhost" : dns_names.front();
  Cert server = make_cert(server_key.get(), first, 2, ca.get());
  std::string alt = "IP:127.0.0.1";
  for (const std::string& name : dns_names) alt += ",DNS:" + name;
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, alt);
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  TestTls tls{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem(tls.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_pem(tls.cert_file, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  write_pem(tls.key_file, [&](FILE* f) {
    // No cipher and no passphrase: the key is stored unencrypted, so a server can load it without
    // a prompt.
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return tls;
}

}  // namespace quorlen::testing

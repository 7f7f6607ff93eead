/*
 * Makes a certificate authority and a server certificate in memory with OpenSSL, then writes both
 * and the server's private key as PEM files. The constructor runs the helpers in a fixed order,
 * with the CA first because the server certificate takes its issuer name and key identifier from
 * it and is signed with its key. A failed check throws, so a constructed object has its three
 * files. The CA's private key is not written.
 */
#include "fakes/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace nuvari::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// `value` uses the syntax of OpenSSL's configuration files, where a leading "critical," marks the
// extension critical. The context carries both certificates because "hash" is computed from the
// subject's key and "keyid" is copied from the issuer.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "bad extension");
  // X509_add_ext stores a copy, so this one is still freed here; -1 appends.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// The result has no issuer, extensions or signature yet; the caller adds these, and signs last
// because the signature covers the rest.
Certificate make_certificate(const char* common_name, long serial, EVP_PKEY* key) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new failed");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  return certificate;
}

void write_pem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "cannot write a PEM file");
  const bool ok = certificate != nullptr ? PEM_write_X509(file, certificate) == 1
                                         : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "PEM write failed");
}

std::filesystem::path make_temporary_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-test-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then names the folder it created.
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
  return pattern;
}

}  // namespace

TestCertificates::TestCertificates() : folder_(make_temporary_folder()) {
  const Key ca_key = make_key();
  const Certificate ca = make_certificate("Nuvari Test CA", 1, ca_key.get());
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be set before the server certificate is extended, as its "keyid" is read from here.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signing failed");

  const Key server_key = make_key();
  const Certificate server = make_certificate("login.nuvari.test", 2, server_key.get());
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  // The wildcard stands for one label: a.orgs.nuvari.test matches, a.b.orgs.nuvari.test does not.
  // The address needs an IP entry, as DNS entries are not compared with addresses.
  add_extension(server.get(), ca.get(), NID_subject_alt_name,
                "DNS:login.nuvari.test,DNS:*.orgs.nuvari.test,DNS:api.nuvari.test,DNS:localhost,IP:127.0.0.1");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signing failed");

  ca_file_ = folder_ / "ca.pem";
  server_certificate_file_ = folder_ / "server.pem";
  server_key_file_ = folder_ / "server-key.pem";
  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(server_certificate_file_, server.get(), nullptr);
  write_pem(server_key_file_, nullptr, server_key.get());
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

const TestCertificates& TestCertificates::shared() {
  // Built once even when threads race for it, and destroyed at normal exit, which removes the
  // folder.
  static const TestCertificates certificates;
  return certificates;
}

}  // namespace nuvari::testing

#pragma once

#include <filesystem>
#include <string>

namespace nuvari::testing {

// A throw-away certificate authority and one server certificate it signed, made with OpenSSL for
// this run and written as PEM files into a fresh temporary folder (removed with the object). The
// server certificate covers login.nuvari.test, *.orgs.nuvari.test, api.nuvari.test, localhost and
// 127.0.0.1. Keys are P-256; the certificates are valid from an hour ago for a day.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The CA certificate: what a client under test trusts.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The server's certificate and key: what a fake server presents.
  const std::filesystem::path& server_certificate_file() const { return server_certificate_file_; }
  const std::filesystem::path& server_key_file() const { return server_key_file_; }
  const std::filesystem::path& folder() const { return folder_; }

  // One set shared by every test of the process (made on first use).
  static const TestCertificates& shared();

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  std::filesystem::path server_certificate_file_;
  std::filesystem::path server_key_file_;
};

}  // namespace nuvari::testing

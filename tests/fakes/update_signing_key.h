#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "application/update_service/minisign.h"
#include "support/base64.h"

// An update signing key pair made by the minisign tool for one test run, so that packages are
// signed as the maker's release tooling signs them.
namespace nuvari::testing {

class UpdateSigningKey {
 public:
  UpdateSigningKey() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nuvari-update-key-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a folder for the signing key");
    folder_ = pattern;
    run("minisign -G -W -p '" + path("key.pub") + "' -s '" + path("key.sec") + "'");
  }
  ~UpdateSigningKey() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  UpdateSigningKey(const UpdateSigningKey&) = delete;
  UpdateSigningKey& operator=(const UpdateSigningKey&) = delete;

  // The public key as the build setting (and the test configuration's `updaterPublicKey`) holds it.
  std::string public_key_setting() const { return encode_base64(read(path("key.pub"))); }

  // The secret key file, made without a password, for tools that sign with it themselves.
  std::filesystem::path secret_key_file() const { return folder_ / "key.sec"; }

  // The minisign signature file of `package`, with the trusted comment of `version`.
  std::string sign(const std::string& package, const std::string& version) const {
    std::ofstream(path("package"), std::ios::binary | std::ios::trunc) << package;
    run("minisign -S -s '" + path("key.sec") + "' -m '" + path("package") + "' -x '" +
        path("package.minisig") + "' -t '" + update_trusted_comment(version) + "'");
    return read(path("package.minisig"));
  }

 private:
  std::string path(const char* name) const { return (folder_ / name).string(); }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path folder_;
};

}  // namespace nuvari::testing

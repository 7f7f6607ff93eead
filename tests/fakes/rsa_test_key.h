/*
 * Generates the key in the constructor and serves both sides of a signature check from it: sign()
 * uses the private half, while modulus() and exponent() read the matching public numbers through
 * big_endian().
 */
#pragma once

// An RSA key pair made for one test run, for tests that need tokens signed like a provider's
// (RS256): its public numbers big-endian, and RSASSA-PKCS1-v1_5 SHA-256 signatures.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace nuvari::testing {

class RsaTestKey {
 public:
  explicit RsaTestKey(unsigned bits) : key_(EVP_RSA_gen(bits)) {}
  ~RsaTestKey() { EVP_PKEY_free(key_); }
  // The destructor frees key_, so a copy would free the same key twice.
  RsaTestKey(const RsaTestKey&) = delete;
  RsaTestKey& operator=(const RsaTestKey&) = delete;

  std::string modulus() const { return big_endian(OSSL_PKEY_PARAM_RSA_N); }
  std::string exponent() const { return big_endian(OSSL_PKEY_PARAM_RSA_E); }

  std::string sign(std::string_view input) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // No padding is set, so OpenSSL's default for RSA keys, PKCS#1 v1.5, applies.
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_), 1);
    std::size_t length = 0;
    // With a null buffer this only reports the room needed: 256 bytes for a 2048-bit key.
    EXPECT_EQ(EVP_DigestSign(context, nullptr, &length,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    std::string signature(length, '\0');
    EXPECT_EQ(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
  }

 private:
  std::string big_endian(const char* name) const {
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_, name, &number), 1);
    // BN_num_bytes counts no leading zeros: 65537 becomes the three bytes 01 00 01.
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(number);
    return bytes;
  }

  EVP_PKEY* key_;
};

}  // namespace nuvari::testing

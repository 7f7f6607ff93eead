/*
 * Checks the DPoP proofs built with a device key: compact JWTs that tie a request's method, URL
 * and access token to that key. Each proof is split at its dots, its JSON parts are parsed with
 * their key order kept, and OpenSSL verifies the signature using nothing but the public key in the
 * proof's own header. The fixture creates a fresh key in an in-memory store before each test.
 * Further cases cover how the URL and method are normalised and that no two proofs are alike.
 */
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "application/device_key/dpop_proof.h"
#include "jose_test_support.h"
#include "platform/testing/memory_credential_store.h"

namespace nuvari {
namespace {

using testing::decode_base64url;

struct DecodedProof {
  // The header and payload exactly as they stood in the proof, dot included. The signature covers
  // this text, so it must not be rebuilt from the parsed JSON.
  std::string signing_input;
  // ordered_json keeps the keys in the order of the text; plain nlohmann::json would sort them and
  // hide a wrong order.
  nlohmann::ordered_json header;
  nlohmann::ordered_json payload;
  std::string signature_text;
};

DecodedProof decode(const std::string& proof) {
  const auto first = proof.find('.');
  const auto second = proof.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << proof;
  // A compact JWT has exactly three parts, so there must be no third dot.
  EXPECT_EQ(proof.find('.', second + 1), std::string::npos) << proof;
  // For "aa.bb.cc" the dots are at 2 and 5: the signing input is "aa.bb", the payload is the 5 - 2
  // - 1 = 2 characters from 3, and the signature starts at 6.
  return {proof.substr(0, second),
          nlohmann::ordered_json::parse(decode_base64url(proof.substr(0, first))),
          nlohmann::ordered_json::parse(decode_base64url(proof.substr(first + 1, second - first - 1))),
          proof.substr(second + 1)};
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// ES256 verification with OpenSSL against the public key of the header's jwk alone.
bool verifies_against_jwk(const DecodedProof& proof) {
  const auto x = decode_base64url(proof.header["jwk"]["x"].get<std::string>());
  const auto y = decode_base64url(proof.header["jwk"]["y"].get<std::string>());
  const auto signature = decode_base64url(proof.signature_text);
  // The code below reads 32 bytes at offsets 0 and 32 of the signature, so the sizes must be
  // checked first.
  if (x.size() != 32 || y.size() != 32 || signature.size() != 64) return false;
  // 0x04 marks an uncompressed point: the prefix and both coordinates make 65 bytes.
  const std::string point = "\x04" + x + y;

  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* from_data = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(from_data);
  EVP_PKEY_fromdata(from_data, &key, EVP_PKEY_PUBLIC_KEY, params);

  // A JWT carries the ES256 signature as r and s, 32 big-endian bytes each, whereas
  // EVP_DigestVerify expects a DER ECDSA-Sig-Value, so the two numbers are re-encoded.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  // Passed as null, so i2d_ECDSA_SIG allocates the buffer itself, and OPENSSL_free has to release
  // it.
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig, &der);

  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  // The key stays null when the point is rejected, for instance because it is not on the curve;
  // the chain then stops before OpenSSL uses it.
  const bool ok =
      key != nullptr &&
      EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(verify, der, static_cast<std::size_t>(der_length),
                       reinterpret_cast<const unsigned char*>(proof.signing_input.data()),
                       proof.signing_input.size()) == 1;
  EVP_MD_CTX_free(verify);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from_data);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return ok;
}

class DpopProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = load_or_create_device_key(store_);
    ASSERT_TRUE(created) << created.error();
    key_.emplace(std::move(*created));
  }

  MemoryCredentialStore store_;
  // Empty until SetUp has made the key; the tests dereference it without a check, relying on the
  // assertion there.
  std::optional<DeviceKeyPair> key_;
};

TEST_F(DpopProofTest, VerifiesAgainstItsJwkWithKeysInTheirOrder) {
  // Whole seconds taken before and after the call bracket iat, so the test does not depend on the
  // clock standing still.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto proof = build_dpop_proof(*key_, "post", "https://mgr.example/api/devices?x=1#top",
                                "Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->find('='), std::string::npos);
  const auto decoded = decode(*proof);

  EXPECT_TRUE(verifies_against_jwk(decoded));
  auto altered = decoded;
  // One flipped bit in the last payload character must break the signature; otherwise a verifier
  // that accepts everything would pass.
  altered.signing_input.back() ^= 0x01;
  EXPECT_FALSE(verifies_against_jwk(altered)) << "the check can fail";
  // 64 bytes are 512 bits, and at 6 bits a character that takes 86 characters without padding. In
  // the same way a 32-byte coordinate takes 43.
  EXPECT_EQ(decoded.signature_text.size(), 86u);
  // The keys are in alphabetical order at each level.
  EXPECT_EQ(keys_of(decoded.header), (std::vector<std::string>{"alg", "jwk", "typ"}));
  EXPECT_EQ(keys_of(decoded.header["jwk"]), (std::vector<std::string>{"crv", "kty", "x", "y"}));
  EXPECT_EQ(keys_of(decoded.payload),
            (std::vector<std::string>{"ath", "htm", "htu", "iat", "jti"}));
  EXPECT_EQ(decoded.header["alg"], "ES256");
  EXPECT_EQ(decoded.header["typ"], "dpop+jwt");
  EXPECT_EQ(decoded.header["jwk"]["crv"], "P-256");
  EXPECT_EQ(decoded.header["jwk"]["kty"], "EC");
  EXPECT_EQ(decoded.header["jwk"]["x"].get<std::string>().size(), 43u);
  // The access-token hash of the example in RFC 9449, section 7.1.
  EXPECT_EQ(decoded.payload["ath"], "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");
  EXPECT_EQ(decoded.payload["htm"], "POST");
  EXPECT_EQ(decoded.payload["htu"], "https://mgr.example/api/devices");
  ASSERT_TRUE(decoded.payload["iat"].is_number_integer());
  EXPECT_GE(decoded.payload["iat"].get<std::int64_t>(), before);
  EXPECT_LE(decoded.payload["iat"].get<std::int64_t>(), after);
  // A random UUID in lower case: the 4 is its version and [89ab] its variant.
  EXPECT_TRUE(std::regex_match(decoded.payload["jti"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
}

TEST_F(DpopProofTest, TargetUrlIsNormalisedWithoutQueryAndFragment) {
  // Scheme and host become lower case, ".." is resolved and the default ports 443 and 80
  // disappear, while 8443 stays. An https URL without a path gains "/", but the nuvari-v2 one does
  // not. Percent escapes are kept as written.
  const std::pair<const char*, const char*> cases[] = {
      {"https://mgr.example/a?b=c#d", "https://mgr.example/a"},
      {"HTTPS://MGR.Example:443/a/../b", "https://mgr.example/b"},
      {"http://127.0.0.1:80/x?", "http://127.0.0.1/x"},
      {"https://mgr.example:8443", "https://mgr.example:8443/"},
      {"https://mgr.example/a%20b/#", "https://mgr.example/a%20b/"},
      {"nuvari-v2://connect?org=a", "nuvari-v2://connect"},
  };
  for (const auto& [url, htu] : cases) {
    auto proof = build_dpop_proof(*key_, "GET", url, "token");
    ASSERT_TRUE(proof) << url << ": " << proof.error();
    EXPECT_EQ(decode(*proof).payload["htu"], htu) << url;
  }
}

TEST_F(DpopProofTest, UnparsableUrlGivesTheFixedMessage) {
  // In turn: nothing at all, a path alone, a host without a scheme, a scheme without a host, and
  // an IPv6 bracket that is never closed.
  for (const char* url : {"", "/api/devices", "mgr.example/path", "https://", "http://[::1"}) {
    auto proof = build_dpop_proof(*key_, "GET", url, "token");
    ASSERT_FALSE(proof) << url;
    EXPECT_EQ(proof.error(), "URL が不正です") << url;
  }
}

// ASCII letters only, whatever the locale: nothing outside ASCII changes.
TEST_F(DpopProofTest, MethodIsUpperCasedInAsciiOnly) {
  // The sharp s (C3 9F) does not turn into "SS", nor the dotless i (C4 B1) into "I". The literal
  // is split before "e" because a hex escape would otherwise take that letter as another digit.
  const std::pair<const char*, const char*> cases[] = {{"post", "POST"},
                                                       {"Get", "GET"},
                                                       {"PUT", "PUT"},
                                                       {"list", "LIST"},
                                                       {"stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},
                                                       {"\xc4\xb1ndex", "\xc4\xb1NDEX"}};
  for (const auto& [method, htm] : cases) {
    auto proof = build_dpop_proof(*key_, method, "https://mgr.example/", "token");
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(decode(*proof).payload["htm"], htm);
  }
}

TEST_F(DpopProofTest, ProofsOfTheSameSecondDifferInJtiAndSignature) {
  auto first = build_dpop_proof(*key_, "GET", "https://mgr.example/", "token");
  auto second = build_dpop_proof(*key_, "GET", "https://mgr.example/", "token");
  ASSERT_TRUE(first && second);
  const auto a = decode(*first);
  const auto b = decode(*second);
  EXPECT_NE(a.payload["jti"], b.payload["jti"]);
  // The jti is part of the signed text, so the signatures differ even when both proofs carry the
  // same iat.
  EXPECT_NE(a.signature_text, b.signature_text);
  EXPECT_TRUE(verifies_against_jwk(a) && verifies_against_jwk(b));
}

}  // namespace
}  // namespace nuvari

/*
 * Checks an ID token from its text to its claims. The token is split at its dots, the header picks
 * one RSA key, and OpenSSL verifies the signature over the still encoded header and payload. Only
 * then is the payload decoded and its claims compared with the caller's issuer, client id, nonce
 * and time. Each stage returns a fixed message on failure, so the claims come out only after all
 * of them have passed. Nothing is kept between calls.
 */
#include "application/oidc_validation/oidc_validation.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace nuvari {
namespace {

constexpr int kMinModulusBits = 2048;
constexpr int kMaxModulusBits = 8192;
// Allowance for clock differences, applied to both the expiry and the issue time.
constexpr std::int64_t kLeewaySeconds = 60;

tl::unexpected<std::string> refuse(std::string_view message) { return fail(std::string(message)); }

// These deleters hand each OpenSSL object to unique_ptr, so the many early returns in verify_rs256
// release whatever was created up to then.
struct BignumDeleter {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ParamBuildDeleter {
  void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

// Reads the bytes as an unsigned big-endian number. Empty input gives zero, which the size checks
// on modulus and exponent then refuse.
Bignum to_bignum(std::string_view bytes) {
  return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// RSASSA-PKCS1-v1_5 with SHA-256 over `signing_input`. Refuses a modulus outside 2048 to 8192
// bits, an exponent that is even or below 3 or not below the modulus, and a signature whose length
// differs from the modulus length.
bool verify_rs256(std::string_view modulus, std::string_view exponent, std::string_view signature,
                  std::string_view signing_input) {
  const Bignum n = to_bignum(modulus);
  const Bignum e = to_bignum(exponent);
  if (!n || !e) return false;
  // Counts significant bits, so leading zero bytes do not help a short modulus: 256 bytes whose
  // first byte is zero give at most 2040 bits and are refused.
  const int bits = BN_num_bits(n.get());
  if (bits < kMinModulusBits || bits > kMaxModulusBits) return false;
  // Zero and one have fewer than two bits; with even numbers gone too, 3 is the smallest exponent
  // left. The common 65537 passes.
  if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) < 2 || BN_cmp(e.get(), n.get()) >= 0) return false;
  // A 2048-bit modulus needs exactly 256 signature bytes, a 2049-bit one 257.
  if (signature.size() != static_cast<std::size_t>(BN_num_bytes(n.get()))) return false;

  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
  // The builder refers to `n` and `e` until OSSL_PARAM_BLD_to_param has run, so both must outlive
  // that call.
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> key_context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !key_context || EVP_PKEY_fromdata_init(key_context.get()) != 1) return false;
  EVP_PKEY* raw_key = nullptr;
  if (EVP_PKEY_fromdata(key_context.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
  // Takes ownership of the raw pointer right after the call that filled it, before any further
  // return.
  const std::unique_ptr<EVP_PKEY, KeyDeleter> key(raw_key);

  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> digest(EVP_MD_CTX_new());
  // With no padding set, OpenSSL uses PKCS#1 v1.5 for a plain RSA key, which is what RS256 asks
  // for.
  if (!digest || EVP_DigestVerifyInit(digest.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results are both treated as failure.
  return EVP_DigestVerify(digest.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

// Returns the first fit and no other key is tried if its signature check fails. `use` and `alg`
// rule a key out only when present. If the header has a `kid`, a key without one does not match;
// if the header has none, the first suitable RSA key is taken. The pointer refers into `keys`.
const Jwk* choose_key(const std::vector<Jwk>& keys, const JwtHeader& header) {
  for (const auto& key : keys) {
    if (key.kty != "RSA") continue;
    if (key.use && *key.use != "sig") continue;
    if (key.alg && *key.alg != "RS256") continue;
    if (header.kid && key.kid != header.kid) continue;
    return &key;
  }
  return nullptr;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const nlohmann::json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end()) return std::nullopt;
  // The JSON library marks non-negative parsed integers as unsigned, so this branch takes the
  // negative ones and the next takes the rest up to 2^63 - 1. Fractions, strings and larger
  // numbers give no value.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  }
  return std::nullopt;
}

bool string_claim_equals(const nlohmann::json& claims, const char* name, std::string_view expected) {
  const auto found = claims.find(name);
  return found != claims.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Accepts `aud` as a string or an array; array items that are not strings are skipped and not
// counted. With ["app"] and client id "app" the answer is yes; with ["app", "other"] `azp` must be
// "app" as well.
bool audience_accepts(const nlohmann::json& claims, std::string_view client_id) {
  std::vector<std::string> audiences;
  if (const auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) audiences.push_back(aud->get<std::string>());
    if (aud->is_array()) {
      for (const auto& item : *aud) {
        if (item.is_string()) audiences.push_back(item.get<std::string>());
      }
    }
  }
  if (std::find(audiences.begin(), audiences.end(), client_id) == audiences.end()) return false;
  return audiences.size() < 2 || string_claim_equals(claims, "azp", client_id);
}

// now >= exp + leeway, without overflow.
bool is_expired(std::int64_t exp, std::int64_t now) {
  // An expiry this close to the maximum cannot have the leeway added, so it counts as not yet
  // reached. Normally exp 1000 is still good at 1059 and expired at 1060.
  if (exp > std::numeric_limits<std::int64_t>::max() - kLeewaySeconds) return false;
  return now >= exp + kLeewaySeconds;
}

// iat > now + leeway, without overflow.
bool is_issued_in_future(std::int64_t iat, std::int64_t now) {
  // With now at 1000, an iat of 1060 is accepted and 1061 is refused.
  if (now > std::numeric_limits<std::int64_t>::max() - kLeewaySeconds) return false;
  return iat > now + kLeewaySeconds;
}

}  // namespace

Result<Jwks> read_jwks(std::string_view text) { return read_json<Jwks>(text); }

Result<std::string> decode_jwt_segment(std::string_view segment) {
  // Four characters carry three bytes, so this is always enough room: 3 characters need 2 bytes
  // and get 3. The extra byte also keeps the buffer non-empty for an empty segment; the resize
  // below drops what was not filled.
  std::string bytes(segment.size() * 3 / 4 + 1, '\0');
  std::size_t length = 0;
  // Without an end pointer, libsodium refuses any byte outside the alphabet, a lone final
  // character and non-zero unused bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), segment.data(), segment.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return refuse(kIdTokenMalformed);
  }
  bytes.resize(length);
  return bytes;
}

Result<nlohmann::json> validate_id_token(std::string_view token, const std::vector<Jwk>& keys,
                                         std::string_view expected_issuer, std::string_view client_id,
                                         std::string_view expected_nonce, std::int64_t now) {
  const auto first_dot = token.find('.');
  // Without a first dot, npos is carried over, so one test covers tokens with no dot or a single
  // one. The second half of that test refuses a third dot, leaving exactly three segments.
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return refuse(kIdTokenMalformed);
  }
  const auto header_segment = token.substr(0, first_dot);
  const auto payload_segment = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const auto signature_segment = token.substr(second_dot + 1);

  const auto header_bytes = decode_jwt_segment(header_segment);
  if (!header_bytes) return refuse(kIdTokenMalformed);
  const auto header = read_json<JwtHeader>(*header_bytes);
  if (!header) return refuse(kIdTokenHeaderInvalid);
  // Settled before a key is looked up, so the header cannot select any other algorithm.
  if (header->alg != "RS256") return refuse(kIdTokenAlgorithmUnsupported);

  const Jwk* key = choose_key(keys, *header);
  if (key == nullptr) return refuse(kIdTokenKeyNotFound);
  // `n` and `e` are optional when the keys are read, so a chosen key may lack them and must not be
  // dereferenced before this test.
  if (!key->n || !key->e) return refuse(kIdTokenKeyInvalid);
  const auto modulus = decode_jwt_segment(*key->n);
  if (!modulus) return refuse(kIdTokenMalformed);
  const auto exponent = decode_jwt_segment(*key->e);
  if (!exponent) return refuse(kIdTokenMalformed);
  const auto signature = decode_jwt_segment(signature_segment);
  if (!signature) return refuse(kIdTokenMalformed);
  // The signed text is the token up to the second dot exactly as received, not the decoded bytes:
  // for "a.b.c" it is "a.b".
  if (!verify_rs256(*modulus, *exponent, *signature, token.substr(0, second_dot))) {
    return refuse(kIdTokenSignatureMismatch);
  }

  const auto payload_bytes = decode_jwt_segment(payload_segment);
  if (!payload_bytes) return refuse(kIdTokenMalformed);
  const auto payload = parse_json_node(*payload_bytes);
  // The claim lookups below need an object, so a payload that is an array or a bare value stops
  // here.
  if (!payload || payload->kind() != JsonNode::Kind::kObject) return refuse(kIdTokenPayloadInvalid);
  nlohmann::json claims = to_free_json(*payload);

  // Issuer and nonce must be strings that match character for character; a trailing slash makes a
  // different issuer.
  if (!string_claim_equals(claims, "iss", expected_issuer)) return refuse(kIdTokenIssuerMismatch);
  if (!audience_accepts(claims, client_id)) return refuse(kIdTokenAudienceMismatch);
  if (!string_claim_equals(claims, "nonce", expected_nonce)) return refuse(kIdTokenNonceMismatch);
  const auto exp = signed_integer(claims, "exp");
  // Also the answer when `exp` is there but is not an integer in range.
  if (!exp) return refuse(kIdTokenExpiryMissing);
  if (is_expired(*exp, now)) return refuse(kIdTokenExpired);
  // `iat` is optional: without it there is nothing to compare and the token passes.
  if (const auto iat = signed_integer(claims, "iat"); iat && is_issued_in_future(*iat, now)) {
    return refuse(kIdTokenIssuedInFuture);
  }
  return claims;
}

}  // namespace nuvari

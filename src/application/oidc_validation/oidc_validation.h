#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"
#include "support/result.h"

// Proof of an OpenID Connect ID token: RS256 signature by one of the provider's keys, then issuer,
// audience, nonce and time window. Pure computations; the caller passes the keys and the time.
namespace nuvari {

inline constexpr std::string_view kIdTokenMalformed = "IDトークンの形が不正です";
inline constexpr std::string_view kIdTokenHeaderInvalid = "IDトークンのヘッダーが不正です";
inline constexpr std::string_view kIdTokenAlgorithmUnsupported = "IDトークンの署名方式に対応していません";
inline constexpr std::string_view kIdTokenKeyNotFound = "IDトークンの署名鍵が見つかりません";
inline constexpr std::string_view kIdTokenKeyInvalid = "IDトークンの署名鍵が不正です";
inline constexpr std::string_view kIdTokenSignatureMismatch = "IDトークンの署名が一致しません";
inline constexpr std::string_view kIdTokenPayloadInvalid = "IDトークンの中身が不正です";
inline constexpr std::string_view kIdTokenIssuerMismatch = "IDトークンの発行元が一致しません";
inline constexpr std::string_view kIdTokenAudienceMismatch = "IDトークンの宛先が一致しません";
inline constexpr std::string_view kIdTokenNonceMismatch = "IDトークンのnonceが一致しません";
inline constexpr std::string_view kIdTokenExpiryMissing = "IDトークンに期限がありません";
inline constexpr std::string_view kIdTokenExpired = "IDトークンの期限が切れています";
inline constexpr std::string_view kIdTokenIssuedInFuture = "IDトークンの発行時刻が不正です";

// One JSON Web Key; only RSA keys are ever used.
struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> alg;
  std::optional<std::string> use;
  std::optional<std::string> n;
  std::optional<std::string> e;
};

// The provider's keys document, keys in the provider's order.
struct Jwks {
  std::vector<Jwk> keys;
};

struct JwtHeader {
  std::string alg;
  std::optional<std::string> kid;
};

template <>
struct JsonRecord<Jwk> {
  static constexpr std::string_view kName = "Jwk";
  static constexpr auto kFields =
      std::make_tuple(json_required("kty", &Jwk::kty), json_optional("kid", &Jwk::kid), json_optional("alg", &Jwk::alg),
                      json_optional("use", &Jwk::use), json_optional("n", &Jwk::n), json_optional("e", &Jwk::e));
};

template <>
struct JsonRecord<Jwks> {
  static constexpr std::string_view kName = "Jwks";
  static constexpr auto kFields = std::make_tuple(json_required("keys", &Jwks::keys));
};

template <>
struct JsonRecord<JwtHeader> {
  static constexpr std::string_view kName = "JwtHeader";
  static constexpr auto kFields =
      std::make_tuple(json_required("alg", &JwtHeader::alg), json_optional("kid", &JwtHeader::kid));
};

// The body of the `jwks_uri` reply, or the JSON reader's text.
Result<Jwks> read_jwks(std::string_view text);

// Strict base64url without padding; any fault gives "IDトークンの形が不正です".
Result<std::string> decode_jwt_segment(std::string_view segment);

// The token's claims when every check passes, in this order: three segments, header, RS256, a
// matching key (the first RSA signing key, with the header's `kid` when it has one), the key's
// modulus (2048 to 8192 bits) and exponent (odd, at least 3), the signature, the payload, `iss`,
// `aud` (and `azp` with two or more audiences), `nonce`, `exp` (expired from exp + 60 on) and
// `iat` (refused beyond now + 60). `now` is in whole seconds since the Unix epoch.
Result<nlohmann::json> validate_id_token(std::string_view token, const std::vector<Jwk>& keys,
                                         std::string_view expected_issuer, std::string_view client_id,
                                         std::string_view expected_nonce, std::int64_t now);

}  // namespace nuvari

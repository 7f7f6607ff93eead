/*
 * Checks ID token validation from the raw token text to the returned claims, along with its two
 * building blocks, segment decoding and key set reading. Tokens are signed during the run:
 * claims() builds a payload, mint() or mint_text() signs it, and rows() pairs the token with a key
 * list, a clock value and the expected outcome. Many rows change one thing about a good token,
 * while rows with two defects pin which check comes first. The key pairs are shared by the tests
 * through function-local statics.
 */
#include "application/oidc_validation/oidc_validation.h"

#include <gtest/gtest.h>

#include "fakes/rsa_test_key.h"
#include "support/base64.h"

namespace nuvari {
namespace {

// The clock is fixed and passed in, so exp (kNow + 300) and iat (kNow − 10) give the same result
// whenever the tests run.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kIssuer = "https://login.nuvari.test/realms/tenant-acme";
constexpr const char* kClientId = "nuvari-desktop";
constexpr const char* kNonce = "nonce-1";

// The test run's key pair, with its public half as a JWK.
class TestKey : public testing::RsaTestKey {
 public:
  using RsaTestKey::RsaTestKey;
  // Without an argument the key has no kid. It is marked for RS256 signatures, and rows that need
  // other markings go through with().
  Jwk jwk(std::optional<std::string> kid = std::nullopt) const {
    return Jwk{"RSA", std::move(kid), "RS256", "sig", encode_base64url(modulus()), encode_base64url(exponent())};
  }
};

// Built on first use and then kept, so the key that signs a token and the JWK listed in its row
// belong to the same pair.
const TestKey& key_2048() {
  static const TestKey key(2048);
  return key;
}
// Same size as key_2048() but a different pair: a token checked against it fails on the signature
// alone, not on the key's form.
const TestKey& key_2048_other() {
  static const TestKey key(2048);
  return key;
}
// Signs correctly, yet its row expects a refusal, which shows that the size of the key counts too.
const TestKey& key_1024() {
  static const TestKey key(1024);
  return key;
}

// Starts from a payload that passes and applies the changes by name: a discarded value removes the
// claim, another value replaces or adds it. In the braced lists passed here, nlohmann::json makes
// an object only if each element is a pair starting with a string, so {"other", kClientId} becomes
// an array.
nlohmann::json claims(nlohmann::json changes = nlohmann::json::object()) {
  nlohmann::json payload = {{"iss", kIssuer}, {"aud", kClientId},  {"nonce", kNonce},
                            {"sub", "user-1"}, {"exp", kNow + 300}, {"iat", kNow - 10}};
  for (const auto& [name, value] : changes.items()) {
    if (value.is_discarded()) {
      payload.erase(name);
    } else {
      payload[name] = value;
    }
  }
  return payload;
}

// Takes header and payload as plain text, so a row can sign something that is no JSON object, such
// as "{" or "[1]". The signature covers the two encoded segments and the dot between them.
std::string mint_text(std::string_view header, std::string_view payload, const TestKey& key) {
  const std::string input = encode_base64url(header) + "." + encode_base64url(payload);
  return input + "." + encode_base64url(key.sign(input));
}

// The default header names kid k1, so the matching row key has to be made with jwk("k1") to be
// found.
std::string mint(const nlohmann::json& payload, const TestKey& key = key_2048(),
                 const std::string& header = R"({"alg":"RS256","kid":"k1"})") {
  return mint_text(header, payload.dump(), key);
}

// A marker for claims() rather than a claim value. Null could not serve, because it would be
// stored as a claim that is present.
const nlohmann::json kRemove = nlohmann::json(nlohmann::json::value_t::discarded);

struct Row {
  std::string name;
  std::string token;
  // Order matters, since the first key that matches is the one used.
  std::vector<Jwk> keys;
  std::optional<std::string_view> message;  // none: accepted
  std::int64_t now = kNow;
};

Jwk without_e(Jwk jwk) {
  jwk.e.reset();
  return jwk;
}

// Sets all four members each time, so an empty argument clears the RS256 or sig marking that jwk()
// put there.
Jwk with(Jwk jwk, std::optional<std::string> kid, std::optional<std::string> use, std::optional<std::string> alg,
         std::string kty = "RSA") {
  jwk.kid = std::move(kid);
  jwk.use = std::move(use);
  jwk.alg = std::move(alg);
  jwk.kty = std::move(kty);
  return jwk;
}

// The PKCS #1 v1.5 encoding of SHA-256(input) for a modulus of `size` bytes: with an exponent of 1,
// this block is its own valid signature.
std::string pkcs1_block(std::string_view input, std::size_t size) {
  static const unsigned char kDigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  unsigned char hash[32];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), hash, &length, EVP_sha256(), nullptr);
  std::string tail(reinterpret_cast<const char*>(kDigestInfo), sizeof kDigestInfo);
  tail.append(reinterpret_cast<const char*>(hash), length);
  // For 256 bytes the tail has 19 + 32 = 51, which leaves 256 − 3 − 51 = 202 bytes of padding. The
  // length 2 is given explicitly because the literal starts with a zero byte, where a C string
  // would end. The size must be at least the tail plus 3, or the unsigned subtraction wraps.
  return std::string("\x00\x01", 2) + std::string(size - 3 - tail.size(), '\xff') + std::string(1, '\0') + tail;
}

std::vector<Row> rows() {
  const Jwk k1 = key_2048().jwk("k1");
  const std::string good = mint(claims());
  // The second part keeps its leading dot, so a row can put another header in front of it, as in
  // "a" + rest.
  const auto [header, rest] = std::pair{good.substr(0, good.find('.')), good.substr(good.find('.'))};
  // With no kid in the header the key is chosen by its markings: the row for this skips an EC key,
  // an encryption key and an RS384 key, then takes "x" before the unrelated "y".
  const std::string no_kid = R"({"alg":"RS256"})";
  // Must equal the exp that claims() sets. The clock rows allow 60 seconds: exp + 59 still passes,
  // exp + 60 is expired.
  const std::int64_t exp = kNow + 300;

  // Rows with several defects fix the order: an unusable key is reported before undecodable
  // segments, a bad signature before a broken payload, a wrong issuer before expiry. The row with
  // exp at INT64_MAX − 10 requires the 60 seconds to be added without overflow. A non-integer exp
  // counts as missing, while a non-integer iat is ignored.
  std::vector<Row> table = {
      {"valid", good, {k1}, std::nullopt},
      {"one dot", header + "." + encode_base64url("{}"), {k1}, kIdTokenMalformed},
      {"three dots", good + ".x", {k1}, kIdTokenMalformed},
      {"empty segments", "..", {k1}, kIdTokenHeaderInvalid},
      {"header of one character", "a" + rest, {k1}, kIdTokenMalformed},
      {"padded header", header + "=" + rest, {k1}, kIdTokenMalformed},
      {"header with plus", "+" + header.substr(1) + rest, {k1}, kIdTokenMalformed},
      {"lower-case alg", mint(claims(), key_2048(), R"({"alg":"rs256","kid":"k1"})"), {k1}, kIdTokenAlgorithmUnsupported},
      {"header alg missing", mint(claims(), key_2048(), R"({"kid":"k1"})"), {k1}, kIdTokenHeaderInvalid},
      {"header with typ", mint(claims(), key_2048(), R"({"alg":"RS256","typ":"JWT","kid":"k1"})"), {k1}, std::nullopt},
      {"header kid unmatched", good, {key_2048().jwk("k2"), key_2048().jwk()}, kIdTokenKeyNotFound},
      {"no keys", good, {}, kIdTokenKeyNotFound},
      {"first suitable key in order",
       mint(claims(), key_2048(), no_kid),
       {with(k1, "ec", std::nullopt, std::nullopt, "EC"), with(key_2048_other().jwk(), "enc", "enc", std::nullopt),
        with(key_2048_other().jwk(), "384", std::nullopt, "RS384"), key_2048().jwk("x"), key_2048_other().jwk("y")},
       std::nullopt},
      {"first matching key decides", good, {key_2048_other().jwk("k1"), k1}, kIdTokenSignatureMismatch},
      {"key without e", header + ".!!.!!", {without_e(k1)}, kIdTokenKeyInvalid},
      {"key n not base64url", good, {with(Jwk{"RSA", "k1", std::nullopt, std::nullopt, "a+b", k1.e}, "k1", {}, {})},
       kIdTokenMalformed},
      {"bad signature before broken payload", header + ".!!!." + encode_base64url(std::string(256, 'x')), {k1},
       kIdTokenSignatureMismatch},
      {"empty signature", good.substr(0, good.rfind('.') + 1), {k1}, kIdTokenSignatureMismatch},
      {"1024-bit key", mint(claims(), key_1024()), {key_1024().jwk("k1")}, kIdTokenSignatureMismatch},
      {"payload is an array", mint_text(R"({"alg":"RS256","kid":"k1"})", "[1]", key_2048()), {k1}, kIdTokenPayloadInvalid},
      {"payload no JSON", mint_text(R"({"alg":"RS256","kid":"k1"})", "{", key_2048()), {k1}, kIdTokenPayloadInvalid},
      {"wrong issuer and expired", mint(claims({{"iss", std::string(kIssuer) + "/"}, {"exp", 5}})), {k1},
       kIdTokenIssuerMismatch},
      {"aud array without azp", mint(claims({{"aud", {"other", kClientId}}})), {k1}, kIdTokenAudienceMismatch},
      {"aud array with azp", mint(claims({{"aud", {"other", kClientId}}, {"azp", kClientId}})), {k1}, std::nullopt},
      {"aud array with a number", mint(claims({{"aud", {kClientId, 5}}})), {k1}, std::nullopt},
      {"aud number", mint(claims({{"aud", 5}})), {k1}, kIdTokenAudienceMismatch},
      {"nonce wrong", mint(claims({{"nonce", "other"}})), {k1}, kIdTokenNonceMismatch},
      {"exp with fraction", mint(claims({{"exp", 1800000300.0}})), {k1}, kIdTokenExpiryMissing},
      {"exp string", mint(claims({{"exp", "1800000300"}})), {k1}, kIdTokenExpiryMissing},
      {"exp absent", mint(claims({{"exp", kRemove}})), {k1}, kIdTokenExpiryMissing},
      {"exp beyond i64", mint(claims({{"exp", 9223372036854775808ull}})), {k1}, kIdTokenExpiryMissing},
      {"exp negative", mint(claims({{"exp", -5}})), {k1}, kIdTokenExpired},
      {"now exp+59", good, {k1}, std::nullopt, exp + 59},
      {"now exp+60", good, {k1}, kIdTokenExpired, exp + 60},
      {"exp near i64 max", mint(claims({{"exp", INT64_MAX - 10}})), {k1}, std::nullopt, INT64_MAX},
      {"iat now+60", mint(claims({{"iat", kNow + 60}})), {k1}, std::nullopt},
      {"iat now+61", mint(claims({{"iat", kNow + 61}})), {k1}, kIdTokenIssuedInFuture},
      {"iat string", mint(claims({{"iat", "9999999999"}})), {k1}, std::nullopt},
      {"iat fraction", mint(claims({{"iat", 9999999999.5}})), {k1}, std::nullopt},
  };

  // Exponent 1 would make the encoded message its own signature: refused.
  const std::string input = header + "." + encode_base64url(claims().dump());
  Jwk exponent_one = k1;
  exponent_one.e = encode_base64url(std::string(1, '\x01'));
  // A 2048-bit modulus is 2048 / 8 = 256 bytes long, and the block must have exactly that length
  // to get past a length check.
  table.push_back({"exponent 1", input + "." + encode_base64url(pkcs1_block(input, 256)), {exponent_one},
                   kIdTokenSignatureMismatch});
  // An RSA exponent must share no factor with (p − 1)(q − 1), which is even, so 2 can never belong
  // to a real key.
  Jwk exponent_even = k1;
  exponent_even.e = encode_base64url(std::string(1, '\x02'));
  table.push_back({"even exponent", good, {exponent_even}, kIdTokenSignatureMismatch});
  // A leading zero byte leaves the number unchanged but makes 257 bytes out of 256, so the length
  // itself has to be checked.
  const std::string signature = key_2048().sign(input);
  table.push_back({"signature longer than the modulus", input + "." + encode_base64url(std::string(1, '\0') + signature), {k1},
                   kIdTokenSignatureMismatch});
  return table;
}

TEST(ValidateIdToken, Table) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const auto outcome = validate_id_token(row.token, row.keys, kIssuer, kClientId, kNonce, row.now);
    if (row.message) {
      // The error may be read only once the outcome is known to be a failure, hence ASSERT before
      // the comparison.
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *row.message);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->at("sub"), "user-1");
    }
  }
}

TEST(ValidateIdToken, SigningInputIsTheTextAsReceived) {
  const std::string token = mint(claims());
  const Jwk k1 = key_2048().jwk("k1");
  // Shows that the untouched token passes, so the failure below comes from the changed character
  // alone.
  ASSERT_TRUE(validate_id_token(token, {k1}, kIssuer, kClientId, kNonce, kNow));
  std::string tampered = token;
  // The second payload character is the y of "ey", which encodes the opening {" of the JSON.
  // Flipping its lowest bit gives x: still valid base64url but broken JSON, and yet the signature
  // is what gets reported.
  tampered[token.find('.') + 2] ^= 1;
  EXPECT_EQ(validate_id_token(tampered, {k1}, kIssuer, kClientId, kNonce, kNow).error(), kIdTokenSignatureMismatch);
}

TEST(DecodeJwtSegment, IsStrictBase64UrlWithoutPadding) {
  // YQ and YR both carry the byte for "a" plus four spare bits. These are 0000 in YQ and 0001 in
  // YR, and only zero spare bits are accepted, so each value has one spelling. A lone Y holds 6
  // bits, too few for a byte.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},        {"YQ", "a"},          {"YWI", "ab"},         {"YWJj", "abc"},       {"_-8", "\xff\xef"},
      {"YQ==", std::nullopt}, {"Y", std::nullopt}, {"YR", std::nullopt}, {"Y+8", std::nullopt}, {"Y/8", std::nullopt},
      {"YW I", std::nullopt}, {"YWJj\n", std::nullopt},
  };
  for (const auto& [segment, expected] : cases) {
    const auto decoded = decode_jwt_segment(segment);
    if (expected) {
      ASSERT_TRUE(decoded) << segment;
      EXPECT_EQ(*decoded, *expected) << segment;
    } else {
      ASSERT_FALSE(decoded) << segment;
      EXPECT_EQ(decoded.error(), kIdTokenMalformed);
    }
  }
}

TEST(ReadJwks, ReadsKeysStrictly) {
  // Unknown members are skipped at both levels. The second key uses the array form, read by
  // position as kty, kid, alg, use, n, e.
  const auto jwks = read_jwks(R"({"extra":1,"keys":[{"kty":"RSA","kid":"a","x5c":["z"]},["RSA",null,null,"sig","n","e"]]})");
  ASSERT_TRUE(jwks) << jwks.error();
  ASSERT_EQ(jwks->keys.size(), 2u);
  EXPECT_EQ(jwks->keys[0].kid, "a");
  EXPECT_EQ(jwks->keys[1].use, "sig");
  // One bad key refuses the whole set, and the message says what was wrong with it.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"keys":[{"kid":"a"}]})", "missing field `kty`"},
      {R"({"keys":[{"kty":"RSA","kid":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"keys":[{"kty":"RSA","kty":"RSA"}]})", "duplicate field `kty`"},
      {R"({"keys":[["RSA"]]})", "invalid length 1, expected struct Jwk with 6 elements"},
      {R"({})", "missing field `keys`"},
      {R"([])", "invalid length 0, expected struct Jwks with 1 element"},
      {R"("keys")", "invalid type: string \"keys\", expected struct Jwks"},
  };
  for (const auto& [text, message] : failures) {
    const auto read = read_jwks(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message);
  }
}

}  // namespace
}  // namespace nuvari

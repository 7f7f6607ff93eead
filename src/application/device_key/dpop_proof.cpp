#include "application/device_key/dpop_proof.h"

#include <chrono>
#include <cstdint>


#include "application/device_key/messages.h"
#include "support/base64.h"
#include "support/json_writer.h"
#include "support/sha256.h"
#include "support/unicode.h"
#include "support/url.h"
#include "support/uuid.h"

namespace nuvari {
namespace {

namespace messages = device_key_messages;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ASCII upper-casing only: a method is an ASCII token, and a locale-aware mapping would turn "i"
// into "İ" in a Turkish locale, a method the server never sees.
std::string upper_case(std::string_view text) {
  std::string upper = decode_utf8_lossy(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string access_token_hash(std::string_view access_token) {
  return encode_base64url(sha256_digest(access_token));
}

}  // namespace

Result<std::string> build_dpop_proof(const DeviceKeyPair& key, std::string_view method,
                                     std::string_view url, std::string_view access_token) {
  const std::int64_t issued_at = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  auto target = Url::parse(url);
  if (!target) return fail(std::string(messages::kInvalidUrl));
  target->clear_query();
  target->clear_fragment();

  // Free objects: the writer sorts their keys, which gives alg, jwk, typ and ath, htm, htu, iat,
  // jti, the order verifiers and our tests expect.
  const FreeJson header = {
      {"typ", "dpop+jwt"},
      {"alg", "ES256"},
      {"jwk",
       {{"kty", "EC"},
        {"crv", "P-256"},
        {"x", encode_base64url(as_text(key.public_x()))},
        {"y", encode_base64url(as_text(key.public_y()))}}},
  };
  const FreeJson payload = {
      {"htm", upper_case(method)},       {"htu", target->href()},
      {"iat", issued_at},                {"jti", new_uuid_v4()},
      {"ath", access_token_hash(access_token)},
  };
  std::string proof = encode_base64url(write_json(header)) + "." +
                      encode_base64url(write_json(payload));
  auto signature = key.sign(proof);
  if (!signature) return fail(std::string(messages::kSigningFailed));
  proof += ".";
  proof += encode_base64url(as_text(*signature));
  return proof;
}

}  // namespace nuvari

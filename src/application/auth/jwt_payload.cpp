/*
 * Cuts a token at its dots, decodes the second segment to a JSON object and reads integer claims
 * from it. Both claim readers go through decode_jwt_payload and then integer_claim; a malformed
 * token and an unusable claim alike give an empty optional, so callers cannot tell them apart.
 */
#include "application/auth/jwt_payload.h"

#include <limits>
#include <string>
#include <vector>

#include <sodium.h>

namespace nuvari {
namespace {

std::optional<std::int64_t> integer_claim(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end()) return std::nullopt;
  // This test comes first because is_number_integer is also true for unsigned values:
  // 9223372036854775808 would otherwise be converted to a negative number.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> decode_jwt_payload(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto segment = token.substr(first_dot + 1);
  // Without a second dot, find gives npos and the whole rest is kept, so "a.b" decodes "b" just as
  // "a.b.c" does.
  segment = segment.substr(0, segment.find('.'));

  // Base64 yields at most three bytes for four characters, so the segment's own size is always
  // enough.
  std::vector<unsigned char> bytes(segment.size());
  std::size_t length = 0;
  // With no end pointer, libsodium refuses any character outside the alphabet (padding included)
  // and non-zero unused trailing bits.
  if (sodium_base642bin(bytes.data(), bytes.size(), segment.data(), segment.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  // Parsing stops at `length`, as the buffer is longer than the decoded text; with exceptions off,
  // bad JSON comes back as a discarded value.
  auto payload = nlohmann::json::parse(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length),
                                       nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  return payload;
}

std::optional<std::int64_t> token_expiry_claim(std::string_view token) {
  auto payload = decode_jwt_payload(token);
  if (!payload) return std::nullopt;
  return integer_claim(*payload, "exp");
}

std::optional<std::int64_t> token_lifetime_seconds(std::string_view token) {
  auto payload = decode_jwt_payload(token);
  if (!payload) return std::nullopt;
  auto expires = integer_claim(*payload, "exp");
  auto issued = integer_claim(*payload, "iat");
  if (!expires || !issued) return std::nullopt;
  std::int64_t lifetime = 0;
  // Both claims come from the provider: an overflowing difference is no lifetime.
  if (__builtin_sub_overflow(*expires, *issued, &lifetime) || lifetime <= 0) return std::nullopt;
  return lifetime;
}

}  // namespace nuvari

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuvari {

// Claims of a JWT read without checking any signature or header: for expiry margins and the
// signed-in subject, never for trust.

// The payload (second segment, base64url without padding) as a JSON object, or nothing.
std::optional<nlohmann::json> decode_jwt_payload(std::string_view token);

// The payload's `exp` when it is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> token_expiry_claim(std::string_view token);

// `exp` − `iat` when both are such integers and the difference is positive; a difference that
// does not fit 64 bits gives nothing.
std::optional<std::int64_t> token_lifetime_seconds(std::string_view token);

}  // namespace nuvari

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace nuvari {

// The signed-in session's token set, kept in the secret vault (namespace "auth", account
// "oidc-tokens") as JSON with the keys in the order of the fields.
struct StoredTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_at = 0;  // Unix seconds
  std::string token_endpoint;
  std::optional<std::string> end_session_endpoint;
  std::optional<std::string> userinfo_endpoint;
  std::string client_id;

  friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

// Compact JSON with all eight keys in field order; an absent value is null.
std::string serialize_stored_tokens(const StoredTokens& tokens);

// Reads the vault entry: keys in any order, unknown keys skipped, a repeated key, a missing
// required key, a wrong type, an `expiresAt` that is no signed 64-bit integer or trailing text
// refused; the array of the eight values in key order is accepted too. The error is the JSON
// reader's description of the fault.
Result<StoredTokens> parse_stored_tokens(std::string_view text);

}  // namespace nuvari

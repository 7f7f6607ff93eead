#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace nuvari

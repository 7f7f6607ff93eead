#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/database.h"
#include "platform/credential_store.h"
#include "support/result.h"
#include "support/secret_bytes.h"

namespace nuvari {

// One registered OAuth client of an MCP connector (a row of `oauth_client`).
struct OAuthClientRecord {
  std::string client_id;
  // A reference into the vault namespace `oauth-client`, resolved by the caller.
  std::optional<std::string> client_secret;
  // The column parsed as JSON; null when it is not JSON.
  nlohmann::json auth_server_metadata;
  std::optional<std::string> protected_resource;
  std::string token_endpoint_auth_method;
};

// The decrypted credentials of one OAuth-protected MCP credential set.
struct OAuthConnectionSecret {
  std::int64_t secret_id = 0;
  // The smallest URL (in SQLite's text order) among the OAuth connections using the set.
  std::string url;
  // The stored object; empty when the set holds no credentials.
  nlohmann::json credentials;
};

// A connector's renewed credentials that could not be stored, and the refresh token they replace.
struct UnsavedConnectorCredentials {
  nlohmann::json credentials;
  std::string replaced_refresh_token;
};
// Whether `unsaved` still replace the set's `stored` credentials: only while those hold the refresh
// token that the renewal spent; others are a new authorisation's, newer than the unsaved ones.
bool still_replaces(const UnsavedConnectorCredentials& unsaved, const nlohmann::json& stored);
using UnsavedCredentialsById = std::map<std::int64_t, UnsavedConnectorCredentials>;

inline constexpr std::string_view kInvalidTokenExpiration = "invalid token expiration";

// The client registered for exactly `server_url`, or none.
Result<std::optional<OAuthClientRecord>> lookup_oauth_client(DesktopDatabase& database,
                                                            std::string_view server_url);

// The OAuth credential sets that do not wait for a new authorisation, decrypted. The first set
// that cannot be read fails the whole list. This and the updates below call the credential store
// with the database lock released.
Result<std::vector<OAuthConnectionSecret>> list_oauth_connection_secrets(DesktopDatabase& database,
                                                                         CredentialStore& store);
// The same with a master key slot of the caller's: when a set is listed and the slot is empty, the
// key is read from the store into it; a key already there is used without a call to the store.
Result<std::vector<OAuthConnectionSecret>> list_oauth_connection_secrets(
    DesktopDatabase& database, CredentialStore& store, std::optional<SecretBytes>& master_key);

// Stores renewed credentials in the vault (secure:mcp:mcp-secret-{id}) and points the row at them,
// clearing its re-authorisation flag; the first reads or creates the master key.
Result<void> update_secret_credentials(DesktopDatabase& database, CredentialStore& store,
                                       std::int64_t secret_id, const nlohmann::json& credentials);
Result<void> update_secret_credentials_with_key(DesktopDatabase& database,
                                                const SecretBytes& master_key,
                                                std::int64_t secret_id,
                                                const nlohmann::json& credentials);

// Flags the credential set for a new authorisation; the vault entry stays.
Result<void> mark_secret_needs_reauth(DesktopDatabase& database, std::int64_t secret_id);

// Replaces the sign-in token marker: one `auth_token` row pointing at secure:auth:oidc-tokens with
// the expiry (Unix seconds); an expiry outside the timestamps' range gives
// "invalid token expiration" and leaves the table untouched.
Result<void> store_auth_token_marker(DesktopDatabase& database, std::int64_t expires_at);
// Whether store_auth_token_marker can record this expiry: "invalid token expiration" when not.
Result<void> check_auth_token_expiry(std::int64_t expires_at);

// The ids of the enabled MCP servers with dynamic tool search on, ascending.
Result<std::vector<std::int64_t>> list_dynamic_search_servers(DesktopDatabase& database);

}  // namespace nuvari

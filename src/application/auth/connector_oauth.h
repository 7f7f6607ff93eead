#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/auth/auth_flow_gate.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/http_client.h"
#include "support/result.h"

// Renewal of MCP connectors' OAuth credentials with the refresh-token grant shortly before they
// expire, or a flag for re-authorisation when renewal is impossible. Writes no log of its own.
namespace nuvari {

// Where and for which resource a connector's tokens are renewed.
struct ConnectorRefreshTarget {
  std::string token_endpoint;
  std::optional<std::string> resource;
};

// The client as it authenticates at the token endpoint, its secret read from the vault.
struct ConnectorClientCredentials {
  std::string client_id;
  std::string auth_method;
  std::optional<std::string> client_secret;
};

// One hung token endpoint must not hold up every later renewal.
inline constexpr std::chrono::milliseconds kConnectorRefreshTimeout = std::chrono::seconds(30);

// app.log's line for renewed credentials whose store failed (they stay in use, and are stored
// again).
inline constexpr std::string_view kConnectorCredentialsNotSaved =
    "Renewed connector credentials not saved";

// Told of each set of renewed credentials whose store failed: the secret's id and the error, never
// the credentials. The caller logs it.
using ConnectorStoreFailed = std::function<void(std::int64_t secret_id, const std::string& error)>;

// Renews every listed connector secret that expires within 60 s, one after the other, each request
// bounded by `request_timeout`, one run at a time (`connectors.renewal_lock`). True when any
// secret's credentials were replaced or flagged; else the first request failure, if any; else
// false. Errors of the database, the vault's reads, the metadata or a reply without access token
// end the run at once (secrets renewed before stay renewed). Renewed credentials whose store fails
// are told to `on_store_failed` and hold back no other secret: they stay in `connectors`, in use
// (a true result has the runtime configured with them) and stored by the next run or
// `finish_connector_saves`, with the master key read before the grant. A grant's answer on its way
// is still read at the application's end (`kRenewalGraceAtEnd`).
Result<bool> refresh_connector_oauth_tokens(
    ConnectorOAuthState& connectors, DesktopDatabase& database, CredentialStore& store,
    const HttpClient& client, const Clock& clock, const ConnectorStoreFailed& on_store_failed = {},
    std::chrono::milliseconds request_timeout = kConnectorRefreshTimeout);

// At the application's end: waits until `deadline` for a renewal run under way to finish, then
// stores the renewed credentials whose store failed, with the key kept since their grant (no
// keyring call). Fails when the deadline passed first (kRenewalStillRunning) or a store failed.
Result<void> finish_connector_saves(ConnectorOAuthState& connectors, DesktopDatabase& database,
                                    CredentialStore& store,
                                    std::chrono::steady_clock::time_point deadline);

// The token endpoint from the stored metadata: its endpoints must be https, or http to a literal
// loopback address (is_https_or_loopback_http); the authorisation and token endpoints must be
// present.
Result<ConnectorRefreshTarget> validate_oauth_metadata(const OAuthClientRecord& client);

// The client id, method and plain client secret; the secret's reference must be the vault address
// of `server_url`'s client.
Result<ConnectorClientCredentials> connector_client_secret(DesktopDatabase& database,
                                                           CredentialStore& store,
                                                           std::string_view server_url,
                                                           const OAuthClientRecord& client);

// The new credentials object of a token reply (keys access_token, expires_at, refresh_token,
// scope, token_type); `now` in Unix seconds.
Result<nlohmann::json> parse_connector_token_response(const nlohmann::json& reply,
                                                      std::string_view previous_refresh_token,
                                                      std::int64_t now);

}  // namespace nuvari

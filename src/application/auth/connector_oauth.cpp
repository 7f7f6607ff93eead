#include "application/auth/connector_oauth.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <variant>

#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "support/base64.h"
#include "support/form_encoding.h"
#include "support/http_status.h"
#include "support/json_node.h"
#include "support/saturating_add.h"
#include "support/unicode.h"
#include "support/url.h"

namespace nuvari {
namespace {

constexpr char kClientNotFound[] = "OAuthクライアントが見つかりません: ";
constexpr char kMetadataInvalid[] = "保存済みOAuth metadataが不正です";
constexpr char kClientSecretReferenceInvalid[] = "OAuthクライアント資格情報参照が不正です";
constexpr char kNoAccessToken[] = "token応答にaccess_tokenがありません";
constexpr char kConnectorRefreshFailed[] = "OAuth token refreshに失敗しました (";
constexpr char kClientSecretNamespace[] = "oauth-client";
// A token is renewed when it expires within this many seconds.
constexpr std::int64_t kRefreshMarginSeconds = 60;

// The value when it is a JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> signed_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_due(const nlohmann::json& credentials, std::int64_t now) {
  const auto* expires_at = member(credentials, "expires_at");
  if (expires_at == nullptr) return false;
  const auto expiry = signed_integer(*expires_at);
  return expiry && *expiry <= saturating_add(now, kRefreshMarginSeconds);
}

// The refresh token and the client secret go there: plain http only to a loopback address.
bool is_acceptable_endpoint(const std::string& text) {
  const auto url = Url::parse(text);
  return url && is_https_or_loopback_http(*url);
}

std::string client_secret_account(std::string_view server_url) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(server_url.data()),
                     server_url.size());
  return "oauth-client-" +
         encode_base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// What came of one refresh request.
struct Renewed {
  nlohmann::json reply;
};
struct GrantRejected {};
struct RequestFailed {
  std::string message;
};
using RefreshAnswer = std::variant<Renewed, GrantRejected, RequestFailed>;

HttpRequest refresh_request(const ConnectorRefreshTarget& target,
                            const ConnectorClientCredentials& client,
                            const std::string& refresh_token, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = target.token_endpoint;
  request.timeout = timeout;
  // Once answered, the refresh token sent is spent: an answer on its way is read even at the
  // application's end, whose handler waits as long for this renewal's save.
  request.grace_at_end = kRenewalGraceAtEnd;
  request.headers.push_back({"Accept", "application/json"});
  FormPairs form{{"grant_type", "refresh_token"},
                 {"refresh_token", refresh_token},
                 {"client_id", client.client_id}};
  if (client.auth_method == "client_secret_post" && client.client_secret) {
    form.emplace_back("client_secret", *client.client_secret);
  }
  if (target.resource) form.emplace_back("resource", *target.resource);
  set_form_body(request, form);
  if (client.auth_method == "client_secret_basic") {
    // RFC 6749 §2.3.1: both parts are form-encoded before the Basic encoding.
    request.auth = BasicAuth{form_urlencode(client.client_id),
                             form_urlencode(client.client_secret.value_or(""))};
  }
  return request;
}

RefreshAnswer read_refresh_answer(const Result<HttpResponse>& response) {
  if (!response) return RequestFailed{response.error()};
  const std::string body = decode_utf8_lossy(response->body);
  const auto status = response->head.status;
  auto parsed = parse_json_node(body);
  if (is_success_status(status)) {
    if (!parsed) return RequestFailed{parsed.error()};
    return Renewed{to_free_json(*parsed)};
  }
  if (parsed) {
    const auto reply = to_free_json(*parsed);
    const auto* error = member(reply, "error");
    if (error != nullptr && error->is_string() &&
        (*error == "invalid_grant" || *error == "invalid_client")) {
      return GrantRejected{};
    }
  }
  return RequestFailed{std::string(kConnectorRefreshFailed) + http_status_text(status) + ")"};
}

Result<void> keep_unsaved(ConnectorOAuthState& connectors, std::int64_t secret_id,
                          UnsavedConnectorCredentials credentials) {
  auto unsaved = connectors.unsaved_credentials.lock(kConnectorOAuthStatePoisoned);
  if (!unsaved) return fail(unsaved.error());
  (**unsaved)[secret_id] = std::move(credentials);
  return {};
}

Result<void> forget_unsaved(ConnectorOAuthState& connectors, std::int64_t secret_id) {
  auto unsaved = connectors.unsaved_credentials.lock(kConnectorOAuthStatePoisoned);
  if (!unsaved) return fail(unsaved.error());
  (*unsaved)->erase(secret_id);
  return {};
}

// The master key of the run: the one it already holds, else read (or created) now, before a grant.
Result<void> ensure_renewal_key(ConnectorOAuthState& connectors, CredentialStore& store) {
  if (connectors.renewal_key) return {};
  auto key = read_or_create_master_key(store);
  if (!key) return fail(key.error());
  connectors.renewal_key = std::move(*key);
  return {};
}

// Stores credentials kept unsaved with the run's key, and forgets them once stored.
Result<void> store_kept(ConnectorOAuthState& connectors, DesktopDatabase& database,
                        CredentialStore& store, std::int64_t secret_id,
                        const nlohmann::json& credentials) {
  if (auto key = ensure_renewal_key(connectors, store); !key) return key;
  if (auto stored = update_secret_credentials_with_key(database, *connectors.renewal_key, secret_id,
                                                       credentials);
      !stored) {
    return stored;
  }
  return forget_unsaved(connectors, secret_id);
}

// The key goes (wiped) once nothing it has to store is left unsaved.
void drop_renewal_key_when_saved(ConnectorOAuthState& connectors) {
  auto unsaved = connectors.unsaved_credentials.lock(kConnectorOAuthStatePoisoned);
  if (unsaved && (*unsaved)->empty()) connectors.renewal_key.reset();
}

// Stores the credentials that an earlier run renewed but could not store, and puts them in place of
// the listed ones (whose refresh token is spent) whether or not the store succeeds now. Those of
// secrets no longer listed (removed, or flagged for re-authorisation) or stored anew meanwhile (a
// new authorisation) are dropped; those whose store fails again stay kept, told to
// `on_store_failed`. True when any was stored. Runs under `renewal_lock`, so the copy stays
// current; the stores run without the short lock.
Result<bool> store_unsaved_credentials(ConnectorOAuthState& connectors, DesktopDatabase& database,
                                       CredentialStore& store,
                                       std::vector<OAuthConnectionSecret>& secrets,
                                       const ConnectorStoreFailed& on_store_failed) {
  auto unsaved = unsaved_connector_credentials(connectors);
  if (!unsaved) return fail(unsaved.error());
  bool stored_any = false;
  for (const auto& entry : *unsaved) {
    const auto id = entry.first;
    const auto& kept = entry.second;
    auto listed =
        std::find_if(secrets.begin(), secrets.end(),
                     [id](const OAuthConnectionSecret& secret) { return secret.secret_id == id; });
    if (listed == secrets.end() || !still_replaces(kept, listed->credentials)) {
      if (auto forgotten = forget_unsaved(connectors, id); !forgotten)
        return fail(forgotten.error());
      continue;
    }
    listed->credentials = kept.credentials;
    auto stored = store_kept(connectors, database, store, id, listed->credentials);
    if (stored) {
      stored_any = true;
    } else if (on_store_failed) {
      on_store_failed(id, stored.error());
    }
  }
  return stored_any;
}

Result<void> flag_for_reauthorization(ConnectorOAuthState& connectors, DesktopDatabase& database,
                                      std::int64_t secret_id) {
  if (auto forgotten = forget_unsaved(connectors, secret_id); !forgotten) return forgotten;
  return mark_secret_needs_reauth(database, secret_id);
}

Result<bool> renew_due_connectors(ConnectorOAuthState& connectors, DesktopDatabase& database,
                                  CredentialStore& store, const HttpClient& client,
                                  const Clock& clock, const ConnectorStoreFailed& on_store_failed,
                                  std::chrono::milliseconds request_timeout) {
  auto secrets = list_oauth_connection_secrets(database, store, connectors.renewal_key);
  if (!secrets) return fail(secrets.error());
  auto stored_again =
      store_unsaved_credentials(connectors, database, store, *secrets, on_store_failed);
  if (!stored_again) return fail(stored_again.error());
  bool changed = *stored_again;
  std::optional<std::string> first_failure;
  for (const auto& secret : *secrets) {
    if (!is_due(secret.credentials, unix_seconds(clock))) continue;
    const auto* refresh_token = member(secret.credentials, "refresh_token");
    if (refresh_token == nullptr || !refresh_token->is_string()) {
      if (auto flagged = flag_for_reauthorization(connectors, database, secret.secret_id);
          !flagged) {
        return fail(flagged.error());
      }
      changed = true;
      continue;
    }
    auto record = lookup_oauth_client(database, secret.url);
    if (!record) return fail(record.error());
    if (!*record) return fail(std::string(kClientNotFound) + secret.url);
    auto target = validate_oauth_metadata(**record);
    if (!target) return fail(target.error());
    auto credentials = connector_client_secret(database, store, secret.url, **record);
    if (!credentials) return fail(credentials.error());
    // Before the grant: once answered, its refresh token is spent, and the store of what it gives
    // must need no keyring call.
    if (auto key = ensure_renewal_key(connectors, store); !key) return fail(key.error());

    const auto used_token = refresh_token->get<std::string>();
    const auto answer = read_refresh_answer(
        client.send(refresh_request(*target, *credentials, used_token, request_timeout)));
    if (const auto* renewed = std::get_if<Renewed>(&answer)) {
      auto renewed_credentials =
          parse_connector_token_response(renewed->reply, used_token, unix_seconds(clock));
      if (!renewed_credentials) return fail(renewed_credentials.error());
      // The used refresh token is spent: the renewed credentials are kept whatever the store gives,
      // and are in use (the runtime's too) even while their store fails.
      if (auto kept =
              keep_unsaved(connectors, secret.secret_id, {*renewed_credentials, used_token});
          !kept) {
        return fail(kept.error());
      }
      auto stored = store_kept(connectors, database, store, secret.secret_id, *renewed_credentials);
      if (!stored && on_store_failed) on_store_failed(secret.secret_id, stored.error());
      changed = true;
    } else if (std::holds_alternative<GrantRejected>(answer)) {
      if (auto flagged = flag_for_reauthorization(connectors, database, secret.secret_id);
          !flagged) {
        return fail(flagged.error());
      }
      changed = true;
    } else if (!first_failure) {
      first_failure = std::get<RequestFailed>(answer).message;
    }
  }
  if (changed) return true;
  if (first_failure) return fail(*first_failure);
  return false;
}

}  // namespace

Result<ConnectorRefreshTarget> validate_oauth_metadata(const OAuthClientRecord& client) {
  const auto& metadata = client.auth_server_metadata;
  for (const char* key : {"authorization_endpoint", "token_endpoint", "registration_endpoint"}) {
    const auto* endpoint = member(metadata, key);
    if (endpoint == nullptr || endpoint->is_null()) continue;
    if (!endpoint->is_string() || !is_acceptable_endpoint(endpoint->get<std::string>())) {
      return fail("OAuthサーバーの" + std::string(key) + "がHTTPSではありません");
    }
  }
  const auto* authorization = member(metadata, "authorization_endpoint");
  const auto* token = member(metadata, "token_endpoint");
  if (authorization == nullptr || !authorization->is_string() || token == nullptr ||
      !token->is_string()) {
    return fail(kMetadataInvalid);
  }
  return ConnectorRefreshTarget{token->get<std::string>(), client.protected_resource};
}

Result<ConnectorClientCredentials> connector_client_secret(DesktopDatabase& database,
                                                           CredentialStore& store,
                                                           std::string_view server_url,
                                                           const OAuthClientRecord& client) {
  ConnectorClientCredentials credentials{client.client_id, client.token_endpoint_auth_method,
                                         std::nullopt};
  if (!client.client_secret) return credentials;
  auto address = parse_secret_reference(*client.client_secret);
  if (!address) return fail(address.error());
  if (address->secret_namespace != kClientSecretNamespace ||
      address->account != client_secret_account(server_url)) {
    return fail(kClientSecretReferenceInvalid);
  }
  auto secret = read_vault_secret(database, store, address->secret_namespace, address->account);
  if (!secret) return fail(secret.error());
  credentials.client_secret = std::move(*secret);
  return credentials;
}

Result<nlohmann::json> parse_connector_token_response(const nlohmann::json& reply,
                                                      std::string_view previous_refresh_token,
                                                      std::int64_t now) {
  const auto* access_token = member(reply, "access_token");
  if (access_token == nullptr || !access_token->is_string()) return fail(kNoAccessToken);
  nlohmann::json credentials = nlohmann::json::object();
  credentials["access_token"] = *access_token;
  const auto* expires_in = member(reply, "expires_in");
  const auto lifetime = expires_in != nullptr ? signed_integer(*expires_in) : std::nullopt;
  // A lifetime is the server's word: one beyond the 64-bit range is held at its end, not wrapped
  // into the past (which would renew the token at every run).
  credentials["expires_at"] =
      lifetime ? nlohmann::json(saturating_add(now, *lifetime)) : nlohmann::json(nullptr);
  const auto* refresh_token = member(reply, "refresh_token");
  credentials["refresh_token"] = refresh_token != nullptr && !refresh_token->is_null()
                                     ? *refresh_token
                                     : nlohmann::json(std::string(previous_refresh_token));
  const auto* scope = member(reply, "scope");
  credentials["scope"] = scope != nullptr ? *scope : nlohmann::json(nullptr);
  const auto* token_type = member(reply, "token_type");
  credentials["token_type"] = token_type != nullptr ? *token_type : nlohmann::json(nullptr);
  return credentials;
}

Result<bool> refresh_connector_oauth_tokens(ConnectorOAuthState& connectors,
                                            DesktopDatabase& database, CredentialStore& store,
                                            const HttpClient& client, const Clock& clock,
                                            const ConnectorStoreFailed& on_store_failed,
                                            std::chrono::milliseconds request_timeout) {
  std::lock_guard renewal(connectors.renewal_lock);
  auto changed = renew_due_connectors(connectors, database, store, client, clock, on_store_failed,
                                      request_timeout);
  drop_renewal_key_when_saved(connectors);
  return changed;
}

Result<void> finish_connector_saves(ConnectorOAuthState& connectors, DesktopDatabase& database,
                                    CredentialStore& store,
                                    std::chrono::steady_clock::time_point deadline) {
  // A renewal run holds the lock from reading the rows to its last store; the application's end
  // cuts its requests short, never its stores.
  std::unique_lock renewal(connectors.renewal_lock, deadline);
  if (!renewal.owns_lock()) return fail(std::string(kRenewalStillRunning));
  auto unsaved = unsaved_connector_credentials(connectors);
  if (!unsaved) return fail(unsaved.error());
  if (unsaved->empty()) return {};
  // With the key kept since the grant: no keyring call.
  auto secrets = list_oauth_connection_secrets(database, store, connectors.renewal_key);
  if (!secrets) return fail(secrets.error());
  std::optional<std::string> first_failure;
  auto stored = store_unsaved_credentials(connectors, database, store, *secrets,
                                          [&](std::int64_t, const std::string& error) {
                                            if (!first_failure) first_failure = error;
                                          });
  drop_renewal_key_when_saved(connectors);
  if (!stored) return fail(stored.error());
  if (first_failure) return fail(*first_failure);
  return {};
}

}  // namespace nuvari

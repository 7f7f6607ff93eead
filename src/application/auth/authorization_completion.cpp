/*
 * Finishes a sign-in from its callback URL. complete_authorization goes in a fixed order: the
 * state, the provider's error, the code and issuer, the management server's word on that issuer,
 * discovery, the code's exchange, and the ID token's check against the provider's keys. Nothing is
 * stored until all of that has passed. store_session then writes the token set, the settings and
 * the organisation profile, and a failure in any of these goes through undo_stored_session, so a
 * failed sign-in does not stay half stored.
 */
#include "application/auth/authorization_completion.h"

#include <chrono>

#include "application/auth/access_tokens.h"
#include "application/auth/manager_url.h"
#include "application/auth/oidc_wire.h"
#include "application/auth/organization_profile.h"
#include "application/auth/token_storage.h"
#include "application/oidc_validation/oidc_validation.h"
#include "infrastructure/cloud/manager_base_url.h"
#include "infrastructure/sqlite/audit_queue.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "infrastructure/sqlite/settings.h"
#include "support/form_encoding.h"
#include "support/server_error.h"
#include "support/url.h"

namespace nuvari {
namespace {

constexpr std::chrono::seconds kSignInRequestTimeout{10};
// An accepted issuer ends in the separator, the prefix and at least one lowercase letter or digit,
// as in `/realms/tenant-acme1`.
constexpr std::string_view kRealmSeparator = "/realms/";
constexpr std::string_view kRealmPrefix = "tenant-";

constexpr std::string_view kCallbackError = "認証エラー: ";
// In place of a provider's `error` text that may not be shown as it is.
constexpr std::string_view kCallbackErrorUnreadable = "認証エラー: 不明なエラー";
constexpr std::string_view kStateMissing = "stateパラメータが見つかりません";
constexpr std::string_view kStateMismatch = "stateパラメータが一致しません（CSRF攻撃の可能性）";
constexpr std::string_view kCodeMissing = "認可コードが見つかりません";
constexpr std::string_view kIssuerMissing = "認証サーバーの発行元（iss）が見つかりません";
constexpr std::string_view kIssuerNotOrganization = "認証サーバーの発行元が組織の形ではありません";
constexpr std::string_view kManagerUnreachable =
    "管理サーバーに接続できませんでした。もう一度サインインしてください";
constexpr std::string_view kIssuerNotConfigured = "認証サーバーの発行元が組織の設定と一致しません";
constexpr std::string_view kIssuerUnverifiable = "認証サーバーの発行元を確かめられません";
constexpr std::string_view kOrganizationRefused =
    "この組織ではサインインできません。管理者に確認してください";
// Opens a full-width bracket that kOrganizationUnconfirmedTail closes; with_status puts the status
// between them.
constexpr std::string_view kOrganizationUnconfirmed =
    "管理サーバーで組織を確かめられませんでした（";
constexpr std::string_view kOrganizationUnconfirmedTail = "）。もう一度サインインしてください";
constexpr std::string_view kProviderUnreachable = "認証サーバーに接続できませんでした: ";
constexpr std::string_view kDiscoveryFailed = "OIDC Discovery に失敗しました（";
constexpr std::string_view kDiscoveryInvalid = "OIDC Discovery応答が不正です: ";
constexpr std::string_view kDiscoveryIssuerMismatch = "OIDC Discoveryの発行元が一致しません";
constexpr std::string_view kDiscoveryWithoutJwks = "OIDC Discoveryにjwks_uriがありません";
constexpr std::string_view kTokenRequestFailed = "トークン取得に失敗しました";
constexpr std::string_view kTokenReplyIncomplete = "トークン応答に必須項目がありません";
constexpr std::string_view kTokenReplyWithoutIdToken = "トークン応答にIDトークンがありません";
constexpr std::string_view kKeysFailed = "署名鍵の取得に失敗しました";
constexpr std::string_view kKeysInvalid = "署名鍵の応答が不正です: ";
// discard_foreign_audit_rows puts the count in place of `{}`. The marker has to stay in the text:
// without it the search finds no position and the replacement throws.
constexpr std::string_view kAuditPurged = "別の持ち主の未送信の監査記録を{}件捨てました";
constexpr std::string_view kAuditPurgeFailed =
    "別の持ち主の未送信の監査記録を捨てられませんでした: ";
constexpr std::string_view kWarmUpsNotQueued = "Tool search warm-ups after sign-in were not queued";

// The default tail closes a full-width bracket that the prefix must have opened: kDiscoveryFailed
// with 503 ends in `（503）`. Prefixes that are also used before a colon have no bracket, so their
// callers add it.
std::string with_status(std::string_view prefix, std::uint16_t status,
                        std::string_view tail = "）") {
  return std::string(prefix) + std::to_string(status) + std::string(tail);
}

// Removes all trailing slashes, so `a//` gives `a` and text made only of slashes gives an empty
// string.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool is_lowercase_alphanumeric(std::string_view text) {
  // Without this the loop would accept empty text, and the bare realm `tenant-` would pass.
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Judges the issuer by its form alone, without a request. With `auth_base` given, the part before
// the last `/realms/` must also equal that base, apart from the base's own trailing slashes.
Result<void> check_issuer_form(std::string_view issuer,
                               const std::optional<std::string>& auth_base) {
  const auto refused = [] { return fail(std::string(kIssuerNotOrganization)); };
  auto url = Url::parse(issuer);
  if (!url || url->scheme() != "https" || url->query() || url->fragment() ||
      !url->username().empty() || !url->password().empty()) {
    return refused();
  }
  // The test for empty text comes first because back() has no defined result on it.
  if (issuer.empty() || issuer.back() == '/') return refused();
  // The last separator counts, so a base path may itself contain `/realms/`. An extra segment, as
  // in `/realms/tenant-a1/b`, is refused below, because its slash is neither a letter nor a digit.
  const auto split = issuer.rfind(kRealmSeparator);
  if (split == std::string_view::npos) return refused();
  const auto realm = issuer.substr(split + kRealmSeparator.size());
  // The order matters: a realm shorter than the prefix already fails the comparison, so the second
  // substr, which throws when it starts past the end, is reached only with the whole prefix
  // present.
  if (realm.substr(0, kRealmPrefix.size()) != kRealmPrefix ||
      !is_lowercase_alphanumeric(realm.substr(kRealmPrefix.size()))) {
    return refused();
  }
  if (auth_base) {
    const auto base = without_trailing_slashes(*auth_base);
    const auto prefix = issuer.substr(0, split);
    // A base made only of slashes is empty by now and refuses the issuer rather than being
    // ignored.
    if (base.empty() || prefix != base) return refused();
  }
  return {};
}

HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = kSignInRequestTimeout;
  return request;
}

// Asks the management server whether it knows the issuer. An unusable URL or a failed request
// gives IssuerLookupUnreachable; any HTTP answer, whatever its status, goes back as a reply for
// verify_issuer_for_organization to judge.
IssuerLookupOutcome ask_manager_about_issuer(AuthEnvironment& app, std::string_view manager_url,
                                             std::string_view iss) {
  auto url = Url::parse(manager_base_url(manager_url) + "/api/auth/config");
  if (!url) return IssuerLookupUnreachable{};
  // The parameter is appended to the end of the text, where it would otherwise become part of a
  // fragment.
  url->clear_fragment();
  std::string target = url->href();
  // Three cases: `config?a=1` gets `&`, `config?` gets nothing as its mark is already there, and
  // `config` gets `?`.
  target += url->query() && !url->query()->empty() ? "&" : (url->query() ? "" : "?");
  target += form_urlencode_pairs({{"issuer", std::string(iss)}});
  auto response = app.http_client()->send(get_request(std::move(target)));
  if (!response) return IssuerLookupUnreachable{};
  IssuerLookupReply reply{response->head.status, std::nullopt};
  if (reply.status == 200) {
    // A 200 whose body cannot be read keeps its status without a config, and is then refused as an
    // issuer that is not configured, not as an unreachable server.
    if (auto config = read_json<IssuerConfig>(response->body)) reply.config = std::move(*config);
  }
  return reply;
}

// The end-session endpoint is where sign-out sends the refresh token: kept only when that travels
// encrypted, or stays on this machine.
std::optional<std::string> safe_end_session_endpoint(const std::optional<std::string>& endpoint) {
  if (!endpoint) return std::nullopt;
  auto url = Url::parse(*endpoint);
  // An endpoint that does not qualify is left out of the stored set; the sign-in itself goes on.
  if (!url || !is_https_or_loopback_http(*url)) return std::nullopt;
  return endpoint;
}

// Holds the ID token apart from the reply's optional one, so that the steps after redeem_code need
// not ask again whether it is there.
struct RedeemedTokens {
  TokenResponse reply;
  std::string id_token;
};

// Exchanges the code for tokens. The redirect URI and the code verifier must be those of the
// request that began this sign-in, since the provider compares them with what it was sent then.
Result<RedeemedTokens> redeem_code(AuthEnvironment& app, const OidcDiscovery& discovery,
                                   std::string_view code, const AuthorizationRequest& request) {
  auto response = app.http_client()->send(
      token_endpoint_post(discovery.token_endpoint, {{"grant_type", "authorization_code"},
                                                     {"client_id", std::string(kClientId)},
                                                     {"code", std::string(code)},
                                                     {"redirect_uri", request.redirect_uri},
                                                     {"code_verifier", request.code_verifier}}));
  if (!response) return fail(std::string(kTokenRequestFailed) + ": " + response.error());
  const auto status = response->head.status;
  if (status < 200 || status > 299)
    return fail(with_status(std::string(kTokenRequestFailed) + "（", status));
  auto reply = read_json<TokenResponse>(response->body);
  if (!reply) return fail(std::string(kTokenReplyInvalid) + reply.error());
  // A lifetime of zero or less is refused, as the set would be due for renewal the moment it was
  // stored.
  if (reply->access_token.empty() || reply->expires_in <= 0)
    return fail(std::string(kTokenReplyIncomplete));
  if (!reply->id_token) return fail(std::string(kTokenReplyWithoutIdToken));
  // Copied out before the reply is moved into the result.
  std::string id_token = *reply->id_token;
  return RedeemedTokens{std::move(*reply), std::move(id_token)};
}

Result<Jwks> fetch_signing_keys(AuthEnvironment& app, const std::string& jwks_uri) {
  auto response = app.http_client()->send(get_request(jwks_uri));
  if (!response) return fail(std::string(kKeysFailed) + ": " + response.error());
  const auto status = response->head.status;
  if (status < 200 || status > 299)
    return fail(with_status(std::string(kKeysFailed) + "（", status));
  auto keys = read_jwks(response->body);
  if (!keys) return fail(std::string(kKeysInvalid) + keys.error());
  return keys;
}

// A sign-in that failed once it began to store its token set must not leave the agent signed in:
// the set goes with its records, and the session ends in the runtime as every end does (a build
// meanwhile may have taken the new token); then a profile it began to activate is reset. A set that
// stays (a busy database) is deleted later with its records, and never loaded again.
void undo_stored_session(AuthEnvironment& app, bool profile_touched) {
  // Comes before session_ended, so that the runtime's new configuration is built after the set was
  // cleared. session_ended runs even if the clearing failed.
  auto ended = end_auth_session(*app.database, *app.auth);
  app.session_ended();
  if (ended && ended->set_stays && app.log)
    app.log("warn", kEndedTokensStay, FreeJson{{"error", *ended->set_stays}});
  if (profile_touched) (void)reset_profile_state(*app.database);
}

void discard_foreign_audit_rows(AuthEnvironment& app) {
  auto purged = purge_foreign_audit_logs(*app.database);
  if (!purged) {
    app.log("warn", std::string(kAuditPurgeFailed) + purged.error(), std::nullopt);
    return;
  }
  // With nothing discarded, no line is written.
  if (*purged < 1) return;
  std::string message(kAuditPurged);
  message.replace(message.find("{}"), 2, std::to_string(*purged));
  app.log("info", message, FreeJson{{"discardedAuditRecords", *purged}});
}

// Stores the verified sign-in: first the token set, then the settings, then the profile. Once the
// profile is active nothing fails the sign-in any more; trouble with the audit records or the
// warm-ups is only logged.
Result<void> store_session(AuthEnvironment& app, const AuthorizationRequest& request,
                           const std::string& iss, const OidcDiscovery& discovery,
                           RedeemedTokens redeemed, const std::optional<std::string>& slug) {
  // Filled by position, in the order in which StoredTokens declares its members. Several of them
  // take text, so a swapped pair could compile unnoticed.
  StoredTokens tokens{std::move(redeemed.reply.access_token),
                      std::move(redeemed.reply.refresh_token),
                      std::move(redeemed.id_token),
                      token_expiry_after(unix_now(*app.clock), redeemed.reply.expires_in),
                      discovery.token_endpoint,
                      safe_end_session_endpoint(discovery.end_session_endpoint),
                      discovery.userinfo_endpoint,
                      std::string(kClientId)};
  // A save that failed may have replaced the set in the vault, and the one the runtime holds.
  if (auto saved = save_stored_tokens(*app.database, *app.credentials, *app.auth, tokens, true);
      !saved) {
    // The profile's activation has not begun, so there is none to reset; only a failed activation
    // passes true.
    undo_stored_session(app, false);
    return saved;
  }

  // The second setting is written only if the first was, so the one check below covers both. The
  // issuer kept here is what the account's profile falls back on when the token set names no
  // userinfo endpoint.
  auto settings = set_setting(*app.database, "oidcIssuer", iss);
  if (settings) settings = set_setting(*app.database, "oidcClientId", kClientId);
  if (!settings) {
    undo_stored_session(app, false);
    return settings;
  }
  if (auto profile =
          activate_organization_profile(*app.database, *app.clock, request.manager_url, slug);
      !profile) {
    undo_stored_session(app, true);
    return fail(profile.error());
  }

  discard_foreign_audit_rows(app);
  // The session is stored and usable: a warm-up that cannot be queued now is queued at the next
  // start, and is no reason to show a failed sign-in.
  auto servers = list_dynamic_search_servers(*app.database);
  if (!servers) {
    app.log("warn", kWarmUpsNotQueued, FreeJson{{"error", servers.error()}});
    return {};
  }
  for (const auto id : *servers) app.schedule_tool_search_warm(id);
  return {};
}

}  // namespace

// The first match wins: `code=a&code=b` gives `a`. A parameter present without a value gives an
// empty string, not none.
std::optional<std::string> callback_query_param(const Url& callback, std::string_view name) {
  if (!callback.query()) return std::nullopt;
  for (auto& [key, value] : parse_form_urlencoded(*callback.query())) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

// Ties the callback to the sign-in that this application began: the value has to equal, character
// for character, the one sent with the request.
Result<void> check_oauth_state(const std::optional<std::string>& received,
                               std::string_view expected) {
  if (!received) return fail(std::string(kStateMissing));
  if (*received != expected) return fail(std::string(kStateMismatch));
  return {};
}

Result<std::optional<std::string>> verify_issuer_for_organization(
    std::string_view issuer, const std::optional<std::string>& auth_base,
    const IssuerLookupOutcome& outcome) {
  // Comes before the lookup's outcome is read, so a malformed issuer is reported as such even when
  // the management server could not be reached.
  if (auto form = check_issuer_form(issuer, auth_base); !form) return fail(form.error());
  const auto* reply = std::get_if<IssuerLookupReply>(&outcome);
  if (!reply) return fail(std::string(kManagerUnreachable));
  switch (reply->status) {
    case 200:
      // Compared as exact text: an issuer that differs only by a trailing slash does not match.
      if (!reply->config || reply->config->issuer != issuer)
        return fail(std::string(kIssuerNotConfigured));
      // A missing or invalid slug does not fail the sign-in; the profile is then activated without
      // one.
      if (reply->config->tenant_slug && is_valid_organization_slug(*reply->config->tenant_slug)) {
        return reply->config->tenant_slug;
      }
      return std::optional<std::string>{};
    case 400:
      // With a base given, the form check above has already tied the issuer to it, so it is
      // accepted without a slug. Without a base nothing has confirmed the issuer, and the sign-in
      // is refused.
      if (auth_base) return std::optional<std::string>{};
      return fail(std::string(kIssuerUnverifiable));
    case 404:
      return fail(std::string(kOrganizationRefused));
    default:
      return fail(
          with_status(kOrganizationUnconfirmed, reply->status, kOrganizationUnconfirmedTail));
  }
}

Result<OidcDiscovery> fetch_oidc_discovery(AuthEnvironment& app, std::string_view issuer) {
  auto response = app.http_client()->send(
      get_request(without_trailing_slashes(issuer) + "/.well-known/openid-configuration"));
  if (!response) return fail(std::string(kProviderUnreachable) + response.error());
  const auto status = response->head.status;
  if (status < 200 || status > 299) return fail(with_status(kDiscoveryFailed, status));
  auto discovery = read_json<OidcDiscovery>(response->body);
  if (!discovery) return fail(std::string(kDiscoveryInvalid) + discovery.error());
  return discovery;
}

Result<void> complete_authorization(AuthEnvironment& app, const Url& callback,
                                    const AuthorizationRequest& request) {
  // The state first: nothing a callback says counts unless it answers this sign-in.
  if (auto state = check_oauth_state(callback_query_param(callback, "state"), request.state);
      !state)
    return state;
  // Looked at before the code: a provider that refuses sends an error and no code, and would
  // otherwise be reported as a missing code.
  if (auto error = callback_query_param(callback, "error")) {
    const FreeJson text(*error);
    // Gives nothing when the text may not be shown, and the fixed message takes its place.
    auto shown = sanitize_server_error(&text);
    return fail(shown ? std::string(kCallbackError) + *shown
                      : std::string(kCallbackErrorUnreadable));
  }
  const auto code = callback_query_param(callback, "code");
  if (!code) return fail(std::string(kCodeMissing));
  const auto iss = callback_query_param(callback, "iss");
  if (!iss) return fail(std::string(kIssuerMissing));

  const auto auth_base = default_manager_url();
  // Passed before discovery, because the issuer comes from the callback and is sent no request
  // until it is verified.
  auto slug = verify_issuer_for_organization(
      *iss, auth_base, ask_manager_about_issuer(app, request.manager_url, *iss));
  if (!slug) return fail(slug.error());

  auto discovery = fetch_oidc_discovery(app, *iss);
  if (!discovery) return fail(discovery.error());
  // Compared before any endpoint of the reply is used, so that the code goes only to endpoints
  // published under the verified issuer.
  if (discovery->issuer != *iss) return fail(std::string(kDiscoveryIssuerMismatch));
  // This endpoint receives the code and its verifier.
  if (auto https = require_https_url(discovery->token_endpoint, "token_endpoint"); !https)
    return https;
  if (discovery->userinfo_endpoint) {
    if (auto https = require_https_url(*discovery->userinfo_endpoint, "userinfo_endpoint"); !https)
      return https;
  }
  // Found out before the exchange: without keys the ID token cannot be checked, and a code is good
  // for one exchange only.
  if (!discovery->jwks_uri) return fail(std::string(kDiscoveryWithoutJwks));

  auto redeemed = redeem_code(app, *discovery, *code, request);
  if (!redeemed) return fail(redeemed.error());
  if (auto https = require_https_url(*discovery->jwks_uri, "jwks_uri"); !https) return https;
  auto keys = fetch_signing_keys(app, *discovery->jwks_uri);
  if (!keys) return fail(keys.error());
  // The token must be signed by one of these keys and fit this issuer, this client, this request's
  // nonce and the current time. The nonce ties it to this sign-in, so a token issued for another
  // one does not pass.
  auto claims = validate_id_token(redeemed->id_token, keys->keys, *iss, kClientId, request.nonce,
                                  unix_now(*app.clock));
  if (!claims) return fail(claims.error());

  // The first step that changes stored state; a failure before it leaves an existing session as it
  // was.
  return store_session(app, request, *iss, *discovery, std::move(*redeemed), *slug);
}

}  // namespace nuvari

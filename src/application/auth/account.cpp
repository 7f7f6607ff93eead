/*
 * Answers the page's account questions from the session's token set. Both commands first go
 * through access_token_for_command, so a due renewal comes before anything else is read. A profile
 * starts from the stored ID token's claims and goes to the network only when they are too thin;
 * the userinfo reply then fills gaps and overrides no usable claim. One test, non_empty_claim,
 * decides what counts as present in the completeness check, the merge and the returned profile
 * alike.
 */
#include "application/auth/account.h"

#include <chrono>

#include "application/auth/access_tokens.h"
#include "application/auth/authorization_completion.h"
#include "application/auth/jwt_payload.h"
#include "application/auth/manager_url.h"
#include "application/auth/token_storage.h"
#include "infrastructure/sqlite/settings.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr std::chrono::seconds kUserinfoTimeout{10};
constexpr std::string_view kProfileClaims[] = {"sub", "name", "email", "preferred_username"};

// Where to ask for the missing claims: the stored endpoint, else the issuer's discovery document.
Result<std::optional<std::string>> userinfo_endpoint(AuthEnvironment& app,
                                                     const StoredTokens& tokens) {
  if (tokens.userinfo_endpoint) return tokens.userinfo_endpoint;
  auto issuer = get_setting(*app.database, "oidcIssuer");
  // Only a failed settings read is an error, and it fails the profile. A missing issuer or a
  // failed discovery just means that there is no endpoint to ask.
  if (!issuer) return fail(issuer.error());
  if (!*issuer) return std::optional<std::string>{};
  auto discovery = fetch_oidc_discovery(app, **issuer);
  if (!discovery) return std::optional<std::string>{};
  return discovery->userinfo_endpoint;
}

}  // namespace

Result<bool> auth_is_authenticated(AuthEnvironment& app) {
  auto token = access_token_for_command(app);
  if (token) return true;
  if (is_auth_required_error(token.error())) return false;
  return fail(token.error());
}

Result<UserProfile> auth_get_profile(AuthEnvironment& app) {
  auto token = access_token_for_command(app);
  if (!token) return fail(token.error());
  // Read after the token call, which may have renewed the set. The session can also end between
  // the two calls, so an empty result is answered as a missing sign-in.
  auto tokens = load_cached_auth_tokens(*app.auth, *app.database, *app.credentials);
  if (!tokens) return fail(tokens.error());
  if (!*tokens) return fail(std::string(kAuthRequiredMessage));

  FreeJson claims = FreeJson::object();
  if ((*tokens)->id_token) {
    // A payload that cannot be decoded leaves the empty object, which counts as incomplete, so
    // userinfo is asked instead.
    if (auto payload = decode_jwt_payload(*(*tokens)->id_token)) claims = std::move(*payload);
  }
  if (profile_claims_incomplete(claims)) {
    auto endpoint = userinfo_endpoint(app, **tokens);
    if (!endpoint) return fail(endpoint.error());
    if (*endpoint) {
      if (auto userinfo = fetch_userinfo_claims(app, **endpoint, *token))
        merge_userinfo_claims(claims, *userinfo);
    }
  }
  return UserProfile{non_empty_claim(claims, "name"), non_empty_claim(claims, "email"),
                     non_empty_claim(claims, "preferred_username"), non_empty_claim(claims, "sub")};
}

bool profile_claims_incomplete(const FreeJson& claims) {
  // The subject is needed whatever names there are: {"sub":"u1","name":"A"} is complete, while
  // {"name":"A"} and {"sub":"u1","name":" "} are not.
  if (!non_empty_claim(claims, "sub")) return true;
  return !non_empty_claim(claims, "name") && !non_empty_claim(claims, "email") &&
         !non_empty_claim(claims, "preferred_username");
}

std::optional<FreeJson> fetch_userinfo_claims(AuthEnvironment& app, std::string_view endpoint,
                                              std::string_view access_token) {
  // Checked before the request is built, because the request carries the access token.
  if (!require_https_url(endpoint, "userinfo_endpoint")) return std::nullopt;
  HttpRequest request;
  request.url = std::string(endpoint);
  request.timeout = kUserinfoTimeout;
  request.auth = BearerAuth{std::string(access_token)};
  auto response = app.http_client()->send(request);
  if (!response || response->head.status < 200 || response->head.status > 299) return std::nullopt;
  // With exceptions turned off, a malformed body gives a discarded value instead of a throw. Valid
  // JSON that is no object, such as an array, is refused too.
  auto value = FreeJson::parse(response->body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

void merge_userinfo_claims(FreeJson& claims, const FreeJson& userinfo) {
  for (const auto name : kProfileClaims) {
    // A blank or non-string claim counts as missing and is replaced: "name":"" takes a userinfo
    // "name":"A", while "name":"B" stays.
    if (non_empty_claim(claims, name)) continue;
    if (auto value = non_empty_claim(userinfo, name)) claims[std::string(name)] = *value;
  }
}

std::optional<std::string> non_empty_claim(const FreeJson& claims, std::string_view name) {
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  return text;
}

RecordJson serialize_user_profile(const UserProfile& profile) {
  RecordJson json = RecordJson::object();
  json["name"] = text_or_null(profile.name);
  json["email"] = text_or_null(profile.email);
  json["preferredUsername"] = text_or_null(profile.preferred_username);
  json["subject"] = text_or_null(profile.subject);
  return json;
}

}  // namespace nuvari

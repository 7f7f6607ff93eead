#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "application/auth/auth_environment.h"
#include "application/auth/oidc_wire.h"
#include "support/result.h"
#include "support/url.h"

// The end of a browser sign-in: the loopback callback turned into a validated, stored session and
// an active organisation profile, or into one message saying why not.
namespace nuvari {

// The client this agent is at every organisation's provider.
inline constexpr std::string_view kClientId = "nuvari-desktop";

// What one sign-in expects back: made by the sign-in start, carried by the sign-in task.
struct AuthorizationRequest {
  std::string manager_url;
  std::string redirect_uri;  // http://127.0.0.1:{port}/callback
  std::string state;
  std::string nonce;
  std::string code_verifier;
};

// The management server's answer about an issuer: no reply at all, or a status with the parsed
// `IssuerConfig` when the status was 200 and the body read.
struct IssuerLookupUnreachable {};
struct IssuerLookupReply {
  std::uint16_t status = 0;
  std::optional<IssuerConfig> config;
};
using IssuerLookupOutcome = std::variant<IssuerLookupUnreachable, IssuerLookupReply>;

// Checks the callback, asks the management server about the issuer, reads the provider's
// discovery document, redeems the code with the PKCE verifier, validates the ID token and stores
// the session, the OIDC settings and the organisation profile; then discards other owners' unsent
// audit rows and queues the tool-search warm-ups.
Result<void> complete_authorization(AuthEnvironment& app, const Url& callback,
                                    const AuthorizationRequest& request);

// The confirmed organisation slug (or none), judging first the issuer's form against the built-in
// auth base, then the management server's answer.
Result<std::optional<std::string>> verify_issuer_for_organization(
    std::string_view issuer, const std::optional<std::string>& auth_base,
    const IssuerLookupOutcome& outcome);

Result<void> check_oauth_state(const std::optional<std::string>& received,
                               std::string_view expected);

// The provider's discovery document at {issuer}/.well-known/openid-configuration; its issuer and
// endpoints are the caller's to check.
Result<OidcDiscovery> fetch_oidc_discovery(AuthEnvironment& app, std::string_view issuer);

// The first value of the query parameter `name`, form-decoded.
std::optional<std::string> callback_query_param(const Url& callback, std::string_view name);

}  // namespace nuvari

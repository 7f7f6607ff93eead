#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "support/form_encoding.h"
#include "support/json_reader.h"
#include "support/result.h"

// The OpenID Connect provider's and the management server's replies of a sign-in: the token
// endpoint's reply (also read by a renewal), the discovery document (also read by the profile
// command) and the management server's answer about an issuer.
namespace nuvari {

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_in = 0;
  std::string token_type;
};

struct OidcDiscovery {
  std::optional<std::string> issuer;
  std::optional<std::string> jwks_uri;
  std::string token_endpoint;
  std::optional<std::string> end_session_endpoint;
  std::optional<std::string> userinfo_endpoint;
};

// What a token endpoint's reply that is no TokenResponse fails with, followed by what is wrong.
inline constexpr std::string_view kTokenReplyInvalid = "トークン応答が不正です: ";

struct IssuerConfig {
  std::string issuer;
  std::optional<std::string> tenant_slug;
};

template <>
struct JsonRecord<TokenResponse> {
  static constexpr std::string_view kName = "TokenResponse";
  static constexpr auto kFields =
      std::make_tuple(json_required("access_token", &TokenResponse::access_token),
                      json_optional("refresh_token", &TokenResponse::refresh_token),
                      json_optional("id_token", &TokenResponse::id_token),
                      json_required("expires_in", &TokenResponse::expires_in),
                      json_required("token_type", &TokenResponse::token_type));
};

template <>
struct JsonRecord<OidcDiscovery> {
  static constexpr std::string_view kName = "OidcDiscovery";
  static constexpr auto kFields =
      std::make_tuple(json_optional("issuer", &OidcDiscovery::issuer),
                      json_optional("jwks_uri", &OidcDiscovery::jwks_uri),
                      json_required("token_endpoint", &OidcDiscovery::token_endpoint),
                      json_optional("end_session_endpoint", &OidcDiscovery::end_session_endpoint),
                      json_optional("userinfo_endpoint", &OidcDiscovery::userinfo_endpoint));
};

template <>
struct JsonRecord<IssuerConfig> {
  static constexpr std::string_view kName = "IssuerConfig";
  static constexpr auto kFields =
      std::make_tuple(json_required("issuer", &IssuerConfig::issuer),
                      json_optional("tenantSlug", &IssuerConfig::tenant_slug));
};

// The expiry of a token issued now with a lifetime of `expires_in` seconds: a provider's lifetime
// is outside input, so the sum is held within the times the agent can store.
std::int64_t token_expiry_after(std::int64_t now, std::int64_t expires_in);

// A form POST to a token endpoint with the sign-in's 10 s time-out. No redirect is followed: a
// code, its verifier or a refresh token goes only to the endpoint the provider named.
HttpRequest token_endpoint_post(std::string url, const FormPairs& form);

}  // namespace nuvari

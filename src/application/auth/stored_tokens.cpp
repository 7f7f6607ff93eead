#include "application/auth/stored_tokens.h"

#include <nlohmann/json.hpp>

namespace nuvari {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string serialize_stored_tokens(const StoredTokens& tokens) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["accessToken"] = tokens.access_token;
  json["refreshToken"] = optional_text(tokens.refresh_token);
  json["idToken"] = optional_text(tokens.id_token);
  json["expiresAt"] = tokens.expires_at;
  json["tokenEndpoint"] = tokens.token_endpoint;
  json["endSessionEndpoint"] = optional_text(tokens.end_session_endpoint);
  json["userinfoEndpoint"] = optional_text(tokens.userinfo_endpoint);
  json["clientId"] = tokens.client_id;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nuvari

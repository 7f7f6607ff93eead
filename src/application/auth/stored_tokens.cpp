#include "application/auth/stored_tokens.h"

#include "support/json_writer.h"


namespace nuvari {
namespace {

RecordJson optional_text(const std::optional<std::string>& value) {
  return value ? RecordJson(*value) : RecordJson(nullptr);
}

}  // namespace

std::string serialize_stored_tokens(const StoredTokens& tokens) {
  RecordJson json = RecordJson::object();
  json["accessToken"] = tokens.access_token;
  json["refreshToken"] = optional_text(tokens.refresh_token);
  json["idToken"] = optional_text(tokens.id_token);
  json["expiresAt"] = tokens.expires_at;
  json["tokenEndpoint"] = tokens.token_endpoint;
  json["endSessionEndpoint"] = optional_text(tokens.end_session_endpoint);
  json["userinfoEndpoint"] = optional_text(tokens.userinfo_endpoint);
  json["clientId"] = tokens.client_id;
  return write_json(json);
}

}  // namespace nuvari

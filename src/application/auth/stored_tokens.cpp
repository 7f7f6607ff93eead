/*
 * Converts the token set to and from the JSON text kept in the vault. Writer and reader each spell
 * out the eight keys, so a field added or renamed on one side must change on the other too.
 */
#include "application/auth/stored_tokens.h"

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace nuvari {

template <>
struct JsonRecord<StoredTokens> {
  static constexpr std::string_view kName = "StoredTokens";
  // The order matters as well as the names: the array form is read by position, so moving an entry
  // would assign its values to other fields.
  static constexpr auto kFields = std::make_tuple(
      json_required("accessToken", &StoredTokens::access_token),
      json_optional("refreshToken", &StoredTokens::refresh_token), json_optional("idToken", &StoredTokens::id_token),
      json_required("expiresAt", &StoredTokens::expires_at), json_required("tokenEndpoint", &StoredTokens::token_endpoint),
      json_optional("endSessionEndpoint", &StoredTokens::end_session_endpoint),
      json_optional("userinfoEndpoint", &StoredTokens::userinfo_endpoint),
      json_required("clientId", &StoredTokens::client_id));
};

std::string serialize_stored_tokens(const StoredTokens& tokens) {
  RecordJson json = RecordJson::object();
  json["accessToken"] = tokens.access_token;
  json["refreshToken"] = text_or_null(tokens.refresh_token);
  json["idToken"] = text_or_null(tokens.id_token);
  json["expiresAt"] = tokens.expires_at;
  json["tokenEndpoint"] = tokens.token_endpoint;
  json["endSessionEndpoint"] = text_or_null(tokens.end_session_endpoint);
  json["userinfoEndpoint"] = text_or_null(tokens.userinfo_endpoint);
  json["clientId"] = tokens.client_id;
  return write_json(json);
}

Result<StoredTokens> parse_stored_tokens(std::string_view text) {
  // The text comes out of the vault: a fault is described without the tokens in it.
  const JsonValuesConcealed concealed;
  // `concealed` is a named local so that it lasts through this call; an unnamed temporary would
  // end before the reader could describe a fault.
  return read_json<StoredTokens>(text);
}

}  // namespace nuvari

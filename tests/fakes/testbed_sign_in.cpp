/*
 * Signs a user in to the testbed by the authorisation code flow with PKCE, and builds the HTTP
 * client for it from the configuration file the testbed has written. The sign-in gets a code
 * through the testbed's control port, finds the token endpoint by discovery and exchanges the code
 * there. A step that fails its check returns at once with `error` naming the step and `tokens`
 * still null.
 */
#include "fakes/testbed_sign_in.h"

#include <fstream>
#include <sstream>

#include "support/base64.h"
#include "support/form_encoding.h"
#include "support/random.h"
#include "support/sha256.h"
#include "support/test_config.h"

namespace nuvari::testing {

std::unique_ptr<HttpClient> testbed_http_client(const TestbedProcess& testbed) {
  std::ifstream in(testbed.config_file());
  std::stringstream text;
  text << in.rdbuf();
  auto config = parse_test_config(text.str());
  if (!config) return nullptr;
  HttpClientOptions options;
  options.extra_ca_file = config->extra_ca_file;
  // Holds its own copy of the configuration, because the client may call this after the local one
  // is gone.
  options.loopback_port = [config = *config](std::string_view host) { return config.loopback_port(host); };
  return make_http_client(std::move(options));
}

TestbedSignIn sign_in_through_testbed(const TestbedProcess& testbed, const HttpClient& client,
                                      const std::string& username, const std::string& slug) {
  TestbedSignIn result;
  const auto organization = testbed.organization(slug);
  // Only the verifier's hash goes into the URL; the verifier itself is sent with the code, so that
  // the server can hash it and compare.
  const std::string verifier = encode_base64url(*random_hex(32));
  // Nothing listens here for it: the code is read from the callback URL in the control reply. The
  // token request must repeat the same string.
  const std::string redirect = "http://127.0.0.1:9/callback";
  const std::string url = organization["managerUrl"].get<std::string>() +
                          "/auth/desktop/start?code_challenge=" + encode_base64url(sha256_digest(verifier)) +
                          "&code_challenge_method=S256&state=s1&nonce=n1&redirect_uri=" + form_urlencode(redirect) +
                          "&device_name=test";
  auto browser = testbed.control("POST", "/sign-in", {{"url", url}, {"username", username}});
  if (browser.status != 200) {
    result.error = "sign-in: " + browser.body.dump();
    return result;
  }
  const auto callback = browser.body["callbackUrl"].get<std::string>();
  std::string code;
  // `/callback?code=abc&state=s1` is cut to `code=abc&state=s1`, which gives `abc`.
  for (const auto& [key, value] : parse_form_urlencoded(callback.substr(callback.find('?') + 1))) {
    if (key == "code") code = value;
  }
  HttpRequest discovery;
  discovery.url = organization["issuer"].get<std::string>() + "/.well-known/openid-configuration";
  auto discovered = client.send(discovery);
  if (!discovered) {
    result.error = "discovery: " + discovered.error();
    return result;
  }
  HttpRequest exchange;
  exchange.method = "POST";
  exchange.url = nlohmann::json::parse(discovered->body)["token_endpoint"].get<std::string>();
  set_form_body(exchange, {{"grant_type", "authorization_code"},
                           {"code", code},
                           {"redirect_uri", redirect},
                           {"client_id", "nuvari-desktop"},
                           {"code_verifier", verifier}});
  auto tokens = client.send(exchange);
  // Without a reply the message is the client's error; with a status other than 200 it is the
  // reply's body.
  if (!tokens || tokens->head.status != 200) {
    result.error = "token: " + (tokens ? tokens->body : tokens.error());
    return result;
  }
  result.tokens = nlohmann::json::parse(tokens->body);
  result.token_endpoint = exchange.url;
  return result;
}

}  // namespace nuvari::testing

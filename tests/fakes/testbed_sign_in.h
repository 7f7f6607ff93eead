#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/testbed_process.h"
#include "platform/http_client.h"

namespace nuvari::testing {

// A client that reaches the testbed's names over TLS on 127.0.0.1, as the agent with the
// testbed's test configuration does; none when the configuration cannot be read.
std::unique_ptr<HttpClient> testbed_http_client(const TestbedProcess& testbed);

// `username` of organisation `slug` signed in as the agent would: the testbed's scripted browser
// follows the sign-in URL (PKCE S256), the code is exchanged at the realm's token endpoint.
struct TestbedSignIn {
  nlohmann::json tokens;       // the token endpoint's reply (access_token, refresh_token, id_token, ...)
  std::string token_endpoint;  // empty when `error` says why the sign-in failed
  std::string error;
};
TestbedSignIn sign_in_through_testbed(const TestbedProcess& testbed, const HttpClient& client,
                                      const std::string& username, const std::string& slug = "acme");

}  // namespace nuvari::testing

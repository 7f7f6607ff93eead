#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/testbed_process.h"
#include "platform/http_client.h"
#include "support/test_config.h"

namespace nuvari::testing {
namespace {

// The configuration the fixture writes is the one the agent reads: with it, the HTTP client
// reaches the test organisation's names over TLS on 127.0.0.1.
class TestbedReachTest : public TestbedTest {};

TEST_F(TestbedReachTest, TheWrittenConfigurationLeadsTheClientToTheTestOrganisation) {
  std::ifstream in(testbed().config_file());
  std::stringstream text;
  text << in.rdbuf();
  auto config = parse_test_config(text.str());
  ASSERT_TRUE(config) << config.error();
  const auto& info = testbed().info();
  EXPECT_EQ(config->auth_base, info["authBase"].get<std::string>());
  EXPECT_EQ(config->organization_domain, info["organizationDomain"].get<std::string>());
  EXPECT_EQ(config->cloud_api_base, info["cloudApiBase"].get<std::string>());
  EXPECT_EQ(config->extra_ca_file, std::filesystem::path(info["caFile"].get<std::string>()));

  HttpClientOptions options;
  options.extra_ca_file = config->extra_ca_file;
  options.loopback_port = [&](std::string_view host) { return config->loopback_port(host); };
  auto client = make_http_client(std::move(options));
  const auto organization = testbed().organization("acme");
  ASSERT_FALSE(organization.is_null());
  HttpRequest request;
  request.url = organization["managerUrl"].get<std::string>() + "/api/auth/config?issuer=" +
                organization["issuer"].get<std::string>();
  auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_NE(response->body.find("\"tenantSlug\":\"acme\""), std::string::npos) << response->body;

  EXPECT_EQ(testbed().control("GET", "/").status, 200);
}

TEST(TestbedProcessTest, KeepsTheKeysAlreadyInTheConfigurationFile) {
  TempFolder folder;
  const auto file = folder.path() / "test-config.json";
  std::ofstream(file) << R"({"headlessControlSocket": "/run/x.sock", "authBase": "https://stale.example"})";
  TestbedProcess testbed(file);
  ASSERT_TRUE(testbed.ready()) << testbed.error();
  std::ifstream in(file);
  auto written = nlohmann::json::parse(in);
  EXPECT_EQ(written["headlessControlSocket"], "/run/x.sock");
  EXPECT_EQ(written["authBase"], testbed.info()["authBase"]);
  EXPECT_EQ(written["loopbackHosts"], testbed.info()["hosts"]);
}

}  // namespace
}  // namespace nuvari::testing

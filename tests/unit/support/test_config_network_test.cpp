/*
 * Checks the network part of the test configuration: the extra CA file, the map from host names to
 * loopback ports, and the addresses. Each test gives JSON text to parse_test_config and looks at
 * the result, or expects a refusal.
 */
#include <gtest/gtest.h>

#include "support/test_config.h"

namespace nuvari {
namespace {

TEST(TestConfigNetwork, ReadsTheExtraCaAndLoopbackHosts) {
  auto config = parse_test_config(
      R"({"extraCaFile": "/tmp/ca.pem", "loopbackHosts": {"login.nuvari.test": 4431, "*.orgs.nuvari.test": 4432}})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->extra_ca_file, std::filesystem::path("/tmp/ca.pem"));
  struct Case {
    const char* host;
    std::optional<std::uint16_t> port;
  };
  // The wildcard stands for exactly one non-empty label: acme.orgs.nuvari.test matches, but
  // a.b.orgs.nuvari.test and the bare orgs.nuvari.test do not. An entry without a wildcard matches
  // that host alone, so x.login.nuvari.test finds no port.
  const Case cases[] = {
      {"login.nuvari.test", 4431},
      {"acme.orgs.nuvari.test", 4432},
      {"a-b.orgs.nuvari.test", 4432},
      {"orgs.nuvari.test", std::nullopt},
      {".orgs.nuvari.test", std::nullopt},
      {"a.b.orgs.nuvari.test", std::nullopt},
      {"acmeorgs.nuvari.test", std::nullopt},
      {"x.login.nuvari.test", std::nullopt},
      {"api.nuvari.test", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config->loopback_port(c.host), c.port) << c.host;
}

TEST(TestConfigNetwork, ReadsTheMakersAddressesAsPrinted) {
  // The unknown key holds an array and must not make the parse fail.
  auto config = parse_test_config(
      R"({"authBase": "https://login.nuvari.test", "organizationDomain": "orgs.nuvari.test",
          "cloudApiBase": "https://api.nuvari.test", "unknownKey": [1]})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->auth_base, "https://login.nuvari.test");
  EXPECT_EQ(config->organization_domain, "orgs.nuvari.test");
  EXPECT_EQ(config->cloud_api_base, "https://api.nuvari.test");
}

TEST(TestConfigNetwork, RefusesMalformedNetworkKeys) {
  // Ports must be JSON integers from 1 to 65535, so 0, 65536, -1 and the string "1" are refused.
  for (const char* text : {R"({"authBase": 1})", R"({"organizationDomain": {}})", R"({"cloudApiBase": true})",
                           R"({"updateEndpoint": 1})", R"({"updaterPublicKey": []})",
                           R"({"extraCaFile": 1})", R"({"loopbackHosts": []})", R"({"loopbackHosts": {"h": "1"}})",
                           R"({"loopbackHosts": {"h": 0}})", R"({"loopbackHosts": {"h": 65536}})",
                           R"({"loopbackHosts": {"h": -1}})"}) {
    EXPECT_FALSE(parse_test_config(text)) << text;
  }
  const auto none = parse_test_config("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->extra_ca_file);
  EXPECT_TRUE(none->loopback_hosts.empty());
  // The condition is true if at least one address is set, so this one check covers the three.
  EXPECT_FALSE(none->auth_base || none->organization_domain || none->cloud_api_base);
}

}  // namespace
}  // namespace nuvari

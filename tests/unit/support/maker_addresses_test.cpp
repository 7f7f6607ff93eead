/*
 * Checks where the address getters take their values from: the test configuration in force, or the
 * constants of the build when there is none. A TestConfigScope declared first in each test decides
 * which of the two applies.
 */
#include <gtest/gtest.h>

#include "platform/testing/test_config_scope.h"
#include "support/app_identity.h"
#include "support/maker_addresses.h"

namespace nuvari {
namespace {

#ifdef NUVARI_TEST_HOOKS
// Compiled only with the test hooks, since the other builds are not expected to honour these
// overrides.
TEST(MakerAddresses, AHooksBuildTakesThemFromTheTestConfiguration) {
  testing::TestConfigScope config(R"({"authBase": "https://login.nuvari.test",
      "organizationDomain": "orgs.nuvari.test", "cloudApiBase": "https://api.nuvari.test",
      "updateEndpoint": "https://updates.nuvari.test/latest.json", "updaterPublicKey": "a2V5"})");
  EXPECT_EQ(auth_base(), "https://login.nuvari.test");
  EXPECT_EQ(organization_domain(), "orgs.nuvari.test");
  EXPECT_EQ(cloud_api_base(), "https://api.nuvari.test");
  EXPECT_EQ(update_endpoint(), "https://updates.nuvari.test/latest.json");
  EXPECT_EQ(updater_public_key(), "a2V5");
}
#endif

TEST(MakerAddresses, WithoutOverridesTheBuildSettingsApply) {
  // With nullopt no configuration is in force, so each getter must fall back to its constant.
  testing::TestConfigScope no_config(std::nullopt);
  EXPECT_EQ(auth_base(), kAuthBase);
  EXPECT_EQ(organization_domain(), kOrganizationDomain);
  EXPECT_EQ(cloud_api_base(), kCloudApiBase);
  EXPECT_EQ(update_endpoint(), kUpdateEndpoint);
  EXPECT_EQ(updater_public_key(), kUpdaterPublicKey);
}

}  // namespace
}  // namespace nuvari
